#pragma once
// A session of station processes on the bed, and what the multi-station tests
// ask of it: who is master, whether every scan is committed everywhere, and
// whether a ticket was admitted twice. Every wait is bounded.

#include "core/errors.h"
#include "core/json.h"
#include "support/session_station.h"
#include "support/station_bed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kr::test {

struct BedStation {
    std::string deviceId;
    QString directory;
    std::unique_ptr<StationControl> control;
    std::chrono::seconds clockShift{0};
};

// The bed and its station processes; station i runs device "dev-<letter>",
// with a manifest of `tickets` tickets, its files under `ownDisks[i]` when
// given (a filesystem of its own, as on a machine of its own) and else
// beside the others'.
class BedSession {
public:
    explicit BedSession(int stations, int tickets = 100, std::map<int, QString> ownDisks = {})
        : _bed(stations), _tickets(tickets)
    {
        if (!_bed.whyNot().isEmpty())
            return;
        for (int i = 1; i <= stations; ++i) {
            BedStation station;
            station.deviceId = std::string("dev-") + char('a' + i - 1);
            const auto own = ownDisks.find(i);
            station.directory = (own != ownDisks.end() ? own->second : _dirs.path()) + "/" +
                                QString::fromStdString(station.deviceId);
            QDir().mkpath(station.directory);
            _stations.push_back(std::move(station));
            launch(i);
        }
    }

    const QString &whyNot() const { return _bed.whyNot(); }
    StationControl &at(int i) { return *_stations[size_t(i - 1)].control; }
    const std::string &deviceOf(int i) const { return _stations[size_t(i - 1)].deviceId; }
    int size() const { return int(_stations.size()); }
    // For other processes of the test inside a station's namespace.
    StationBed &bed() { return _bed; }

    // (Re)starts station i's process on its directory.
    void launch(int i)
    {
        auto &station = _stations[size_t(i - 1)];
        BedProcess *process =
            _bed.start(i, QCoreApplication::applicationFilePath(),
                       {"--station", "--device", QString::fromStdString(station.deviceId), "--dir", station.directory,
                        "--tickets", QString::number(_tickets), "--clock-shift-s",
                        QString::number(station.clockShift.count())});
        if (!process->waitForStarted(10000))
            throw StateError("The station process did not start.");
        station.control = std::make_unique<StationControl>(process);
        station.control->call(Json{{"cmd", "state"}});
    }

    // A signal the test sends; one that ends the station makes its end no fault.
    void signal(int i, int sig)
    {
        if (sig != SIGSTOP && sig != SIGCONT)
            at(i).process()->expectEnd();
        ::kill(pid_t(at(i).pid()), sig);
    }
    // Sets station i's wall clock this far off the real one, now and after
    // every restart.
    void shiftClock(int i, std::chrono::seconds shift)
    {
        _stations[size_t(i - 1)].clockShift = shift;
        at(i).call(Json{{"cmd", "clock"}, {"shift_s", shift.count()}});
    }
    void kill(int i)
    {
        signal(i, SIGKILL);
        at(i).process()->waitForFinished(5000);
    }

    // Station `host` hosts; every other station joins it with a fresh code.
    void hostAndJoin(int host)
    {
        Json used = at(host).call(Json{{"cmd", "host"}, {"label", "Host"}})["pairing"];
        bool first = true;
        for (int i = 1; i <= size(); ++i) {
            if (i == host)
                continue;
            // A join token is single-use and the host rotates it only after
            // the welcome, so the next code is the one that differs.
            const Json pairing = first ? used : freshPairing(host, used);
            first = false;
            at(i).call(Json{{"cmd", "join"}, {"pairing", pairing}});
            used = pairing;
        }
    }

