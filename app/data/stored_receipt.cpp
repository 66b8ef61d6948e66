/*
 * Packs a signed receipt into a short run of bytes and writes its text again from them. compact
 * keeps only the signed text, deflated, and the signature's bytes, and accepts the result only
 * when receiptOf gives back the very text it was handed. expand checks the form byte, the checksum
 * and the signature's length in that order, then inflates and calls the same receiptOf. Both
 * return nothing on a failed check or a standard exception.
 */
#include "data/stored_receipt.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "data/deflated_text.h"

#include <zlib.h>

#include <string_view>

namespace kr::stored_receipt {

namespace {

// The leading byte names the dictionary; a stored form is read with the one
// it names, so this one never changes. A CRC-32 of the rest follows it, then
// the signature's length (two bytes), the signature and the deflated text.
constexpr char kFormOne = 1;
// The signature therefore starts at byte 7; with one of 64 bytes, the deflated text starts at byte
// 71.
constexpr qsizetype kHeaderBytes = 1 + 4 + 2;

// What signed receipts usually hold, the most frequent last.
constexpr std::string_view kDictionary =
    "\"already_checked_in\",\"duplicate_offline_scan\",\"wrong_event\",\"invalid_ticket\",\"unknown_ticket\","
    "\"sync_conflict\",\"rejected\",\"observation\",\"pending_capture\",\"capture_envelope_hash\":\"\","
    "\"policy_revision\":1,\"original_issued_ticket_uuid\":\"\",\"reason\":\"\","
    "{\"type\":\"server_outcome\",\"event_uuid\":\"\",\"session_uuid\":\"\",\"data\":{\"client_scan_id\":\"\","
    "\"status\":\"accepted\",\"disposition\":\"admission\",\"durable\":true,\"retryable\":false,\"reason\":null,"
    "\"receipt_uuid\":\"\",\"event_uuid\":\"\",\"session_uuid\":\"\",\"admission_uuid\":\"\","
    "\"issued_ticket_uuid\":null,\"guest_ticket_uuid\":\"\",\"check_in_at\":\"2026-01-01T00:00:00.000000Z\","
    "\"admission_time_contract_version\":0}}";

// Taken over the length, the signature and the deflated text; the form byte is outside it, and
// expand compares that byte by itself.
uint32_t checksumOf(QByteArrayView bytes)
{
    return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), uInt(bytes.size())));
}

const std::string *textAt(const Json &map, const char *key)
{
    const auto found = map.find(key);
    return found != map.end() && found->is_string() ? &found->get_ref<const std::string &>() : nullptr;
}

// Rebuilds the receipt as the signed "data" object with the proof added. compact compares this
// output with the original text, so a change here alters both which receipts are taken and how
// stored ones read back.
std::string receiptOf(const std::string &signedText, QByteArrayView signature)
{
    const Json signedObject = json::parseObject(signedText);
    const auto data = signedObject.find("data");
    if (data == signedObject.end() || !data->is_object())
        throw FormatError("A stored receipt holds no signed data.");
    Json receipt = *data;
    Json proof = Json::object();
    proof["payload_base64"] = crypto::base64Encode(QByteArrayView(signedText.data(), qsizetype(signedText.size())));
    proof["signature_base64"] = crypto::base64Encode(signature);
    receipt["relay_proof"] = std::move(proof);
    return json::dump(receipt);
}

} // namespace

std::optional<QByteArray> compact(const std::string &receiptText)
{
    try {
        const Json receipt = json::parseObject(receiptText);
        const auto proof = receipt.find("relay_proof");
        // Exactly two members, since another one would have no place in the stored bytes.
        if (proof == receipt.end() || !proof->is_object() || proof->size() != 2)
            return std::nullopt;
        const std::string *payload = textAt(*proof, "payload_base64");
        const std::string *signature = textAt(*proof, "signature_base64");
        if (!payload || !signature)
            return std::nullopt;
        const QByteArray signedText = crypto::base64DecodeCanonical(*payload);
        const QByteArray signatureBytes = crypto::base64DecodeCanonical(*signature);
        // The length is stored in two bytes, so 65535 is the largest that fits.
        if (signatureBytes.size() > 0xffff)
            return std::nullopt;
        const std::string text(signedText.constData(), size_t(signedText.size()));
        const auto deflated = deflated_text::deflate(text, kDictionary);
        // The whole text must match, so a receipt spaced differently from what json::dump writes
        // is refused even when its values are equal.
        if (!deflated || receiptOf(text, signatureBytes) != receiptText)
            return std::nullopt;
        QByteArray body;
        // High byte first: a signature of 300 bytes is written as 1, 44.
        body.append(char(signatureBytes.size() >> 8)).append(char(signatureBytes.size() & 0xff));
        body.append(signatureBytes).append(*deflated);
        const uint32_t checksum = checksumOf(body);
        QByteArray stored(1, kFormOne);
        // Most significant byte first, the order in which expand shifts the bytes back in.
        for (const int shift : {24, 16, 8, 0})
            stored.append(char((checksum >> shift) & 0xff));
        return stored.append(body);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<std::string> expand(QByteArrayView stored)
{
    try {
        // Seven bytes at least leave a body of two or more, so both length bytes can be read
        // below.
        if (stored.size() < kHeaderBytes || stored[0] != kFormOne)
            return std::nullopt;
        uint32_t checksum = 0;
        // The cast to uint8_t keeps a byte of 0x80 or above from being sign-extended over the bits
        // already gathered.
        for (qsizetype i = 1; i <= 4; ++i)
            checksum = (checksum << 8) | uint8_t(stored[i]);
        const QByteArrayView body = stored.sliced(5);
        // Checked before the length is used, so a damaged length does not decide where the
        // signature ends.
        if (checksumOf(body) != checksum)
            return std::nullopt;
        const qsizetype signatureBytes = (qsizetype(uint8_t(body[0])) << 8) | uint8_t(body[1]);
        // Keeps both slices below inside the body; when the sizes are equal, the deflated part is
        // empty and inflate decides on it.
        if (body.size() < 2 + signatureBytes)
            return std::nullopt;
        const auto text = deflated_text::inflate(body.sliced(2 + signatureBytes), kDictionary);
        if (!text)
            return std::nullopt;
        return receiptOf(*text, body.sliced(2, signatureBytes));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace kr::stored_receipt
