/*
 * Checks, compares and groups JSON admission commands by the version of their time contract.
 * Version 0, which a missing or null version also means, forbids an admission time, while version
 * 1 requires one that is not before the capture time. Grouping validates each command before
 * placing it, so a bad one stops the whole call with FormatError. Comparisons of retained copies
 * read times leniently, whereas validation and receipt matching accept only text.
 */
#include "core/admission_time_contract.h"

#include "core/text.h"

#include <array>

namespace kr {
namespace {

constexpr std::string_view admissionKey = "admission_check_in_at";
constexpr std::string_view capturedKey = "captured_at";
constexpr std::string_view versionKey = "admission_time_contract_version";
constexpr int64_t maxLeadMicros = std::chrono::microseconds(maxClockLead).count();

// A missing key, a JSON null and a non-object all give nullptr, so callers treat them alike. The
// result points into the object and must not outlive it.
const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<Timestamp> textTime(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return Timestamp::tryParse(value->get_ref<const std::string &>());
}

// A retained copy's time: anything that is not text is read through its JSON
// text; what does not parse counts as no time.
std::optional<Timestamp> anyTime(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return Timestamp::tryParse(value->get_ref<const std::string &>());
    return Timestamp::tryParse(json::dump(*value));
}

// Two missing times match; one missing time never matches a present one.
bool sameInstant(const std::optional<Timestamp> &a, const std::optional<Timestamp> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->isAtSameMomentAs(*b);
}

} // namespace

int admissionTimeContractVersionValue(const Json &value)
{
    if (value.is_null())
        return 0;
    if (value.is_number_integer()) {
        // The JSON library keeps signed and unsigned integers apart, so 1 can arrive in either
        // form. Values such as 2, -1, 1.0 or "1" reach the throw below.
        if (value.is_number_unsigned()) {
            const auto v = value.get<uint64_t>();
            if (v <= 1)
                return int(v);
        } else {
            const auto v = value.get<int64_t>();
            if (v == 0 || v == 1)
                return int(v);
        }
    }
    throw FormatError("Update Korimbet Raruze to read this admission command.");
}

int admissionTimeContractVersion(const Json &object)
{
    const Json *value = json::find(object, versionKey);
    return value ? admissionTimeContractVersionValue(*value) : 0;
}

void validateAdmissionTime(const Json &command, std::optional<Timestamp> now)
{
    const int version = admissionTimeContractVersion(command);
    if (version == 0) {
        if (member(command, admissionKey))
            throw FormatError("Unexpected legacy admission time.");
        return;
    }
    const std::optional<Timestamp> admission = textTime(command, admissionKey);
    const std::optional<Timestamp> captured = textTime(command, capturedKey);
    // Equal times pass. A capture at 10:00:05 with an admission at 10:00:04 is refused, as is a
    // time that is absent or not text.
    if (!admission || !captured || admission->isBefore(*captured))
        throw FormatError("The device clock changed before admission. Correct the clock and scan again.");
    // Without a host time this check is skipped; an admission exactly at the permitted lead still
    // passes.
    if (now && admission->isAfter(now->addMicros(maxLeadMicros)))
        throw FormatError("The admission time is ahead of the host clock. Correct the device clock.");
}

bool sameAdmissionTime(const Json &retained, const Json &copy)
{
    const int retainedVersion = admissionTimeContractVersion(retained);
    const int copyVersion = admissionTimeContractVersion(copy);
    if (retainedVersion != copyVersion)
        return false;
    // For legacy commands only the copy is inspected, and differing capture times do not matter.
    if (retainedVersion == 0)
        return member(copy, admissionKey) == nullptr;
    return sameInstant(anyTime(retained, admissionKey), anyTime(copy, admissionKey)) &&
           sameInstant(anyTime(retained, capturedKey), anyTime(copy, capturedKey));
}

bool receiptMatchesAdmissionTime(const std::optional<Timestamp> &expected, const Json &receipt, int version)
{
    if (version == 0)
        return true;
    if (version != 1 || !expected)
        return false;
    const Json *receiptVersion = member(receipt, versionKey);
    // The integer test must come first: reading text as a number would throw, and 1.5 would be cut
    // to 1.
    if (!receiptVersion || !receiptVersion->is_number_integer() || receiptVersion->get<int64_t>() != 1)
        return false;
    const std::optional<Timestamp> checkIn = textTime(receipt, "check_in_at");
    return checkIn && checkIn->isAtSameMomentAs(*expected);
}

// Input order is kept within a group, legacy comes first and empty groups are left out. Versions
// 1, 0, 1 give one legacy command, then two timed ones; no commands give no groups.
std::vector<AdmissionTimeContractGroup> groupByAdmissionTimeContract(const std::vector<Json> &commands)
{
    AdmissionTimeContractGroup legacy{0, {}};
    AdmissionTimeContractGroup timed{1, {}};
    for (const Json &command : commands) {
        validateAdmissionTime(command);
        (admissionTimeContractVersion(command) == 0 ? legacy : timed).commands.push_back(command);
    }
    std::vector<AdmissionTimeContractGroup> groups;
    // Iterating over pointers lets the groups be moved out, since elements of an initializer list
    // are const.
    for (AdmissionTimeContractGroup *group : {&legacy, &timed})
        if (!group->commands.empty())
            groups.push_back(std::move(*group));
    return groups;
}

bool isAdmissionTimeContractRejection(std::optional<int> status, std::optional<std::string_view> body, int version)
{
    if (version != 1 || status != 400 || !body)
        return false;
    // The markers are lower case, so the body is lowered first; "Unsupported Contract" then
    // matches anywhere in it.
    const std::string lowered = text::asciiLower(*body);
    static constexpr std::array<std::string_view, 4> markers{
        "invalid session_uuid", "invalid_session_uuid", "unsupported admission", "unsupported contract"};
    for (const std::string_view marker : markers)
        if (lowered.find(marker) != std::string::npos)
            return true;
    return false;
}

// Returns the error instead of throwing it, leaving its use to the caller.
AdmissionTimeBackendUnavailable admissionTimeBackendUnavailable()
{
    return AdmissionTimeBackendUnavailable(
        "Admission times are queued until the backend supports this scanner version.");
}

} // namespace kr
