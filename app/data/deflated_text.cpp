/*
 * Packs and unpacks a text in memory with zlib. Both directions use raw streams (window bits -15),
 * which carry no header, checksum or dictionary id, so the reader must supply the very dictionary
 * the writer used.
 */
#include "data/deflated_text.h"

#include <zlib.h>

namespace kr::deflated_text {

namespace {

const Bytef *bytesOf(std::string_view text)
{
    return reinterpret_cast<const Bytef *>(text.data());
}

} // namespace

std::optional<QByteArray> deflate(std::string_view text, std::string_view dictionary)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    deflateSetDictionary(&stream, bytesOf(dictionary), uInt(dictionary.size()));
    // deflateBound gives the worst-case size for this stream's settings, so one Z_FINISH call has
    // room to end the stream.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(text.size()))), Qt::Uninitialized);
    stream.next_in = const_cast<Bytef *>(bytesOf(text));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = ::deflate(&stream, Z_FINISH);
    const auto written = qsizetype(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::string> inflate(QByteArrayView bytes, std::string_view dictionary)
{
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    inflateSetDictionary(&stream, bytesOf(dictionary), uInt(dictionary.size()));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    std::string text;
    char buffer[4096];
    int result = Z_OK;
    // Each round yields up to 4096 bytes: a 10000-byte text arrives as 4096, 4096 and 1808.
    // Truncated input ends the loop too, as a call that can make no progress returns Z_BUF_ERROR,
    // and the partial text is then dropped.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        result = ::inflate(&stream, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    return text;
}

} // namespace kr::deflated_text
