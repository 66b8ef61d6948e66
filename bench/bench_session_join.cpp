// Joining a session with a long list: station processes on the bed's
// namespaces, a host with N tickets, a second door that joined before and
// reads 5 codes a second, and a third station that joins by the pairing
// code while the door reads. One line per size:
//
//   join N tickets: welcome X ms, list stored Y ms, longest stall host A ms / peer B ms, second door p99 C ms
//
// against the goals (welcome <= 1 s; the whole list stored at the joiner
// <= 3 s at 100k and <= 30 s at 1M; main-thread stalls <= 50 ms; the second
// door's read to commit p99 <= 100 ms), and below it the floor measured in
// the same run on the same bed: the door's p99 and the host's longest stall
// over as long a time with nothing joining, and the welcome of a join to a
// list of 500 tickets.
//
// Each station's longest stall is the worst lateness of a 10 ms timer on its
// main loop, from the join until the whole list is stored.
//
// Stations are machines of their own: the joiner keeps its files on a
// filesystem apart from the host's and the door's (a tmpfs), since on one
// disk its hundreds of megabytes written at the list's end hold every
// other process's fsync, and so the host's commits, for as long as they
// take to reach the disk. --one-disk puts all three on one disk, to see that.
// --log N has the door read N tickets before the join, so that the joiner
// is sent a log of a shift besides the list; a line more tells when the
// joiner held the whole log and the door's p99 and worst read until then.
//
//   bench_session_join [--sizes 10000,100000,250000,1000000] [--one-disk] [--log N]
// Run it inside the test namespace: scripts/in-netns build/bench/bench_session_join

#include "core/json.h"
#include "support/bed_session.h"
#include "support/bench_figures.h"
#include "support/percentile.h"
#include "support/session_station.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr double kWelcomeGoalMs = 1000;
constexpr double kStallGoalMs = 50;
constexpr double kDoorP99GoalMs = 100;
constexpr int kDoorRate = 5;

double listGoalMs(int tickets)
{
    // 3 s at 100k, 30 s at 1M, in proportion between.
    return tickets <= 100000 ? 3000 : 3000 + (tickets - 100000) * (27000.0 / 900000.0);
}

// The door's read to commit times of the reads it submitted from `from` on
// (monotonic µs), and how many of those were never committed.
std::pair<std::vector<double>, int> doorLatencies(StationControl &door, int64_t from, int64_t until)
{
    const Json timings = door.call(Json{{"cmd", "timings"}}, 60s);
    std::vector<double> latencies;
    int unanswered = 0;
    for (const auto &[id, submitted] : timings["submitted"].items()) {
        const int64_t at = submitted.get<int64_t>();
        if (at < from || at > until)
            continue;
        const auto applied = timings["applied"].find(id);
        if (applied == timings["applied"].end())
            ++unanswered;
        else {
            latencies.push_back(double(applied->get<int64_t>() - at) / 1000.0);
        }
    }
    return {latencies, unanswered};
}

struct Join {
    double welcomeMs = 0;
    double listMs = 0;
    double hostStallMs = 0;
    double peerStallMs = 0;
    double doorP99Ms = 0;
    int doorUnanswered = 0;
    // With a log: when the joiner held all of it, and the door over the join
    // and the log's replay both.
    double logMs = 0;
    double replayDoorP99Ms = 0;
    double replayDoorMaxMs = 0;
    // The same with nothing joining.
    double quietDoorP99Ms = 0;
    double quietHostStallMs = 0;
    bool stored = false;
};

// What the bed is made of: where the joiner's files go (a filesystem of their
// own, unless all share one) and how long a log the session holds at a join.
struct Conditions {
    bool oneDisk = false;
    int logCommits = 0;
    std::optional<QTemporaryDir> joiners;

    std::map<int, QString> placement()
    {
        if (oneDisk)
            return {};
        if (!joiners)
            joiners.emplace(QDir("/dev/shm").exists() ? "/dev/shm/bench_session_join-XXXXXX" : QString());
        return {{3, joiners->path()}};
    }
};

