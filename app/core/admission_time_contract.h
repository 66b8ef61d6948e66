#pragma once
// How an admission command carries the moment of admission. Contract 0
// carries none; contract 1 carries "admission_check_in_at" beside
// "captured_at". Times are compared as instants, whatever zone they were
// written in; a text without a zone is local time.

#include "core/errors.h"
#include "core/json.h"
#include "core/timestamp.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace kr {

// The member "admission_time_contract_version" of a command, receipt or scan
// row: absent or null is 0, the integers 0 and 1 are themselves, anything
// else throws FormatError.
int admissionTimeContractVersion(const Json &object);
// The same rule for a bare version value.
int admissionTimeContractVersionValue(const Json &value);

// How far a station's clock may lead the host's for its admissions to be
// taken; stations whose clocks differ by more do not share a session.
inline constexpr std::chrono::seconds maxClockLead{300};

// Throws FormatError when the command's times break its contract; with `now`,
// also when the admission lies more than maxClockLead after it.
void validateAdmissionTime(const Json &command, std::optional<Timestamp> now = std::nullopt);

// Whether a new copy of a retained command carries the same admission times.
// An unknown version throws FormatError.
bool sameAdmissionTime(const Json &retained, const Json &copy);

// Whether a receipt's "check_in_at" is the expected admission time under the
// scan's contract version. Never throws.
bool receiptMatchesAdmissionTime(const std::optional<Timestamp> &expected, const Json &receipt, int version);

struct AdmissionTimeContractGroup {
    int version = 0;
    std::vector<Json> commands;
};
// Validates every command (the first failure is thrown) and splits them by
// version, order kept: the version-0 group first, empty groups left out.
std::vector<AdmissionTimeContractGroup> groupByAdmissionTimeContract(const std::vector<Json> &commands);

// Whether a failed upload reply says the backend does not know contract 1.
bool isAdmissionTimeContractRejection(std::optional<int> status, std::optional<std::string_view> body,
                                      int version);

// The failure of a contract-1 upload while such uploads are held back.
AdmissionTimeBackendUnavailable admissionTimeBackendUnavailable();

} // namespace kr
