/*
 * Exercises how a station that lost its master settles who takes over: a roster is filtered into
 * candidates, the candidates are ranked, and the stations ranked ahead of a winner are counted.
 * The early tests feed hand-built candidates straight to the ranking; the later ones run roster
 * entries through the filter first and then elect from its result. Times are fixed values passed
 * in as arguments, so nothing waits on a clock, and the tests share no state.
 */
#include "lan/coordinator/standby_election.h"

#include "core/errors.h"

#include <QTest>

#include <algorithm>
#include <cmath>

using namespace kr;

namespace {

// Charging comes before battery here. Swapped arguments would still compile, since a double
// converts to bool: 0.9 and false would read as charging with an empty battery.
RosterCandidate candidate(std::string id, int64_t logIndex, bool charging, double battery,
                          std::string platform = "linux", bool capable = true)
{
    // The fields are filled by position, with battery ahead of charging, the reverse of the
    // parameters above.
    return RosterCandidate{std::move(id), std::move(platform), capable, logIndex, battery, charging};
}

// The defaults pass every filter of standbyCandidates, so a test spoils just the one property it
// is about. Log index 3, battery 0.5 and charging differ from the figures that candidates() gives
// its own station, which shows whose values ended up in a result.
RosterEntry rosterEntry(std::string id, Timestamp lastSeen, std::optional<std::string> fingerprint = std::string(64, 'b'))
{
    RosterEntry::Fields f;
    f.sessionUuid = "s";
    f.eventUuid = "e";
    f.deviceId = std::move(id);
    f.deviceName = "Station";
    f.platform = "ios";
    f.hostCapable = true;
    f.lastSeenAt = lastSeen;
    f.lastLogIndex = 3;
    f.batteryLevel = 0.5;
    f.isCharging = true;
    f.certificateFingerprint = std::move(fingerprint);
    return RosterEntry(f);
}

} // namespace

