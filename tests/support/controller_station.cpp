#include "support/controller_station.h"

#include "core/errors.h"
#include "data/scanner_token_store.h"
#include "support/await.h"

#include <QNetworkInterface>
#include <QRandomGenerator>

namespace kr::test {

ControllerStation::ControllerStation(FakeClock &clock, LocalBackend *backend) : _clock(clock), _backend(backend) {}

ControllerStation::~ControllerStation()
{
    shutdown();
}

void ControllerStation::build()
{
    _database = std::make_unique<LocalDatabase>([path = dir.path().toStdString()] { return path; }, storage,
                                                 false, _clock);
    if (_backend)
        _api = std::make_unique<ScannerApi>(_backend->baseUrl(), _clock);
    DiscoverySettings discovery;
    discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
    discovery.multicastInterface = QNetworkInterface::interfaceFromName("lo");
    AppController::Services services{
        .session = LocalSessionCoordinator::Services{.secureStorage = storage,
                                                     .reachability = &reachability,
                                                     .clock = _clock,
                                                     .hooks = ReportingHooks::crashReporting(),
                                                     .discovery = discovery,
                                                     .interfaces =
                                                         [] {
                                                             return std::vector<LanInterface>{{"lo", {"127.0.0.1"}}};
                                                         }},
        .lifecycle = &lifecycle};
    _controller = std::make_unique<AppController>(_api.get(), *_database, _backend == nullptr, std::move(services));
}

void ControllerStation::start()
{
    build();
    await(_controller->initialize());
}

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

void ControllerStation::signIn(const std::string &email)
{
    if (!await(_controller->requestLoginToken(email, std::nullopt)))
        throw StateError("No passcode was requested for " + email);
    const std::string passcode = _backend ? _backend->passcodeFor(email).value_or("") : "000000";
    if (!await(_controller->verifyLoginToken(email, passcode)))
        throw StateError("The passcode was refused for " + email);
    await(_controller->activateAccountScope());
}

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

std::optional<std::string> ControllerStation::storedToken() const
{
    SecureStorageOptions options;
    options.accountName = ScannerTokenStore::accountName(_api ? _api->baseUrl().toString().toStdString() : "local");
    return storage.peek(ScannerTokenStore::tokenKey, options);
}

void ControllerStation::putLegacyToken(const std::string &token)
{
    storage.put(ScannerTokenStore::tokenKey, token, SecureStorageOptions{});
}

std::string ControllerStation::scope() const
{
    try {
        return _database->captureScope();
    } catch (const StateError &) {
        return {};
    }
}

} // namespace kr::test
