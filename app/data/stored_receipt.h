#pragma once
// The compact form in which a scan row keeps the backend's signed receipt.
// A receipt is its signed data with a "relay_proof" of the signed text and
// its signature appended, so the data is there twice, once in base64. The
// row keeps the signature's bytes and the signed text deflated against a
// dictionary of its usual members, under a checksum; the receipt comes back
// from them. The form is only taken when the receipt comes back from it byte
// for byte; any other receipt is kept as the text it came as.

#include <QByteArray>

#include <optional>
#include <string>

namespace kr::stored_receipt {

// Nothing when the receipt text would not come back from the compact form
// exactly as it is.
std::optional<QByteArray> compact(const std::string &receiptText);
// The receipt text; nothing when `stored` is not a compact form or its bytes
// changed.
std::optional<std::string> expand(QByteArrayView stored);

} // namespace kr::stored_receipt