class TestStandbyElection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row keeps the stronger rules equal so that the next one decides: log index, then
    // charging, battery, desktop platform and device id. The last three rows set a strong rule
    // against the weaker ones.
    void ranking_data()
    {
        QTest::addColumn<std::vector<RosterCandidate>>("candidates");
        QTest::addColumn<QString>("elected");
        QTest::newRow("charging beats battery")
            << std::vector{candidate("A", 10, false, 0.9), candidate("B", 10, true, 0.2)} << "B";
        QTest::newRow("battery when neither charges")
            << std::vector{candidate("B", 10, false, 0.2), candidate("A", 10, false, 0.9)} << "A";
        QTest::newRow("desktop over phone")
            << std::vector{candidate("A", 10, false, 0.5, "ios"), candidate("B", 10, false, 0.5, "macos")} << "B";
        // Neither "android" nor "Linux" counts as a desktop, so the smaller id decides. If case
        // were ignored, B would win as a desktop.
        QTest::newRow("platform names are exact")
            << std::vector{candidate("A", 1, false, 1, "android"), candidate("B", 1, false, 1, "Linux")} << "A";
        // Ids compare by character code, where 'B' (66) sorts before 'a' (97). Ignoring case would
        // elect "a-3" instead.
        QTest::newRow("smaller device id last")
            << std::vector{candidate("b-2", 10, false, 0.5), candidate("B-1", 10, false, 0.5),
                           candidate("a-3", 10, false, 0.5)}
            << "B-1";
        QTest::newRow("most commits wins everything")
            << std::vector{candidate("A", 10, true, 1.0, "macos"), candidate("Z", 11, false, 0.01, "other")} << "Z";
        QTest::newRow("only host-capable count")
            << std::vector{candidate("A", 99, true, 1.0, "macos", false), candidate("Y", 1, false, 0.1)} << "Y";
        // NaN compares false with every number, so a plain battery comparison could make the
        // outcome depend on input order. C must win on its log index of 6 in both orders.
        QTest::newRow("a battery that is no number only loses the battery rule")
            << std::vector{candidate("A", 5, false, std::nan("")), candidate("B", 5, false, 0.3),
                           candidate("C", 6, false, std::nan(""))}
            << "C";
    }
    void ranking()
    {
        QFETCH(std::vector<RosterCandidate>, candidates);
        QFETCH(QString, elected);
        QCOMPARE(QString::fromStdString(StandbyElection::elect(candidates)), elected);
        // Every station sees the candidates in its own order; the result is the same.
        std::reverse(candidates.begin(), candidates.end());
        QCOMPARE(QString::fromStdString(StandbyElection::elect(candidates)), elected);
    }

    // How many terms a winner takes past the next one: a term for each
    // station that ranks before it and so may take the next term itself.
    void passedOver_data()
    {
        QTest::addColumn<QString>("elected");
        QTest::addColumn<int>("passedOver");
        QTest::newRow("the first") << "A" << 0;
        QTest::newRow("the second") << "B" << 1;
        // A (log 10) and B (9) rank before D (7). C has the highest index, 99, but cannot host;
        // counting it would give 3.
        QTest::newRow("past one that cannot host") << "D" << 2;
        QTest::newRow("not a candidate") << "X" << 0;
    }
    void passedOver()
    {
        QFETCH(QString, elected);
        QFETCH(int, passedOver);
        // Listed out of rank order, so a count taken from list positions would be wrong.
        const std::vector everyone{candidate("D", 7, false, 1.0), candidate("C", 99, true, 1.0, "macos", false),
                                   candidate("B", 9, false, 1.0), candidate("A", 10, false, 0.1)};
        QCOMPARE(StandbyElection::passedOver(everyone, elected.toStdString()), int64_t(passedOver));
    }

    void noneCanHost()
    {
        try {
            StandbyElection::elect({candidate("A", 1, true, 1, "macos", false)});
            QFAIL("elected a station that cannot host");
        } catch (const StateError &error) {
            QCOMPARE(std::string(error.what()), std::string(noStandbyHostText));
        }
        // An empty list must throw as well, rather than return an empty id.
        QVERIFY_THROWS_EXCEPTION(StateError, StandbyElection::elect({}));
    }

    void candidates()
    {
        const Timestamp now = Timestamp::local(2026, 3, 14, 18, 0, 0);
        const RosterCandidate self = candidate("self", 7, false, 1.0);
        // A cool-down ending exactly at now is over: "cooled" is a candidate again, while
        // "cooling" has 3 s left.
        std::map<std::string, Timestamp> coolDown{{"cooling", now.addSeconds(3)}, {"cooled", now}};
        // The age limit includes its edge: 8 s still counts, 9 s does not. A missing fingerprint
        // and one in uppercase both exclude a station, and "self" must not appear twice although
        // the roster lists it too.
        const std::vector<RosterEntry> roster{
            rosterEntry("self", now),
            rosterEntry("old", now.addSeconds(-9)),
            rosterEntry("edge", now.addSeconds(-8)),
            rosterEntry("unpinned", now, std::nullopt),
            rosterEntry("bad-pin", now, std::string(64, 'B')),
            rosterEntry("master", now),
            rosterEntry("cooling", now),
            rosterEntry("cooled", now),
            rosterEntry("fresh", now.addSeconds(-1)),
        };
        const auto result = standbyCandidates(self, roster, std::string("master"), coolDown, now);
        QStringList ids;
        for (const auto &c : result)
            ids << QString::fromStdString(c.deviceId);
        QCOMPARE(ids, (QStringList{"self", "edge", "cooled", "fresh"}));
        // Candidates keep the roster's order, so the last one is "fresh".
        const RosterCandidate fresh = result.back();
        QCOMPARE(fresh.platform, std::string("ios"));
        QCOMPARE(fresh.lastLogIndex, int64_t(3));
        QCOMPARE(fresh.batteryLevel, 0.5);
        QVERIFY(fresh.isCharging && fresh.hostCapable);

        // Unknown battery and charging read as full and not charging.
        RosterEntry::Fields bare = rosterEntry("bare", now).fields();
        bare.batteryLevel.reset();
        bare.isCharging.reset();
        const auto withBare = standbyCandidates(self, {RosterEntry(bare)}, std::nullopt, {}, now);
        QCOMPARE(withBare.size(), size_t(2));
        QCOMPARE(withBare[1].batteryLevel, 1.0);
        QVERIFY(!withBare[1].isCharging);

        // With nobody fresh this station is the only candidate and elects itself.
        const auto alone = standbyCandidates(self, {rosterEntry("old", now.addSeconds(-20))}, std::nullopt, {}, now);
        QCOMPARE(StandbyElection::elect(alone), std::string("self"));
    }

    // The loss of a master shows 8 s after its last heartbeat at the earliest.
    // Every station that heard that heartbeat judges its roster as of then and
    // ranks on its figures, so all of them elect the same station.
    void everyStationRanksTheLastHeartbeatAlike()
    {
        const Timestamp heard = Timestamp::local(2026, 3, 14, 18, 0, 0);
        const Timestamp now = heard.addSeconds(9);
        // Ages count back from the heartbeat, not from now. Platform, charging and battery are
        // made equal, leaving log index and id to decide.
        const auto entry = [&](std::string id, int secondsBefore, int64_t logIndex) {
            RosterEntry::Fields f = rosterEntry(std::move(id), heard.addSeconds(-secondsBefore)).fields();
            f.platform = "linux";
            f.isCharging = false;
            f.batteryLevel = 1.0;
            f.lastLogIndex = logIndex;
            return RosterEntry(f);
        };
        // dev-a is the lost master, and dev-d was already 9 s old at the heartbeat, so dev-b and
        // dev-c remain. Both were seen 10 s before now, too old if judged then.
        const std::vector<RosterEntry> roster{entry("dev-a", 0, 10), entry("dev-b", 1, 10), entry("dev-c", 1, 10),
                                              entry("dev-d", 9, 10)};
        // Both stations got one more commit after the heartbeat; each holds 11.
        const RosterCandidate b = candidate("dev-b", 11, false, 1.0);
        const RosterCandidate c = candidate("dev-c", 11, false, 1.0);
        const auto atB = standbyCandidates(b, roster, std::string("dev-a"), {}, now, heard);
        const auto atC = standbyCandidates(c, roster, std::string("dev-a"), {}, now, heard);
        QCOMPARE(atB.size(), size_t(2));
        QCOMPARE(atC.size(), size_t(2));
        // C is ranked at the heartbeat's 10, not its own 11. With 11 against dev-b's 10 it would
        // elect itself while B did the same; at 10 each, the smaller id settles it for both.
        QCOMPARE(atC.front().lastLogIndex, int64_t(10));
        QCOMPARE(StandbyElection::elect(atB), std::string("dev-b"));
        QCOMPARE(StandbyElection::elect(atC), std::string("dev-b"));

        // Judged at the election's own time nobody else is fresh: each would
        // be its own only candidate and take over.
        QCOMPARE(StandbyElection::elect(standbyCandidates(c, roster, std::string("dev-a"), {}, now)),
                 std::string("dev-c"));
        // The cool-down still counts from now.
        const std::map<std::string, Timestamp> coolDown{{"dev-b", now.addSeconds(5)}};
        // dev-b is fresh as of the heartbeat and would win on its id, but its cool-down runs 5 s
        // past now.
        QCOMPARE(StandbyElection::elect(standbyCandidates(c, roster, std::string("dev-a"), coolDown, now, heard)),
                 std::string("dev-c"));
    }
};

// Runs without a GUI application. The moc include below is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestStandbyElection)
#include "tst_standby_election.moc"
