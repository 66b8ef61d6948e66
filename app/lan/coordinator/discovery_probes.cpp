/*
 * Decides which discovered session hosts to probe, fetches their health answer and judges the
 * result. DiscoveryProbeBook does no I/O: enqueue and drain hand out probes to start, and each of
 * those must come back through finish, or its master and its slot stay taken. Probes that had to
 * wait start only when drain is called. fetchHealth makes the request, isHealthyProbe compares the
 * answer with the announcement, and isNewerMaster and peerProbeAction weigh an announcement
 * against the current session.
 */
#include "lan/coordinator/discovery_probes.h"

#include "core/errors.h"
#include "lan/session_transport.h"

#include <QCoroSignal>

#include <algorithm>
#include <exception>
#include <memory>

namespace kr {

// Two probes are the same when all these fields agree. The generation is left out, so an equal
// probe of a newer generation still counts as in flight.
std::string PendingDiscoveryProbe::key() const
{
    return discovered.sessionUuid + "|" + discovered.eventUuid + "|" + master() + "|" +
           std::to_string(discovered.leaderTerm) + "|" + discovered.host + "|" + std::to_string(discovered.port) +
           "|" + fingerprint;
}

// ---- Bookkeeping ----------------------------------------------------------

std::optional<PendingDiscoveryProbe> DiscoveryProbeBook::enqueue(PendingDiscoveryProbe probe, Time now,
                                                                 uint64_t generation)
{
    // An empty result means either dropped or queued. A probe is dropped here if its master was
    // started lately or the same key is in flight.
    if (probedLately(probe.master(), now) || _keysInFlight.count(probe.key()))
        return std::nullopt;
    // Reached by a probe with a different key for a busy master, when all slots are taken, or when
    // the generation is out of date. It waits for drain, which sorts out the stale ones.
    if (_mastersInFlight.count(probe.master()) || _inFlight >= maxInFlight || !tryStart(probe, now, generation)) {
        queue(std::move(probe));
        return std::nullopt;
    }
    return probe;
}

bool DiscoveryProbeBook::probedLately(const std::string &master, Time now) const
{
    // An entry exactly probeSpacing old no longer counts as recent.
    return std::any_of(_startedAt.begin(), _startedAt.end(), [&](const auto &entry) {
        return entry.first == master && now - entry.second < probeSpacing;
    });
}

bool DiscoveryProbeBook::tryStart(const PendingDiscoveryProbe &probe, Time now, uint64_t generation)
{
    if (probe.generation != generation || _mastersInFlight.count(probe.master()) || _inFlight >= maxInFlight)
        return false;
    // Key, master and count are marked together and undone together in finish.
    _keysInFlight.insert(probe.key());
    _mastersInFlight.insert(probe.master());
    ++_inFlight;
    // Dropping this master's old entry and the expired ones leaves one entry per master, in order
    // of start. The trim below therefore forgets the oldest start first, and a forgotten master is
    // no longer held back by the spacing.
    std::erase_if(_startedAt, [&](const auto &entry) {
        return entry.first == probe.master() || now - entry.second >= probeSpacing;
    });
    _startedAt.emplace_back(probe.master(), now);
    while (_startedAt.size() > maxRememberedMasters)
        _startedAt.erase(_startedAt.begin());
    return true;
}

void DiscoveryProbeBook::queue(PendingDiscoveryProbe probe)
{
    const std::string master = probe.master();
    // One waiting probe per master: the newer one replaces the older but keeps its turn in the
    // queue.
    for (auto &entry : _queue) {
        if (entry.first == master) {
            entry.second = std::move(probe);
            return;
        }
    }
    _queue.emplace_back(master, std::move(probe));
}

void DiscoveryProbeBook::finish(const PendingDiscoveryProbe &probe)
{
    // A probe that is not in flight is ignored, so finishing twice cannot lower the count twice.
    // The start time stays, which makes the spacing run from the start of a probe, not its end.
    if (_keysInFlight.erase(probe.key()) == 0)
        return;
    _mastersInFlight.erase(probe.master());
    --_inFlight;
}

std::vector<PendingDiscoveryProbe> DiscoveryProbeBook::drain(Time now, uint64_t generation)
{
    std::vector<PendingDiscoveryProbe> started;
    // Walks a copy, because the loop removes entries from _queue.
    const auto snapshot = _queue;
    for (const auto &[master, probe] : snapshot) {
        if (_inFlight >= maxInFlight)
            break;
        // Stays queued until a drain after the running probe has finished.
        if (_mastersInFlight.count(master))
            continue;
        // Taken out before the next check, so a probe that is stale or whose master was started
        // lately is discarded, not kept for later.
        std::erase_if(_queue, [&master](const auto &entry) { return entry.first == master; });
        if (probe.generation != generation || probedLately(master, now))
            continue;
        if (tryStart(probe, now, generation))
            started.push_back(probe);
        else
            queue(probe);
    }
    return started;
}

std::vector<PendingDiscoveryProbe> DiscoveryProbeBook::queued() const
{
    std::vector<PendingDiscoveryProbe> probes;
    for (const auto &entry : _queue)
        probes.push_back(entry.second);
    return probes;
}

// ---- Rules ----------------------------------------------------------------

bool isHealthyProbe(const std::optional<Json> &health, const DiscoveredSession &discovered)
{
    if (!health || !health->is_object())
        return false;
    const Json &h = *health;
    // A missing or non-string field gives nullopt, which never equals a string in the comparisons
    // below.
    const auto text = [&h](const char *key) -> std::optional<std::string> {
        const auto it = h.find(key);
        if (it == h.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    const auto ok = h.find("ok");
    if (ok == h.end() || !ok->is_boolean() || !ok->get<bool>())
        return false;
    const auto version = h.find("protocol_version");
    if (version == h.end() || !version->is_number() || version->get<double>() != 3.0)
        return false;
    if (text("session_uuid") != discovered.sessionUuid || text("event_uuid") != discovered.eventUuid)
        return false;
    // The announced master must be present, as two empty optionals would compare equal and pass.
    if (!discovered.masterDeviceId || text("master_device_id") != discovered.masterDeviceId)
        return false;
    const auto term = h.find("leader_term");
    if (term == h.end() || !term->is_number())
        return false;
    // A term that cannot be converted makes the probe unhealthy instead of throwing to the caller.
    try {
        return json::asTruncatedInt(*term, "leader_term") == discovered.leaderTerm;
    } catch (const Error &) {
        return false;
    }
}

bool isNewerMaster(const ScannerSession &current, const DiscoveredSession &discovered, bool masterTrusted,
                   const std::string &ownDeviceId)
{
    if (!masterTrusted || discovered.sessionUuid != current.sessionUuid())
        return false;
    if (!discovered.masterDeviceId || discovered.masterDeviceId->empty() || *discovered.masterDeviceId == ownDeviceId)
        return false;
    // The higher term wins: against term 4, an announced 5 is newer and a 3 is not. On equal terms
    // the smaller id wins, compared with this device's own id, so "a1" beats "b2".
    if (discovered.leaderTerm != current.leaderTerm())
        return discovered.leaderTerm > current.leaderTerm();
    return *discovered.masterDeviceId < ownDeviceId;
}

PeerProbeAction peerProbeAction(const ScannerSession &current, const DiscoveredSession &discovered,
                                bool linkConnected)
{
    const std::string master = discovered.masterDeviceId.value_or("");
    const auto &currentMaster = current.masterDeviceId();
    const bool sameMaster = discovered.leaderTerm == current.leaderTerm() && currentMaster && master == *currentMaster;
    const bool sameEndpoint = current.localIp() && discovered.host == *current.localIp() && current.localPort() &&
                              discovered.port == *current.localPort();
    // On equal terms the smaller master id outranks the current one, as string order has it.
    const bool outranking = discovered.leaderTerm == current.leaderTerm() && currentMaster && master < *currentMaster;
    // The known master at its known address needs at most a reconnect. The same master and term at
    // another host or port falls through to retarget, as does a higher term; a lower term gives
    // none.
    if (sameMaster && sameEndpoint)
        return linkConnected ? PeerProbeAction::none : PeerProbeAction::reconnect;
    if (discovered.leaderTerm > current.leaderTerm() || outranking || sameMaster)
        return PeerProbeAction::retarget;
    return PeerProbeAction::none;
}

// ---- The fetch --------------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds stepTimeout{4000};
constexpr std::chrono::milliseconds forcedCloseAfter{5000};

// Holds the first outcome of the fetch or the deadline; later calls to settle are ignored. The
// fields are filled before the signal, so whoever it wakes can read them.
class Race : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::optional<Json> value;
    std::exception_ptr failure;
    void settle(std::optional<Json> result, std::exception_ptr error)
    {
        if (done)
            return;
        done = true;
        value = std::move(result);
        failure = std::move(error);
        Q_EMIT settled();
    }
Q_SIGNALS:
    void settled();
};

// Gives nullopt when a host answers with another status or with a body that is no JSON object; a
// failed request throws.
QCoro::Task<std::optional<Json>> fetchOnce(std::shared_ptr<PinnedHttpClient> client, std::string host, int port)
{
    HttpResponse response;
    try {
        response = co_await client->get(QString::fromStdString(host), quint16(port), QStringLiteral("/health"),
                                        maxHealthBodyBytes);
    } catch (const FormatError &error) {
        // The size error is recognised by its message text, so this string must match the client's
        // exactly.
        if (std::string_view(error.what()) == "The response is too large.")
            throw FormatError(healthTooLargeText);
        throw;
    }
    if (response.status != 200)
        co_return std::nullopt;
    try {
        Json body = json::parse(response.body.toStdString());
        if (body.is_object())
            co_return body;
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

QCoro::Task<void> runInto(std::shared_ptr<Race> race, QCoro::Task<std::optional<Json>> task)
{
    // Nothing awaits this task, so every exception is carried into the race, where fetchHealth
    // rethrows it.
    try {
        auto value = co_await std::move(task);
        race->settle(std::move(value), {});
    } catch (...) {
        race->settle(std::nullopt, std::current_exception());
    }
}

} // namespace

// The clock is held by reference and must outlive the task.
QCoro::Task<std::optional<Json>> fetchHealth(std::string host, int port, std::string fingerprint, Clock &clock)
{
    std::shared_ptr<PinnedHttpClient> client = pinnedHttpClient(std::move(fingerprint), clock);
    client->setConnectionTimeout(stepTimeout);
    auto race = std::make_shared<Race>();

    auto forcedClose = clock.createTimer();
    QObject::connect(forcedClose.get(), &ClockTimer::timeout, race.get(), [client] { client->close(); });
    forcedClose->start(forcedCloseAfter, true);
    auto deadline = clock.createTimer();
    // Settling with an error lets the wait below end even if the request never returns.
    QObject::connect(deadline.get(), &ClockTimer::timeout, race.get(), [race] {
        race->settle(std::nullopt, std::make_exception_ptr(TimeoutError("The health probe timed out.")));
    });
    deadline->start(wholeProbeTimeout, true);

    // A QCoro task runs at once up to its first suspension, so the race may already be settled
    // here. Awaiting the signal after it was emitted would not wake up, hence the check of `done`.
    runInto(race, fetchOnce(client, std::move(host), port));
    if (!race->done)
        co_await qCoro(race.get(), &Race::settled);
    // From here the outcome is fixed. If the deadline won, the fetch may still be pending; its
    // late result meets a settled race and changes nothing.
    forcedClose->stop();
    deadline->stop();
    client->close();
    if (race->failure)
        std::rethrow_exception(race->failure);
    auto value = race->value;
    co_return value;
}

} // namespace kr

#include "discovery_probes.moc"
