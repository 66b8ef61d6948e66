#include "core/text.h"

#include <QList>
#include <QString>

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <memory>

namespace kr::text {

size_t nonAsciiWhitespaceLengthAt(std::string_view text, size_t pos)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 == 0xC2 && left >= 2)
        return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0; // NEL, NBSP
    if (left < 3)
        return 0;
    const unsigned char b1 = byte(1), b2 = byte(2);
    switch (b0) {
    case 0xE1: // U+1680 ogham space mark
        return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
        if (b1 == 0x80) // U+2000..U+200A, U+2028, U+2029, U+202F
            return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0; // U+205F
    case 0xE3: // U+3000 ideographic space
        return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
        return 0;
    }
}

namespace {

// Whitespace characters are at most three bytes, so a trailing one ends at
// most three bytes before the end; find where the last one starts.
size_t trailingWhitespaceStart(std::string_view text)
{
    size_t end = text.size();
    while (end > 0) {
        size_t found = 0;
        for (size_t width = 1; width <= 3 && width <= end; ++width) {
            if (whitespaceLengthAt(text.substr(0, end), end - width) == width) {
                found = width;
                break;
            }
        }
        if (found == 0)
            break;
        end -= found;
    }
    return end;
}

} // namespace

std::string_view trimmed(std::string_view text)
{
    size_t start = 0;
    while (const size_t n = whitespaceLengthAt(text, start))
        start += n;
    text.remove_prefix(start);
    return text.substr(0, trailingWhitespaceStart(text));
}

bool containsWhitespace(std::string_view text)
{
    // Every whitespace character starts with a byte up to ' ' or from 0x80 on.
    // Most reads hold neither; this branch-free pass (which the compiler turns
    // into vector code) lets them skip the closer look.
    bool candidate = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        candidate |= (byte <= ' ') | (byte >= 0x80);
    }
    if (!candidate)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte <= ' ' || byte >= 0x80) && whitespaceLengthAt(text, i))
            return true;
    }
    return false;
}

std::string withoutWhitespace(std::string_view text)
{
    if (!containsWhitespace(text))
        return std::string(text);
    // Short texts are gathered on the stack, so a result that fits the
    // string's inline buffer needs no allocation.
    char local[64];
    std::string large;
    char *begin = local;
    if (text.size() > sizeof local) {
        large.resize(text.size());
        begin = large.data();
    }
    char *end = begin;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t n = (byte <= ' ' || byte >= 0x80) ? whitespaceLengthAt(text, i) : 0;
        if (n) {
            i += n;
        } else {
            *end++ = text[i++];
        }
    }
    if (begin == local)
        return std::string(local, size_t(end - local));
    large.resize(size_t(end - begin));
    return large;
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

} // namespace kr::text

namespace kr::text {
namespace {

QString fromUtf8(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toUtf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace

bool isControlCodePoint(char32_t c)
{
    return c <= 31 || (c >= 127 && c <= 159);
}

bool isWhiteSpace(char32_t c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool containsControlCharacter(std::string_view utf8)
{
    for (const uint c : fromUtf8(utf8).toUcs4())
        if (isControlCodePoint(c))
            return true;
    return false;
}

std::string trimWhiteSpace(std::string_view utf8)
{
    const QList<uint> points = fromUtf8(utf8).toUcs4();
    qsizetype begin = 0;
    qsizetype end = points.size();
    while (begin < end && isWhiteSpace(points[begin]))
        ++begin;
    while (end > begin && isWhiteSpace(points[end - 1]))
        --end;
    const QList<uint> kept = points.mid(begin, end - begin);
    return toUtf8(QString::fromUcs4(reinterpret_cast<const char32_t *>(kept.constData()), kept.size()));
}

std::string normalizeWhiteSpace(std::string_view utf8)
{
    QString out;
    bool pendingSpace = false;
    for (const uint c : fromUtf8(utf8).toUcs4()) {
        if (isWhiteSpace(c)) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace)
            out += QLatin1Char(' ');
        pendingSpace = false;
        const char32_t point = c;
        out += QString::fromUcs4(&point, 1);
    }
    return toUtf8(out);
}

std::string clippedUtf8(std::string_view utf8, size_t maxBytes)
{
    if (utf8.size() <= maxBytes)
        return std::string(utf8);
    size_t end = maxBytes;
    // Back over continuation bytes to the lead byte of the cut code point.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return std::string(utf8.substr(0, end));
}

int codePointCount(std::string_view utf8)
{
    return int(fromUtf8(utf8).toUcs4().size());
}

int graphemeCount(std::string_view utf8)
{
    const QString text = fromUtf8(utf8);
    if (text.isEmpty())
        return 0;
    // ICU's character break iterator, not Qt's boundary finder: Qt 6.4 splits a
    // regional-indicator flag that follows an emoji.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> clusters(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()), &status),
        &ubrk_close);
    if (U_FAILURE(status) || !clusters)
        return codePointCount(utf8); // ICU without its data: the nearest count there is
    int count = 0;
    while (ubrk_next(clusters.get()) != UBRK_DONE)
        ++count;
    return count;
}

} // namespace kr::text
