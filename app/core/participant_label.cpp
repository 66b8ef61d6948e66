#include "core/participant_label.h"

#include "core/text.h"

namespace kr {
namespace {
constexpr int kMinLabelCharacters = 2;
constexpr int kMaxLabelCharacters = 50;
} // namespace

std::string normalizeParticipantLabel(std::string_view text)
{
    return text::normalizeWhiteSpace(text);
}

std::optional<std::string> validateParticipantLabel(std::string_view raw)
{
    // Checked on the raw text: a tab is refused even though normalising would hide it.
    if (text::containsControlCharacter(raw))
        return "Scanner name cannot contain control characters.";
    const std::string label = normalizeParticipantLabel(raw);
    if (label.empty())
        return "Enter a scanner name.";
    const int characters = text::graphemeCount(label);
    if (characters < kMinLabelCharacters)
        return "Scanner name must be at least 2 characters.";
    if (characters > kMaxLabelCharacters)
        return "Scanner name must be 50 characters or fewer.";
    return std::nullopt;
}

} // namespace kr
