#pragma once
// One station's application controller for tests, against the local
// backend: its files in a temporary directory, secure storage in memory,
// reachability and lifecycle as doubles. Beside its test it runs on the
// test's clock with beacons on a port of its own over loopback, its only LAN
// address; as a process of the station bed (controller_bed.h) it runs on
// real time with the bed's eth0 as its LAN. restart() ends the station's
// objects the way a quit would and builds them again over the same files and
// secure storage.

#include "controller/app_controller.h"
#include "data/local_database.h"
#include "data/scanner_api.h"
#include "platform/fake_app_lifecycle.h"
#include "platform/fake_network_reachability.h"
#include "platform/memory_secure_storage.h"
#include "support/local_backend.h"
#include "support/temp_app_dir.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

class ControllerStation {
public:
    // Without a backend the controller runs in demo mode. `through` is where
    // the station reaches the backend when something stands in front of it
    // (a RewritingProxy); none: the backend's own address.
    ControllerStation(Clock &clock, LocalBackend *backend, std::optional<QUrl> through = std::nullopt);
    // A station of the bed, against the backend at `backendUrl`.
    ControllerStation(Clock &clock, QUrl backendUrl);
    ~ControllerStation();
    ControllerStation(const ControllerStation &) = delete;
    ControllerStation &operator=(const ControllerStation &) = delete;

    // Builds the store, the backend client and the controller; opens nothing.
    void build();
    // build() and the controller's initialize().
    void start();
    // Ends the session role and drops the objects; the files stay.
    void shutdown();
    void restart();

    AppController &controller() const { return *_controller; }
    AppController *operator->() const { return _controller.get(); }
    LocalDatabase &database() const { return *_database; }
    ScannerApi &api() const { return *_api; }

    // Requests a passcode for the e-mail address, verifies it and activates
    // the account; fails when a step does not succeed.
    void signIn(const std::string &email);
    // Its two halves, for a station whose backend is out of the test's reach;
    // the second also activates the account.
    QCoro::Task<void> requestPasscode(std::string email);
    QCoro::Task<void> signIn(std::string email, std::string passcode);
    // The controller's entry for the event once its list shows it; throws
    // when it does not within a few seconds.
    EventSummary listedEvent(const std::string &eventUuid) const;
    // The bearer token under the controller's keychain account, and under
    // the account older builds used.
    std::optional<std::string> storedToken() const;
    void putLegacyToken(const std::string &token);
    // The open scope file's name, or empty without one.
    std::string scope() const;

    // Leaves the station as one that hosted a LAN session without an account
    // (as a standby host does) and then quit: the session's scope file with
    // `manifest` and the given scans, and the resume pointer. The station is
    // shut down afterwards; the next start restores the session. Returns the
    // session.
    using ScansOf = std::function<std::vector<ScanResultCardModel>(const std::string &sessionUuid,
                                                                   const std::string &deviceId)>;
    ScannerSession leaveHostedAnonymousSession(OfflineManifest manifest, ScansOf scans = {});

    TempAppDir dir;
    InMemorySecureStorage storage;
    FakeNetworkReachability reachability{{ConnectivityKind::wifi}};
    FakeAppLifecycle lifecycle;

private:
    Clock &_clock;
    LocalBackend *_backend = nullptr;
    std::optional<QUrl> _backendUrl;
    std::optional<QUrl> _through;
    bool _onBed = false;
    std::unique_ptr<LocalDatabase> _database;
    std::unique_ptr<ScannerApi> _api;
    std::unique_ptr<AppController> _controller;
};

} // namespace kr::test
