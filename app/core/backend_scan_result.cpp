/*
 * Turns one scan reply from the backend into a status, a disposition and a verdict on whether the
 * result is durable. The status text is normalised and looked up in a table; the disposition is
 * read from the reply, or derived from the status when the reply has none of the typed members.
 * The result is durable only when id, status, disposition and any typed flags agree, so a doubtful
 * reply stays non-durable.
 */
#include "core/backend_scan_result.h"

#include "core/text.h"

#include <array>
#include <string_view>

namespace kr {
namespace {

// An empty scanStatus marks a status that is known but maps to no ScanStatus; for an unknown one
// findKnown returns null. Keys must be in statusKey's form, lower case without underscores, or
// they never match.
struct KnownStatus {
    std::string_view key;
    std::optional<ScanStatus> scanStatus;
};

constexpr std::array<KnownStatus, 11> knownStatuses{{
    {"accepted", ScanStatus::accepted},
    {"alreadycheckedin", ScanStatus::alreadyCheckedIn},
    {"duplicateofflinescan", ScanStatus::duplicateOfflineScan},
    {"wrongevent", ScanStatus::wrongEvent},
    {"invalidticket", ScanStatus::invalidTicket},
    {"unknownticket", ScanStatus::unknownTicket},
    {"unsupportedversion", ScanStatus::unsupportedVersion},
    {"syncconflict", ScanStatus::syncConflict},
    {"rejected", ScanStatus::syncConflict},
    {"observed", std::nullopt},
    {"awaitingguestconfirmation", std::nullopt},
}};

// "Already_Checked_In" -> "alreadycheckedin".
std::string statusKey(std::string_view status)
{
    std::string key;
    key.reserve(status.size());
    for (const char c : status)
        if (c != '_')
            key.push_back(c);
    return text::asciiLower(key);
}

const KnownStatus *findKnown(std::string_view key)
{
    for (const KnownStatus &known : knownStatuses)
        if (known.key == key)
            return &known;
    return nullptr;
}

bool isFinalDisposition(const std::optional<std::string> &disposition)
{
    return disposition &&
           (*disposition == "admission" || *disposition == "observation" || *disposition == "rejected" ||
            *disposition == "pending_capture");
}

// An absent or non-boolean member fails for either expected value, so a missing "retryable" does
// not count as false.
bool isExactly(const Json &object, std::string_view key, bool expected)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>() == expected;
}

} // namespace

BackendScanResult BackendScanResult::fromJson(const Json &object)
{
    BackendScanResult result;
    result._clientScanId = json::optString(object, "client_scan_id").value_or("");
    result._status = std::string(text::trimmed(json::optString(object, "status").value_or("")));
    const std::optional<std::string> sentDisposition = json::optString(object, "disposition");
    result._reason = json::optString(object, "reason");

    const std::string key = statusKey(result._status);
    const KnownStatus *known = findKnown(key);
    if (known)
        result._scanStatus = known->scanStatus;

    // One of the three names is enough, even with a null value; no disposition is then derived.
    const bool typed = object.contains("durable") || object.contains("disposition") || object.contains("retryable");
    if (typed) {
        result._disposition = sentDisposition;
    } else if (key == "accepted" || key == "alreadycheckedin") {
        result._disposition = "admission";
    } else if (key == "observed" || key == "duplicateofflinescan") {
        result._disposition = "observation";
    } else if (known) {
        // Takes in "wrongevent", but also "awaitingguestconfirmation", which then fails the
        // consistency check because that demands "pending_capture".
        result._disposition = "rejected";
    }

    const std::string disposition = result._disposition.value_or(std::string());
    const bool pendingCapture = result._disposition && disposition == "pending_capture";
    // "accepted" with "observation" fails; "awaitingguestconfirmation" and "pending_capture" pass
    // only together.
    const bool consistent = !(key == "accepted" && disposition != "admission") &&
                            !(key == "awaitingguestconfirmation" && !pendingCapture) &&
                            !(pendingCapture && key != "awaitingguestconfirmation");

    result._durable = !result._clientScanId.empty() && known && isFinalDisposition(result._disposition) &&
                      consistent &&
                      (!typed || (isExactly(object, "durable", true) && isExactly(object, "retryable", false)));
    return result;
}

} // namespace kr
