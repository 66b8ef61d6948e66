/*
 * Builds the program's database, API client, session coordinator and controller over a directory
 * and secure storage that outlive them, so a restart finds what the last run left. It serves tests
 * in one process, on loopback, and station processes on the bed's network. Tests use start(),
 * which runs the event loop until the controller is initialized; a coroutine calls build() and
 * awaits the rest itself. The controller holds on to the API client and database, which sets the
 * order of building and shutting down.
 */
#include "support/controller_station.h"

#include "core/errors.h"
#include "data/scanner_token_store.h"
#include "support/await.h"

#include <QNetworkInterface>
#include <QRandomGenerator>

namespace kr::test {

ControllerStation::ControllerStation(Clock &clock, LocalBackend *backend, std::optional<QUrl> through)
    : _clock(clock), _backend(backend), _through(std::move(through))
{
}

ControllerStation::ControllerStation(Clock &clock, QUrl backendUrl)
    : _clock(clock), _backendUrl(std::move(backendUrl)), _onBed(true)
{
}

ControllerStation::~ControllerStation()
{
    shutdown();
}

// Call shutdown() before building again: the new database replaces the old one first, which a
// controller still alive would be using. An address in `_through` wins over the backend's own.
// With no address at all there is no API client, and the controller is told so by its third
// argument.
void ControllerStation::build()
{
    // The backend's address as it is now: a test may start it listening
    // after making the station. As in the program, it also names the
    // station's guest-capture keys.
    const std::optional<QUrl> backendUrl =
        _through ? _through : _backend ? std::optional(_backend->baseUrl()) : _backendUrl;
    _database = std::make_unique<LocalDatabase>(
        [path = dir.path().toStdString()] { return path; }, storage, false, _clock,
        backendUrl ? backendUrl->toString().toStdString() : CaptureCrypto::buildKeyScope());
    if (backendUrl)
        _api = std::make_unique<ScannerApi>(*backendUrl, _clock);
    LocalSessionCoordinator::Services session{.secureStorage = storage,
                                              .reachability = &reachability,
                                              .clock = _clock,
                                              .hooks = ReportingHooks::crashReporting()};
    if (_onBed) {
        // The bed's own network: the usual port and the interfaces as the system lists them.
        session.discovery.multicastInterface = QNetworkInterface::interfaceFromName("eth0");
    } else {
        // A random port from 40000 to 59999 makes it unlikely that test programs running at the
        // same time on loopback find each other's sessions.
        session.discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
        session.discovery.multicastInterface = QNetworkInterface::interfaceFromName("lo");
        session.interfaces = [] { return std::vector<LanInterface>{{"lo", {"127.0.0.1"}}}; };
    }
    _controller = std::make_unique<AppController>(_api.get(), *_database, !backendUrl,
                                                  AppController::Services{.session = std::move(session),
                                                                          .lifecycle = &lifecycle});
}

void ControllerStation::start()
{
    build();
    await(_controller->initialize());
}

// The coordinator stops while its controller and database still exist; then the controller goes,
// before the API client and database it refers to. The database is closed before it is destroyed.
// The null checks make a second call harmless, as when the destructor follows an explicit
// shutdown.
void ControllerStation::shutdown()
{
    if (_controller && _controller->coordinator())
        await(_controller->coordinator()->stop());
    _controller.reset();
    _api.reset();
    if (_database)
        await(_database->close());
    _database.reset();
}

void ControllerStation::restart()
{
    shutdown();
    start();
}

// Runs the two coroutines below to their end, one after the other, since the passcode exists only
// after the request.
void ControllerStation::signIn(const std::string &email)
{
    await(requestPasscode(email));
    await(signIn(email, _backend ? _backend->passcodeFor(email).value_or("") : "000000"));
}

QCoro::Task<void> ControllerStation::requestPasscode(std::string email)
{
    if (!co_await _controller->requestLoginToken(email, std::nullopt))
        throw StateError("No passcode was requested for " + email);
}

QCoro::Task<void> ControllerStation::signIn(std::string email, std::string passcode)
{
    if (!co_await _controller->verifyLoginToken(email, passcode))
        throw StateError("The passcode was refused for " + email);
    // The account's scope is opened only once the passcode was accepted.
    co_await _controller->activateAccountScope();
}

// Does not ask for a refresh; it runs the event loop until the controller's own loading has
// brought the event, or throws when the wait ends without it.
EventSummary ControllerStation::listedEvent(const std::string &eventUuid) const
{
    std::optional<EventSummary> found;
    spinFor([&] {
        for (const auto &event : _controller->events())
            if (event.eventUuid() == eventUuid)
                found = event;
        return found.has_value();
    });
    if (!found)
        throw StateError("The controller does not list the event " + eventUuid);
    return *found;
}

// The account name includes the backend's address, so ask while the station is built: after
// shutdown() this looks under "local".
std::optional<std::string> ControllerStation::storedToken() const
{
    SecureStorageOptions options;
    options.accountName = ScannerTokenStore::accountName(_api ? _api->baseUrl().toString().toStdString() : "local");
    return storage.peek(ScannerTokenStore::tokenKey, options);
}

// Stored with default options, not under the account name for the backend that storedToken() uses.
void ControllerStation::putLegacyToken(const std::string &token)
{
    storage.put(ScannerTokenStore::tokenKey, token, SecureStorageOptions{});
}

// A database without an open scope throws StateError, which is given here as an empty string.
std::string ControllerStation::scope() const
{
    try {
        return _database->captureScope();
    } catch (const StateError &) {
        return {};
    }
}

// Leaves the files as an anonymous host that quit would, for the next start to resume. The scope
// is opened under the same uuid that the session then gets, so manifest and scans land where the
// resume record points. `scans` is a callback because the device id is known only after the start.
ScannerSession ControllerStation::leaveHostedAnonymousSession(OfflineManifest manifest, ScansOf scans)
{
    if (!_controller)
        start();
    const std::string sessionUuid = "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b";
    await(_database->activatePeerScope(sessionUuid));
    await(_database->saveManifest(manifest));
    const ScannerSession hosted = await(
        _controller->coordinator()->hostSession(std::nullopt, 2, manifest, std::string("Door 2"), sessionUuid));
    if (scans) {
        for (const ScanResultCardModel &scan : scans(sessionUuid, _controller->deviceIdentity()->deviceId()))
            await(_database->saveScan(scan));
    }
    await(_controller->coordinator()->stop());
    await(_database->deactivateScope());
    await(_database->saveAnonymousPeerResume(hosted));
    shutdown();
    return hosted;
}

} // namespace kr::test
