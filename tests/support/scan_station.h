#pragma once
// One station for scan engine tests and benchmarks: a store in a temporary
// directory, secure storage in memory with a fixed LAN identity, and a lone
// coordinator that hosts the event's session on a private address of the
// test's network (see private_network.h), on virtual time unless a real
// clock is given. Controllers are built the way the application controller
// builds them.

#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "core/session_records.h"
#include "data/local_database.h"
#include "lan/coordinator/local_session_coordinator.h"
#include "scan/scan_controller.h"
#include "platform/fake_network_reachability.h"
#include "platform/secure_storage.h"
#include "support/fake_clock.h"
#include "support/temp_app_dir.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

// The station hosts the host bed's session (HostBed::sessionUuid) for the
// bed's event, so that the bed's scripted peers can join it.
inline constexpr const char *kScanStationDevice = "scan-station-a";
inline constexpr const char *kScanStationAddress = "10.89.0.1";

// The bed's tickets 1 to `count` (bedTicket), as list "list-<revision>"
// with cursor "cursor-<revision>", generated an hour ago.
OfflineManifest::Fields scanStationManifest(int count, int64_t revision = 1);

// A code whose payload hash the list's Bloom filter lets through although
// the list has no ticket for it; empty when none is found.
std::string unlistedCodeThroughTheFilter(const OfflineManifest &manifest);

struct ScanStationOptions {
    OfflineManifest manifest = OfflineManifest(scanStationManifest(20));
    // None: the station's own virtual clock.
    Clock *clock = nullptr;
    // Host the session; otherwise the coordinator has no role and only stores.
    bool host = true;
    // Join this session as a peer instead (the manifest must be of its event).
    std::optional<ScannerSession> join{};
    QString address = kScanStationAddress;
    std::string deviceId = kScanStationDevice;
    // Which test key the station's LAN identity is made of.
    int identityKey = 1;
};

// Admissions of `count` tickets from `firstTicket` on (bedTicket) by two
// other doors, host commits of the session two hours ago, written as rows in
// transactions of 1,000 (saving them one by one would take minutes at
// benchmark sizes).
void storeOtherDoorsAdmissions(LocalDatabase &database, const std::string &sessionUuid, int count,
                               int firstTicket = 1);

// A shift's history: those admissions, each also committed with a
// signed-looking commit log entry of its door and delivered (a backend
// receipt), in acknowledged upload batches of 100.
void storeShiftHistory(LocalDatabase &database, const std::string &sessionUuid, int count, int firstTicket = 1);

// Drops the indexes that keep a shift's lookups flat, for a benchmark's
// figures of a store as earlier versions wrote it (--without-shift-indexes).
void dropShiftIndexes(LocalDatabase &database);
bool withoutShiftIndexes(int argc, char **argv);

// A test object whose cases run in a network of the test's own with the
// station's address (they are skipped where none can be made).
class ScanStationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

private:
    QString _noNetwork;
};

class ScanStation {
public:
    explicit ScanStation(ScanStationOptions options = {});
    ~ScanStation();
    ScanStation(const ScanStation &) = delete;
    ScanStation &operator=(const ScanStation &) = delete;

    Clock &clock() { return *_clock; }
    // Only without a given clock.
    FakeClock &fakeClock() { return _fakeClock; }
    LocalDatabase &database() { return *_database; }
    LocalSessionCoordinator &coordinator() { return *_coordinator; }
    const ScannerSession &session() const { return _session; }
    const DeviceIdentity &device() const { return _device; }
    const AuthSession &account() const { return _account; }

    // Hosts the bed's session now (a station made with host off).
    void hostSession();
    // Joins the session as a peer now (a station made with host off).
    void joinSession(const ScannerSession &session);
    // Closes the store and the hosting station as at a restart, then opens
    // the store and resumes hosting the session over its stored list;
    // earlier controllers must be gone.
    void reopenHosting();

    // A controller over the given list (the station's own by default).
    // The catch-up stands in for the application controller's.
    std::shared_ptr<ScanController> makeController(ScanController::CatchUpManifest catchUp = {},
                                                   std::optional<OfflineManifest> manifest = std::nullopt);

    // Answers isScopeCurrent of every controller made here.
    bool scopeCurrent = true;
    // Operations the controllers' capture callback was given.
    std::vector<Json> captureOperations;
    // Answers them (an empty map when none is set).
    ScanController::CaptureOperation captureAnswer;

    // The network interfaces the station lists from now on (one "eth0" with
    // the station's address at first).
    void setInterfaces(std::vector<LanInterface> interfaces) { _interfaces = std::move(interfaces); }

private:
    void openStore();
    void makeCoordinator();

    TempAppDir _dir;
    std::unique_ptr<SecureStorage> _storage;
    FakeClock _fakeClock{Clock::system().now()};
    Clock *_clock;
    FakeNetworkReachability _reachability{{ConnectivityKind::ethernet}};
    std::vector<LanInterface> _interfaces;
    std::unique_ptr<LocalDatabase> _database;
    std::unique_ptr<LocalSessionCoordinator> _coordinator;
    DeviceIdentity _device;
    AuthSession _account;
    OfflineManifest _manifest;
    std::string _address;
    ScannerSession _session;
};

} // namespace kr::test