// One bed: host, door, joiner; the door reads through a quiet spell and the join.
std::optional<Join> measure(int tickets, Conditions &conditions, int logCommits)
{
    BedSession session(3, tickets, conditions.placement());
    if (!session.whyNot().isEmpty()) {
        std::printf("skipped: %s\n", qPrintable(session.whyNot()));
        return std::nullopt;
    }
    const auto long_ = std::chrono::seconds(300);
    const Json first = session.at(1).call(Json{{"cmd", "host"}, {"label", "Host"}}, long_)["pairing"];
    session.at(2).call(Json{{"cmd", "join"}, {"pairing", first}}, long_);
    session.at(2).call(Json{{"cmd", "list"}, {"tickets", tickets}, {"seconds", 300}}, long_);
    const Json pairing = session.freshPairing(1, first);
    // A shift's worth of commits in the log first, if asked for: a new
    // station is sent the whole log besides the list.
    if (logCommits > 0) {
        const int rate = 100;
        session.at(2).call(Json{{"cmd", "load"}, {"rate", rate}, {"seconds", (logCommits + rate - 1) / rate},
                                {"first_ticket", std::max(1, tickets - logCommits)}});
        QThread::sleep(unsigned((logCommits + rate - 1) / rate + 3));
    }
    QThread::sleep(2);

    // The door reads through a quiet spell as long as the join is given, then the join.
    const int joinSeconds = std::max(6, int(listGoalMs(tickets) / 1000) + 4);
    session.at(2).call(Json{{"cmd", "load"}, {"rate", kDoorRate}, {"seconds", 2 * joinSeconds + 10},
                            {"first_ticket", 1}});
    Join join;
    session.at(1).call(Json{{"cmd", "stall_start"}});
    const int64_t quietFrom = steadyMicros();
    QThread::sleep(unsigned(joinSeconds));
    const int64_t quietUntil = steadyMicros();
    join.quietHostStallMs = session.at(1).call(Json{{"cmd", "stall_stop"}})["worst_ms"].get<double>();

    session.at(1).call(Json{{"cmd", "stall_start"}});
    session.at(3).call(Json{{"cmd", "stall_start"}});
    session.at(2).call(Json{{"cmd", "stall_start"}});
    // The whole log the host holds as the join starts.
    const int64_t logAtJoin =
        logCommits > 0 ? session.at(1).call(Json{{"cmd", "commits"}}, 60s)["commits"].get<int64_t>() : 0;
    const int64_t joinFrom = steadyMicros();
    const Json joined = session.at(3).tryCall(Json{{"cmd", "join"}, {"pairing", pairing}}, long_);
    const int64_t welcomed = steadyMicros();
    join.welcomeMs = double(welcomed - joinFrom) / 1000.0;
    if (joined.contains("error")) {
        std::printf("join %d tickets: the join failed: %s\n", tickets, json::dump(joined).c_str());
        return join;
    }
    const Json list = session.at(3).call(Json{{"cmd", "list"}, {"tickets", tickets}, {"seconds", 300}}, long_);
    join.stored = list["tickets"].get<size_t>() == size_t(tickets);
    const int64_t storedAt = list["at_us"].get<int64_t>();
    join.listMs = double(storedAt - joinFrom) / 1000.0;
    join.hostStallMs = session.at(1).call(Json{{"cmd", "stall_stop"}})["worst_ms"].get<double>();
    join.peerStallMs = session.at(3).call(Json{{"cmd", "stall_stop"}})["worst_ms"].get<double>();

    int64_t replayedAt = storedAt;
    if (logCommits > 0) {
        const auto until = steadyMicros() + 120'000'000;
        for (Json held; steadyMicros() < until; QThread::msleep(200)) {
            held = session.at(3).call(Json{{"cmd", "commits"}}, 60s);
            if (held["commits"].get<int64_t>() >= logAtJoin) {
                replayedAt = std::max(storedAt, held["at_us"].get<int64_t>());
                break;
            }
        }
        join.logMs = double(replayedAt - joinFrom) / 1000.0;
    }

    QThread::sleep(2); // the last reads of the join are answered
    if (logCommits > 0) {
        const auto replaying = doorLatencies(session.at(2), joinFrom, replayedAt).first;
        join.replayDoorP99Ms = percentile(replaying, 0.99);
        join.replayDoorMaxMs = replaying.empty() ? 0 : *std::max_element(replaying.begin(), replaying.end());
    }
    const auto [during, unanswered] = doorLatencies(session.at(2), joinFrom, storedAt);
    join.doorP99Ms = percentile(during, 0.99);
    join.doorUnanswered = unanswered;
    join.quietDoorP99Ms = percentile(doorLatencies(session.at(2), quietFrom, quietUntil).first, 0.99);
    for (int i = 1; i <= 3; ++i)
        session.at(i).tryCall(Json{{"cmd", "quit"}}, 2s);
    return join;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--station")
        return runSessionStation(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    std::vector<int> sizes{10000, 100000, 250000, 1000000};
    Conditions conditions;
    conditions.oneDisk = args.contains("--one-disk");
    if (const auto at = args.indexOf("--log"); at >= 0 && at + 1 < args.size())
        conditions.logCommits = args[at + 1].toInt();
    if (const auto at = args.indexOf("--sizes"); at >= 0 && at + 1 < args.size()) {
        sizes.clear();
        for (const QString &size : args[at + 1].split(','))
            sizes.push_back(size.toInt());
    }

    const auto floor = measure(500, conditions, 0);
    if (!floor)
        return 0;
    std::printf("floor: a join to a list of 500 tickets: welcome %.0f ms, list stored %.0f ms; with nothing "
                "joining: second door p99 %.1f ms, host's longest stall %.1f ms (load %.1f)\n",
                floor->welcomeMs, floor->listMs, floor->quietDoorP99Ms, floor->quietHostStallMs, loadAverage());
    if (conditions.logCommits > 0)
        std::printf("the log holds %d commits of the door's before each join\n", conditions.logCommits);
    std::printf("the joiner's files: %s\n", conditions.oneDisk ? "on the host's and the door's disk"
                                                       : qPrintable("apart, in " + conditions.joiners->path()));
    bool within = true;
    for (const int tickets : sizes) {
        const auto join = measure(tickets, conditions, conditions.logCommits);
        if (!join)
            return 0;
        const double listGoal = listGoalMs(tickets);
        std::printf("join %d tickets: welcome %.0f ms, list stored %.0f ms, longest stall host %.1f ms / peer %.1f ms, "
                    "second door p99 %.1f ms (load %.1f)\n",
                    tickets, join->welcomeMs, join->listMs, join->hostStallMs, join->peerStallMs, join->doorP99Ms,
                    loadAverage());
        std::printf("  welcome %s (goal %.0f ms, floor %.0f ms); list %s (goal %.0f ms); stalls %s / %s (goal %.0f "
                    "ms, host floor %.1f ms); door p99 %s (goal %.0f ms, floor %.1f ms); %d of the door's reads "
                    "unanswered%s\n",
                    verdict(join->welcomeMs <= kWelcomeGoalMs), kWelcomeGoalMs, floor->welcomeMs,
                    verdict(join->stored && join->listMs <= listGoal), listGoal,
                    verdict(join->hostStallMs <= kStallGoalMs), verdict(join->peerStallMs <= kStallGoalMs),
                    kStallGoalMs, join->quietHostStallMs, verdict(join->doorP99Ms <= kDoorP99GoalMs),
                    kDoorP99GoalMs, join->quietDoorP99Ms, join->doorUnanswered,
                    join->stored ? "" : "; the list was never stored");
        if (conditions.logCommits > 0)
            std::printf("  the log at the joiner in %.0f ms; second door over the join and the log's replay: p99 "
                        "%.1f ms, max %.1f ms\n",
                        join->logMs, join->replayDoorP99Ms, join->replayDoorMaxMs);
        within = within && join->stored && join->doorUnanswered == 0;
    }
    return within ? 0 : 1;
}