    Json freshPairing(int host, const Json &used)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            Json pairing = at(host).call(Json{{"cmd", "pairing"}})["pairing"];
            if (pairing != used)
                return pairing;
            QThread::msleep(20);
        }
        throw StateError("The host did not rotate its join token.");
    }

    Json state(int i) { return at(i).call(Json{{"cmd", "state"}}); }
    Json scans(int i) { return at(i).call(Json{{"cmd", "scans"}}); }
    // What the door at station i was told for a read of the ticket; kept.
    Json scan(int i, int ticket)
    {
        Json card = at(i).call(Json{{"cmd", "scan"}, {"ticket", ticket}});
        _told[ticket].push_back(card);
        return card;
    }
    const std::map<int, std::vector<Json>> &told() const { return _told; }

    // Takes in every role station i's process reported so far (call it before
    // the process ends).
    void noteRoles(int i)
    {
        const Json history = at(i).call(Json{{"cmd", "history"}});
        if (!history.is_array())
            throw StateError("Station " + deviceOf(i) + " gave no role history: " + json::dump(history));
        for (const auto &entry : history) {
            const Json &master = entry["master"];
            if (entry["role"] == "master")
                _masters[entry["term"].get<int64_t>()].insert(master.is_string() ? master.get<std::string>() : deviceOf(i));
        }
    }
    // Term -> the stations that reported themselves its master.
    const std::map<int64_t, std::set<std::string>> &masters() const { return _masters; }

private:
    QTemporaryDir _dirs; // outlives the bed, whose end stops the processes
    StationBed _bed;
    int _tickets;
    std::vector<BedStation> _stations;
    std::map<int, std::vector<Json>> _told;
    std::map<int64_t, std::set<std::string>> _masters;
};

inline constexpr const char *hostConfirmedText = "Host confirmed. Admit holder.";

// Tickets whose doors were told to admit the holder more than once: what two
// masters, or a stale one, each committed. Rows are no proof: the conflict
// marks leave one of them "accepted" either way.
inline QString doorsToldTwice(const BedSession &session)
{
    QStringList twice;
    for (const auto &[ticket, cards] : session.told()) {
        const auto admitted = std::count_if(cards.begin(), cards.end(),
                                            [](const Json &card) { return card.value("message", "") == hostConfirmedText; });
        if (admitted > 1)
            twice << QString::number(ticket);
    }
    return twice.join(", ");
}

// Terms that more than one station reported itself master of.
inline QString termsWithTwoMasters(const BedSession &session)
{
    QStringList twice;
    for (const auto &[term, devices] : session.masters()) {
        if (devices.size() > 1)
            twice << QString("%1 (%2)").arg(term).arg(QString::fromStdString(*devices.begin() + " " + *devices.rbegin()));
    }
    return twice.join(", ");
}

// Waits until the live stations agree on one master of a term above `above`:
// it hosts, every other live station is its connected peer. Gives the master's
// index, or 0 when the time ran out.
struct Convergence {
    int master = 0;
    int64_t electedAtUs = 0;   // when the winner became master
    int64_t convergedAtUs = 0; // when the last station settled on it
};

// Whether the live stations agree on one master of a term above `above` now.
inline Convergence oneMasterNow(BedSession &session, const std::set<int> &live, int64_t above)
{
    int master = 0;
    std::map<int, Json> states;
    for (int i : live) {
        states[i] = session.state(i);
        if (states[i]["role"] == "master" && states[i].value("term", int64_t(0)) > above)
            master = master == 0 ? i : -1;
    }
    if (master <= 0)
        return {};
    for (int i : live) {
        if (i == master)
            continue;
        const Json &s = states[i];
        if (s["role"] != "peer" || s["master"] != session.deviceOf(master) || s["term"] != states[master]["term"] ||
            s["status"] != "Connected to master.")
            return {};
    }
    Convergence c{master, states[master]["since_us"].get<int64_t>(), 0};
    for (int i : live)
        c.convergedAtUs = std::max(c.convergedAtUs, states[i]["since_us"].get<int64_t>());
    return c;
}

inline Convergence waitForOneMaster(BedSession &session, const std::set<int> &live, int64_t above,
                             std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        if (const auto c = oneMasterNow(session, live, above); c.master > 0)
            return c;
        QThread::msleep(200);
    }
    return {};
}

