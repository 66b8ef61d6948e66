#pragma once
// Rows a scan-store test needs around the scans it saves: scans with sensible
// defaults, manifest headers and tickets written straight into a scope file,
// signed backend results, and reads of what a table holds.

#include "core/guest_capture.h"
#include "core/scan_record.h"
#include "data/sqlite_connection.h"
#include "support/relay_signer.h"

#include <optional>
#include <string>
#include <vector>

namespace kr::test {

inline constexpr const char *kScanEvent = "event-1";
inline constexpr const char *kScanSession = "session-1";

// An accepted, provisional admission command of event-1 in session-1 from
// device-a, captured at a fixed local time.
ScanResultCardModel::Fields scanFields(const std::string &clientScanId);
// The same scan as a host commit of (device, term, sequence).
ScanResultCardModel::Fields hostCommitFields(const std::string &clientScanId, const std::string &commitDevice,
                                             int64_t term, int64_t sequence);

void insertManifestHeader(const SqliteConnectionPtr &db, const std::string &eventUuid,
                          const std::optional<std::string> &relayPublicKey);
void insertManifestTicket(const SqliteConnectionPtr &db, const std::string &eventUuid, const std::string &payloadHash,
                          const std::optional<std::string> &admissionUuid = std::nullopt,
                          const std::optional<std::string> &guestTicketUuid = std::nullopt,
                          const std::optional<std::string> &issuedTicketUuid = std::nullopt);

// The result with a relay proof over itself (without "relay_proof").
Json signedResult(const RelayTestSigner &signer, const std::string &type, Json result,
                  const std::optional<std::string> &sessionUuid = std::string(kScanSession),
                  const std::string &eventUuid = kScanEvent);

// A well-formed sealed capture with a station wrap that opens nowhere.
CaptureRecord craftedCaptureRecord();
// Gives a stored scan that capture and a guest_captures row, as a save of
// the station's own capture would have (policy revision 2, ticket it-1).
void attachCraftedCapture(const SqliteConnectionPtr &db, const std::string &clientScanId, const CaptureRecord &record);

// The scan_events row of a scan, or null.
Json scanRow(const SqliteConnectionPtr &db, const std::string &clientScanId);
// One text per row: the given columns joined by "|" (NULL as "∅"), ordered by the first.
std::vector<std::string> tableLines(const SqliteConnectionPtr &db, const std::string &table,
                                    const std::vector<std::string> &columns);
int64_t rowCount(const SqliteConnectionPtr &db, const std::string &table);

} // namespace kr::test
