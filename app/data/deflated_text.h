#pragma once
// Raw deflate of a text against a preset dictionary of what such texts
// usually hold: the store's compact forms of signed texts.

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

namespace kr::deflated_text {

// Nothing when zlib refuses.
std::optional<QByteArray> deflate(std::string_view text, std::string_view dictionary);
// Nothing unless `bytes` start with a deflate stream made against `dictionary`.
std::optional<std::string> inflate(QByteArrayView bytes, std::string_view dictionary);

} // namespace kr::deflated_text
