#include "data/backend_clock.h"

#include "support/fake_clock.h"

#include <QTest>

#include <optional>
#include <vector>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// A reply's Date, as seconds from the station's clock at its coming; none:
// a reply without one.
using Dates = std::vector<std::optional<qint64>>;

constexpr qint64 kHour = 3600;

} // namespace

Q_DECLARE_METATYPE(Dates)

class TestBackendClock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Replies of a backend whose token ends `tokenLeft` seconds after the
    // station's clock, one after another: where the offset ends up.
    void learnedOffset_data()
    {
        QTest::addColumn<Dates>("dates");
        QTest::addColumn<qint64>("tokenLeft");
        QTest::addColumn<qint64>("offset"); // seconds, to the second
        const qint64 day = 12 * kHour;
        QTest::newRow("a Date a few seconds off refines at once") << Dates{3} << day << qint64(3);
        QTest::newRow("a reply without a Date teaches nothing") << Dates{std::nullopt} << day << qint64(0);
        QTest::newRow("one stray reply moves nothing") << Dates{600} << day << qint64(0);
        QTest::newRow("two agreeing replies are not enough") << Dates{600, 600} << day << qint64(0);
        QTest::newRow("three agreeing replies move it") << Dates{600, 600, 600} << day << qint64(600);
        QTest::newRow("agreeing within the tolerance") << Dates{600, 603, 599} << day << qint64(599);
        QTest::newRow("a reply agreeing with the old offset breaks the run")
            << Dates{600, 600, 0, 600, 600} << day << qint64(0);
        // Of the second a Date names, the end nearest to the station's time.
        QTest::newRow("behind the station") << Dates{-13 * kHour, -13 * kHour, -13 * kHour} << day << -13 * kHour + 1;
        // The backend accepted the token: its time was before the token's end.
        QTest::newRow("a Date past the token's end is never learned")
            << Dates{13 * kHour, 13 * kHour, 13 * kHour, 13 * kHour} << day << qint64(0);
        QTest::newRow("a Date at the token's end") << Dates{day, day, day} << day << qint64(0);
        QTest::newRow("a Date two seconds before it") << Dates{day - 2, day - 2, day - 2} << day << day - 2;
        // A station clock past the token's end that the backend still took:
        // the station's time is refuted, and the Date that holds is taken at once.
        QTest::newRow("a fast station, by one reply") << Dates{-13 * kHour} << -kHour << -13 * kHour + 1;
        QTest::newRow("a fast station, no Date: just inside the token") << Dates{std::nullopt} << -kHour << -kHour;
        QTest::newRow("a fast station, a Date past the end: just inside the token")
            << Dates{2 * kHour} << -kHour << -kHour;
    }
    void learnedOffset()
    {
        QFETCH(Dates, dates);
        QFETCH(qint64, tokenLeft);
        QFETCH(qint64, offset);
        test::FakeClock station;
        BackendClock clock(station);
        const Timestamp validUntil = station.now().addSeconds(tokenLeft);
        for (const auto &date : dates) {
            const Timestamp at = station.now();
            clock.learn({.date = date ? std::optional(at.addSeconds(*date)) : std::nullopt,
                         .sentAt = at,
                         .receivedAt = at,
                         .tokenValidUntil = validUntil});
        }
        // To the second (just inside the token is a microsecond short of its end).
        QCOMPARE(qint64(std::chrono::round<std::chrono::seconds>(clock.offset()).count()), offset);
        QCOMPARE(clock.now(), station.now().addMicros(clock.offset().count()));
    }

    // An offset learned early gives way once the token's end, coming
    // closer, refutes it: the station's own time stands again, and honest
    // Dates keep it there.
    void anOffsetTheTokenRefutesGivesWay()
    {
        test::FakeClock station;
        BackendClock clock(station);
        const Timestamp validUntil = station.now().addSeconds(12 * kHour);
        const auto reply = [&](qint64 dateAhead) {
            const Timestamp at = station.now();
            return clock.learn(
                {.date = at.addSeconds(dateAhead), .sentAt = at, .receivedAt = at, .tokenValidUntil = validUntil});
        };
        QVERIFY(!reply(600));
        QVERIFY(!reply(600));
        QVERIFY(reply(600));
        QCOMPARE(clock.offset(), std::chrono::microseconds(600s));
        station.skip(std::chrono::hours(12) - 5min);
        QVERIFY(reply(600));
        QCOMPARE(clock.offset(), std::chrono::microseconds(0));
        QVERIFY(!reply(0));
        QCOMPARE(clock.offset(), std::chrono::microseconds(0));
    }

    // The time a reply took widens what its Date can mean: an offset within
    // it stays as it is.
    void aSlowReplyKeepsTheOffset()
    {
        test::FakeClock station;
        BackendClock clock(station);
        const Timestamp validUntil = station.now().addSeconds(12 * kHour);
        const Timestamp sent = station.now();
        station.advance(15s);
        // Written when the request came in, read 15 s later.
        QVERIFY(!clock.learn({.date = sent, .sentAt = sent, .receivedAt = station.now(), .tokenValidUntil = validUntil}));
        QCOMPARE(clock.offset(), std::chrono::microseconds(0));
    }
};

QTEST_GUILESS_MAIN(TestBackendClock)
#include "tst_backend_clock.moc"