// Every scan id in `ids` is stored on every live station as a host commit.
inline bool allCommittedEverywhere(BedSession &session, const std::set<int> &live, const std::set<std::string> &ids,
                            std::chrono::milliseconds limit, QString *why)
{
    QElapsedTimer clock;
    clock.start();
    while (true) {
        QStringList missing;
        for (int i : live) {
            std::set<std::string> committed;
            for (const auto &row : session.scans(i)) {
                if (row.value("authority", std::string()) != "provisional" && row.value("master_seq", Json()).is_number())
                    committed.insert(row["client_scan_id"].get<std::string>());
            }
            for (const auto &id : ids) {
                if (!committed.count(id))
                    missing << QString("%1 on %2").arg(QString::fromStdString(id)).arg(i);
            }
        }
        if (missing.isEmpty())
            return true;
        if (clock.elapsed() > limit.count()) {
            *why = missing.join(", ");
            return false;
        }
        QThread::msleep(250);
    }
}

// Reads one new ticket at each of `doors` every 20 ms until `done` holds
// (checked every half second) or `limit` ran out; gives the next ticket.
inline int readAtDoorsUntil(BedSession &session, const std::set<int> &doors, int ticket, std::chrono::milliseconds limit,
                     const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    while (clock.elapsed() < limit.count()) {
        for (int i : doors)
            session.scan(i, ticket);
        ++ticket;
        if (sinceCheck.elapsed() >= 500) {
            if (done())
                break;
            sinceCheck.restart();
        }
        QThread::msleep(20);
    }
    return ticket;
}

// Station 1 hosts, the others join, and a scan of each is stored everywhere
// as a host commit, so that they all hold the same log and rank the same
// standby first. False (the test failed) when that does not happen.
inline bool hostAndSettle(BedSession &session, int &ticket)
{
    session.hostAndJoin(1);
    std::set<std::string> ids;
    std::set<int> all;
    for (int i = 1; i <= session.size(); ++i) {
        ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());
        all.insert(i);
    }
    QString why;
    if (allCommittedEverywhere(session, all, ids, std::chrono::seconds(20), &why))
        return true;
    QTest::qFail(qPrintable("not settled: " + why), __FILE__, __LINE__);
    return false;
}

// Among the rows of a ticket at a station exactly one admission stands, host
// committed; every other read is refused or marked as a conflict. Empty when
// so, else what is wrong.
inline QString oneAdmissionStands(BedSession &session, int station, int ticket)
{
    const std::string id = "bed-ticket-" + std::to_string(ticket);
    int standing = 0;
    QStringList wrong;
    for (const auto &row : session.scans(station)) {
        if (row.value("guest_ticket_uuid", std::string()) != id)
            continue;
        const auto status = row.value("status", std::string());
        if (status == "accepted" && row.value("authority", std::string()) == "hostCommit")
            ++standing;
        else if (status != "duplicateOfflineScan" && status != "syncConflict")
            wrong << QString::fromStdString(row["client_scan_id"].get<std::string>() + " " + status);
    }
    if (standing != 1)
        wrong << QString("%1 standing admissions").arg(standing);
    return wrong.isEmpty() ? QString() : QString("ticket %1 on %2: %3").arg(ticket).arg(station).arg(wrong.join(", "));
}

// No ticket is admitted twice on a station unless the later ones are marked
// as conflicts.
inline QString doubleAdmissions(BedSession &session, int station)
{
    std::map<std::string, int> admitted;
    for (const auto &row : session.scans(station)) {
        if (row.value("status", std::string()) == "accepted")
            ++admitted[row.value("guest_ticket_uuid", std::string())];
    }
    QStringList twice;
    for (const auto &[ticket, count] : admitted) {
        if (count > 1)
            twice << QString::fromStdString(ticket);
    }
    return twice.join(", ");
}


} // namespace kr::test
