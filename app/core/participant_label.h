#pragma once
// The one rule for the names operators give their stations, wherever such a
// name is entered, suggested or announced.

#include <optional>
#include <string>
#include <string_view>

namespace kr {

// Trimmed, with every run of white space replaced by one space.
std::string normalizeParticipantLabel(std::string_view text);
// The message to show, or none when the label is acceptable.
std::optional<std::string> validateParticipantLabel(std::string_view raw);

} // namespace kr
