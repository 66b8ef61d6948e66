/*
 * Checks how kr::Timestamp writes, reads, compares and converts times, and that the system clock
 * hands out times with the right flag. A time here is a count of microseconds since 1970 plus a
 * UTC flag, and most checks look at both. Qt Test runs each function ending in _data just before
 * the test of the same name, which then runs once per row. initTestCase sets the time zone for the
 * whole process first, so the rows with local times rely on it. The writer is held against literal
 * text and the reader against times built from fields, so a fault in one does not hide a fault in
 * the other.
 */
#include "core/clock.h"
#include "core/errors.h"
#include "core/timestamp.h"

#include <QTest>

#include <ctime>
#include <limits>

using kr::Timestamp;

// Data columns and QFETCH carry their values in a QVariant, which needs Timestamp as a metatype.
// The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(kr::Timestamp)

namespace {

// With both sides a QString, results compare directly with the table columns and a failed QCOMPARE
// prints the two texts.
QString str(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace

class TimestampTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before the data functions too, so the local times in their rows are already built in
    // this zone. A failure here makes Qt Test skip the tests that follow.
    void initTestCase()
    {
        // The DST cases below are written for this zone.
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library read TZ again; without it, conversions may go on using the zone it
        // had before.
        tzset();
        // 10:00Z in July is 12:00 in Berlin at +02:00. If the zone or its summer time rule did not
        // take effect, this shows it before the many local rows fail.
        QCOMPARE(Timestamp::utc(2026, 7, 1, 10).toLocal().toIso8601(), "2026-07-01T12:00:00.000");
    }

    void writer_data()
    {
        // The fraction has three digits when the microseconds are a multiple of 1000 and six
        // otherwise. Only a time with the UTC flag ends in Z.
        QTest::addColumn<Timestamp>("time");
        QTest::addColumn<QString>("text");

        QTest::newRow("utc, whole second") << Timestamp::utc(2026, 3, 14, 18) << "2026-03-14T18:00:00.000Z";
        QTest::newRow("utc, millis only") << Timestamp::utc(2026, 3, 14, 18, 5, 9, 123000)
                                          << "2026-03-14T18:05:09.123Z";
        QTest::newRow("utc, micros") << Timestamp::utc(2026, 3, 14, 18, 5, 9, 123456)
                                     << "2026-03-14T18:05:09.123456Z";
        // Leading zeros of the fraction must be kept: 1 is written as .000001, not as .1.
        QTest::newRow("utc, one micro") << Timestamp::utc(2026, 3, 14, 18, 5, 9, 1) << "2026-03-14T18:05:09.000001Z";
        QTest::newRow("local, whole second") << Timestamp::local(2026, 3, 14, 18) << "2026-03-14T18:00:00.000";
        // 7000 microseconds are 7 whole milliseconds, padded to .007.
        QTest::newRow("local, millis only") << Timestamp::local(2026, 3, 14, 8, 5, 9, 7000)
                                            << "2026-03-14T08:05:09.007";
        // The last microsecond of the year must not round up into the next one.
        QTest::newRow("local, micros") << Timestamp::local(2026, 12, 31, 23, 59, 59, 999999)
                                       << "2026-12-31T23:59:59.999999";
        // Berlin is at +01:00 in January, so 23:30Z falls on the next calendar day.
        QTest::newRow("utc instant shown local") << Timestamp::utc(2026, 1, 10, 23, 30).toLocal()
                                                 << "2026-01-11T00:30:00.000";
        // 01:15 at +02:00 is 23:15Z the day before, here in the previous month.
        QTest::newRow("local instant shown utc") << Timestamp::local(2026, 7, 1, 1, 15).toUtc()
                                                 << "2026-06-30T23:15:00.000Z";
        QTest::newRow("epoch utc") << Timestamp::fromMicrosSinceEpoch(0, true) << "1970-01-01T00:00:00.000Z";
        // Without the second argument the time is local, and Berlin was at +01:00 at the epoch.
        QTest::newRow("epoch local") << Timestamp::fromMicrosSinceEpoch(0) << "1970-01-01T01:00:00.000";
        // Negative counts must be split by rounding down: -1 is second -1 plus 999999
        // microseconds. Plain integer division would give second 0 and a negative fraction.
        QTest::newRow("one micro before epoch") << Timestamp::fromMicrosSinceEpoch(-1, true)
                                                << "1969-12-31T23:59:59.999999Z";
        QTest::newRow("one milli before epoch") << Timestamp::fromMillisSinceEpoch(-1, true)
                                                << "1969-12-31T23:59:59.999Z";
        // -1500000 splits into -2 seconds plus 500000 microseconds, hence 58.500.
        QTest::newRow("1.5 s before epoch") << Timestamp::fromMicrosSinceEpoch(-1500000, true)
                                            << "1969-12-31T23:59:58.500Z";
        QTest::newRow("pre-1970 local") << Timestamp::local(1955, 6, 1, 12, 0, 0, 250)
                                        << "1955-06-01T12:00:00.000250";
        QTest::newRow("year 1") << Timestamp::utc(1, 1, 1) << "0001-01-01T00:00:00.000Z";
        // A year past four digits takes a sign and six digits, the form the reader accepts for it.
        QTest::newRow("beyond year 9999") << Timestamp::utc(10000, 1, 1) << "+010000-01-01T00:00:00.000Z";
    }
    void writer()
    {
        QFETCH(Timestamp, time);
        QFETCH(QString, text);
        QCOMPARE(str(time.toIso8601()), text);
    }

    void reader_data()
    {
        // The reader takes more forms than the writer makes. Text with Z or an offset gives a UTC
        // time, text without either a local one.
        QTest::addColumn<QString>("text");
        QTest::addColumn<Timestamp>("expected");

        QTest::newRow("utc with millis") << "2026-03-14T18:00:00.000Z" << Timestamp::utc(2026, 3, 14, 18);
        QTest::newRow("utc with micros") << "2026-03-14T18:00:00.123456Z"
                                         << Timestamp::utc(2026, 3, 14, 18, 0, 0, 123456);
        QTest::newRow("lower-case z") << "2026-03-14t18:00:00z" << Timestamp::utc(2026, 3, 14, 18);
        QTest::newRow("local with micros") << "2026-03-14T18:00:00.000001"
                                           << Timestamp::local(2026, 3, 14, 18, 0, 0, 1);
        QTest::newRow("local, no fraction") << "2026-03-14T18:00:00" << Timestamp::local(2026, 3, 14, 18);
        QTest::newRow("local, no seconds") << "2026-03-14T18:07" << Timestamp::local(2026, 3, 14, 18, 7);
        QTest::newRow("date only is local midnight") << "2026-03-14" << Timestamp::local(2026, 3, 14);
        // A single fraction digit counts by its place: .5 is 500000 microseconds, not 5.
        QTest::newRow("blank as separator") << "2026-03-14 18:00:00.5Z" << Timestamp::utc(2026, 3, 14, 18, 0, 0, 500000);
        QTest::newRow("comma fraction") << "2026-03-14T18:00:00,25" << Timestamp::local(2026, 3, 14, 18, 0, 0, 250000);
        QTest::newRow("basic format") << "20260314T180000Z" << Timestamp::utc(2026, 3, 14, 18);
        // The seventh digit is cut off, not rounded, so the result ends in 456 and not in 457.
        QTest::newRow("seven fraction digits") << "2026-03-14T18:00:00.1234567Z"
                                               << Timestamp::utc(2026, 3, 14, 18, 0, 0, 123456);
        // Rounding here would carry through the seconds and give 18:01:00.
        QTest::newRow("nine nines do not carry") << "2026-03-14T18:00:59.999999999Z"
                                                 << Timestamp::utc(2026, 3, 14, 18, 0, 59, 999999);
        // Digits after the sixth are read over, however many there are; here 24 follow the point.
        QTest::newRow("long fraction") << "2026-03-14T18:00:00.000001000000000000000000Z"
                                       << Timestamp::utc(2026, 3, 14, 18, 0, 0, 1);
        // The offset is taken away from the wall time: 19:30 less 1:30 is 18:00Z. The offset
        // itself is not kept.
        QTest::newRow("offset +01:30") << "2026-03-14T19:30:00.000+01:30" << Timestamp::utc(2026, 3, 14, 18);
        QTest::newRow("offset -01:00") << "2026-03-14T17:00:00.000-01:00" << Timestamp::utc(2026, 3, 14, 18);
        QTest::newRow("offset +0200") << "2026-03-14T20:00:00+0200" << Timestamp::utc(2026, 3, 14, 18);
        QTest::newRow("offset +05") << "2026-03-14T23:00:00+05" << Timestamp::utc(2026, 3, 14, 18);
        QTest::newRow("offset +00:00") << "2026-03-14T18:00:00.000+00:00" << Timestamp::utc(2026, 3, 14, 18);
        // 00:30 less 6:30 is 18:00 on the day before, and the single microsecond must survive the
        // shift.
        QTest::newRow("offset crosses the day") << "2026-03-15T00:30:00.000001+06:30"
                                                << Timestamp::utc(2026, 3, 14, 18, 0, 0, 1);
        // A negative offset is added: 22:00 plus three hours is 01:00 on New Year's Day.
        QTest::newRow("offset crosses the year") << "2025-12-31T22:00:00-03:00" << Timestamp::utc(2026, 1, 1, 1);
        QTest::newRow("24:00 is the next day") << "2026-03-28T24:00:00" << Timestamp::local(2026, 3, 29);
        QTest::newRow("before epoch") << "1969-12-31T23:59:59.999999Z" << Timestamp::fromMicrosSinceEpoch(-1, true);
        QTest::newRow("pre-1970 local") << "1955-06-01T12:00:00.000250" << Timestamp::local(1955, 6, 1, 12, 0, 0, 250);
        QTest::newRow("leap day") << "2024-02-29T12:00:00.000Z" << Timestamp::utc(2024, 2, 29, 12);
        QTest::newRow("extended year") << "+010000-01-01T00:00:00.000Z" << Timestamp::utc(10000, 1, 1);
        // The fraction 775807 is the tail of the largest 64-bit count, so a step that overflows on
        // the way there would show.
        QTest::newRow("latest time held") << "+294247-01-10T04:00:54.775807Z"
                                          << Timestamp::fromMicrosSinceEpoch(std::numeric_limits<int64_t>::max(), true);
        // Years before 1 are counted as the writer counts them, without a year 0.
        QTest::newRow("earliest time held") << "-290309-12-21T19:59:05.224192Z"
                                            << Timestamp::fromMicrosSinceEpoch(std::numeric_limits<int64_t>::min(), true);
    }
    void reader()
    {
        QFETCH(QString, text);
        QFETCH(Timestamp, expected);
        const Timestamp parsed = Timestamp::parse(text.toStdString());
        // The text goes first because it is the easiest to read in a failure. It cannot tell the
        // two instants of the repeated autumn hour apart, so the count is compared as well.
        QCOMPARE(str(parsed.toIso8601()), str(expected.toIso8601()));
        QCOMPARE(parsed.microsSinceEpoch(), expected.microsSinceEpoch());
        QCOMPARE(parsed.isUtc(), expected.isUtc());
    }

    void badText_data()
    {
        QTest::addColumn<QString>("text");
        // The texts cover dates cut short or mixing two formats, fields out of range, unfinished
        // times and offsets, and stray characters at either end. Of the last five, two miss the
        // range by one microsecond, and the final one is the latest time held with an offset that
        // moves it a minute further, so the range must hold after the offset is applied.
        for (const char *text : {"", "2026", "2026-03", "2026-3-14", "2026/03/14", "2026-0314", "hello",
                                 "2026-13-01", "2026-00-10", "2026-02-30", "2025-02-29", "2026-04-31",
                                 "2026-03-14T", "2026-03-14T1", "2026-03-14T25:00:00", "2026-03-14T18:60:00",
                                 "2026-03-14T18:00:60", "2026-03-14T18:0", "2026-03-14T18:00:00.",
                                 "2026-03-14T18:00:00.000Q", "2026-03-14T18:00:00.000ZZ", "2026-03-14T18:00:00.000Z ",
                                 " 2026-03-14", "2026-03-14X18:00", "2026-03-14T18:00:00+1", "2026-03-14T18:00:00+01:0",
                                 "2026-03-14T18:00:00.1a", "+2026-03-14", "2026-03-14T18:00:00.000+",
                                 // Beyond what 64 bits of microseconds hold.
                                 "-999999-01-01T00:00:00Z", "+999999-12-31T23:59:59", "+294247-01-10T04:00:54.775808Z",
                                 "-290309-12-21T19:59:05.224191Z", "+294247-01-10T04:00:54.775807-00:01"})
            QTest::newRow(*text ? text : "empty") << QString::fromLatin1(text);
    }
    void badText()
    {
        QFETCH(QString, text);
        QVERIFY(!Timestamp::tryParse(text.toStdString()));
        // Only FormatError is caught; any other exception would leave the function and fail the
        // row.
        try {
            Timestamp::parse(text.toStdString());
            QFAIL("parsed");
        } catch (const kr::FormatError &error) {
            QCOMPARE(error.typeName(), "FormatError");
        }
    }

    // Every text the writer makes reads back to the same instant and flag, and
    // writes again as the same text.
    void roundTrip_data()
    {
        // No row lies in the repeated autumn hour, since its text does not say which of the two
        // instants was meant.
        QTest::addColumn<Timestamp>("time");
        QTest::newRow("utc") << Timestamp::utc(2026, 3, 14, 18, 1, 2, 3000);
        QTest::newRow("utc micros") << Timestamp::utc(2026, 3, 14, 18, 1, 2, 3004);
        QTest::newRow("local") << Timestamp::local(2026, 3, 14, 18, 1, 2, 3000);
        QTest::newRow("local micros") << Timestamp::local(2026, 3, 14, 18, 1, 2, 999999);
        QTest::newRow("local summer") << Timestamp::local(2026, 7, 20, 9, 30);
        QTest::newRow("local on spring-forward day") << Timestamp::local(2026, 3, 29, 10, 15, 0, 500);
        // 01:00Z is the first instant of summer time, written as 03:00; the next row is one
        // microsecond earlier and is written as 01:59:59.999999.
        QTest::newRow("local just after spring-forward") << Timestamp::utc(2026, 3, 29, 1).toLocal();
        QTest::newRow("local just before spring-forward") << Timestamp::utc(2026, 3, 29, 0, 59, 59, 999999).toLocal();
        QTest::newRow("local on fall-back day") << Timestamp::local(2026, 10, 25, 18, 45, 0, 120000);
        QTest::newRow("local after fall-back") << Timestamp::utc(2026, 10, 25, 2, 0, 0, 1).toLocal();
        // One day and one microsecond before the epoch, which is 1969-12-30T23:59:59.999999Z.
        QTest::newRow("utc before epoch") << Timestamp::fromMicrosSinceEpoch(-86400000001, true);
        QTest::newRow("local before epoch") << Timestamp::fromMicrosSinceEpoch(-86400000001);
        QTest::newRow("local 1950") << Timestamp::local(1950, 8, 1, 3, 4, 5, 6);
        QTest::newRow("now") << Timestamp::fromMicrosSinceEpoch(1773511200123456);
        QTest::newRow("latest") << Timestamp::fromMicrosSinceEpoch(std::numeric_limits<int64_t>::max(), true);
        QTest::newRow("earliest") << Timestamp::fromMicrosSinceEpoch(std::numeric_limits<int64_t>::min(), true);
    }
    void roundTrip()
    {
        QFETCH(Timestamp, time);
        const std::string text = time.toIso8601();
        const Timestamp back = Timestamp::parse(text);
        QCOMPARE(str(back.toIso8601()), str(text));
        QCOMPARE(back.microsSinceEpoch(), time.microsSinceEpoch());
        // Equality covers the flag as well as the instant.
        QVERIFY(back == time);
        QCOMPARE(text.back() == 'Z', time.isUtc());
    }

    // Europe/Berlin: 2026-03-29 02:00 CET becomes 03:00 CEST (01:00Z); 2026-10-25
    // 03:00 CEST becomes 02:00 CET (01:00Z).
    void berlinDaylightSaving()
    {
        const Timestamp before = Timestamp::local(2026, 3, 29, 1, 59, 59, 999999);
        const Timestamp after = Timestamp::local(2026, 3, 29, 3, 0, 0);
        // The wall clocks read an hour apart, yet only one microsecond passes between them.
        QCOMPARE(before.microsUntil(after), 1);
        QCOMPARE(after.microsSinceEpoch(), Timestamp::utc(2026, 3, 29, 1).microsSinceEpoch());
        QCOMPARE(str(Timestamp::utc(2026, 3, 29, 1).toLocal().toIso8601()), "2026-03-29T03:00:00.000");

        // Wall-clock fields later on the same day are summer time.
        QCOMPARE(Timestamp::local(2026, 3, 29, 12).microsSinceEpoch(),
                 Timestamp::utc(2026, 3, 29, 10).microsSinceEpoch());
        // The offset must be the one in force at noon, +02:00, and not the +01:00 with which the
        // day began.
        QCOMPARE(Timestamp::parse("2026-03-29T12:00:00.000").microsSinceEpoch(),
                 Timestamp::utc(2026, 3, 29, 10).microsSinceEpoch());
        QCOMPARE(Timestamp::parse("2026-03-29T23:59:59.999999").microsSinceEpoch(),
                 Timestamp::utc(2026, 3, 29, 21, 59, 59, 999999).microsSinceEpoch());
        // And back to winter time in autumn.
        QCOMPARE(Timestamp::parse("2026-10-25T12:00:00.000").microsSinceEpoch(),
                 Timestamp::utc(2026, 10, 25, 11).microsSinceEpoch());
        // Hour 24 of the 24th is midnight of the 25th, still at +02:00, so 22:00Z.
        QCOMPARE(Timestamp::local(2026, 10, 24, 24).microsSinceEpoch(),
                 Timestamp::utc(2026, 10, 24, 22).microsSinceEpoch());

        // The repeated hour in autumn: both instants write the same wall text,
        // which reads back as one of them.
        const Timestamp first = Timestamp::utc(2026, 10, 25, 0, 30).toLocal();
        // 00:30Z at +02:00 and 01:30Z at +01:00 both read 02:30.
        const Timestamp second = Timestamp::utc(2026, 10, 25, 1, 30).toLocal();
        QCOMPARE(str(first.toIso8601()), "2026-10-25T02:30:00.000");
        QCOMPARE(str(second.toIso8601()), "2026-10-25T02:30:00.000");
        const Timestamp read = Timestamp::parse("2026-10-25T02:30:00.000");
        QVERIFY(read.isAtSameMomentAs(first) || read.isAtSameMomentAs(second));

        // A wall time in the skipped hour reads with the winter offset, which
        // lands as far after the jump as it names after 02:00.
        const Timestamp skipped = Timestamp::parse("2026-03-29T02:30:00.000");
        QVERIFY(!skipped.isUtc());
        // 02:30 less the winter offset of one hour is 01:30Z, which is past the jump and so is
        // written as 03:30.
        QCOMPARE(skipped.microsSinceEpoch(), Timestamp::utc(2026, 3, 29, 1, 30).microsSinceEpoch());
        QCOMPARE(str(skipped.toIso8601()), "2026-03-29T03:30:00.000");
        QCOMPARE(Timestamp::local(2026, 3, 29, 2).microsSinceEpoch(), after.microsSinceEpoch());
    }

    // The station's clock gives local times; only an explicit conversion gives UTC.
    void systemClock()
    {
        const kr::Clock &clock = kr::Clock::system();
        const Timestamp now = clock.now();
        QVERIFY(!now.isUtc());
        QVERIFY(now.toIso8601().back() != 'Z');
        // The minute of slack allows for the time that passes between the two readings.
        QVERIFY(std::llabs(now.millisSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) < 60000);
        QCOMPARE(clock.nowUtc().toIso8601().back(), 'Z');
        const auto first = clock.monotonic();
        // Two readings in a row may be equal, so the test asks only that the clock does not go
        // back.
        QVERIFY(clock.monotonic() >= first);
    }

    void instantsAndFlags()
    {
        const Timestamp utc = Timestamp::utc(2026, 3, 14, 17);
        const Timestamp local = Timestamp::local(2026, 3, 14, 18);
        QVERIFY(utc.isAtSameMomentAs(local));
        // The same moment under different flags is not equal, so code that means the instant has
        // to use isAtSameMomentAs.
        QVERIFY(!(utc == local));
        QVERIFY(utc == local.toUtc());
        QVERIFY(local.isBefore(local.addMicros(1)));
        QVERIFY(local.addMillis(-1).isBefore(utc));
        QCOMPARE(local.addSeconds(90).microsSinceEpoch() - local.microsSinceEpoch(), 90000000);
        QCOMPARE(local.addSeconds(1).isUtc(), false);

        // Millisecond views round toward the past, also before 1970.
        QCOMPARE(Timestamp::fromMicrosSinceEpoch(-1).millisSinceEpoch(), -1);
        QCOMPARE(Timestamp::fromMicrosSinceEpoch(-1000).millisSinceEpoch(), -1);
        // -1001 rounds down to -2 while -1000 is exactly -1; cutting toward zero would give -1 for
        // both.
        QCOMPARE(Timestamp::fromMicrosSinceEpoch(-1001).millisSinceEpoch(), -2);
        QCOMPARE(Timestamp::fromMicrosSinceEpoch(1999).millisSinceEpoch(), 1);

        // QDateTime holds whole milliseconds, so the 999 microseconds are dropped and do not round
        // up to 124; the way back gives 123000.
        const QDateTime qt = Timestamp::utc(2026, 3, 14, 18, 0, 0, 123999).toQDateTime();
        QCOMPARE(qt.timeSpec(), Qt::UTC);
        QCOMPARE(qt.time().msec(), 123);
        QCOMPARE(Timestamp::fromQDateTime(qt), Timestamp::utc(2026, 3, 14, 18, 0, 0, 123000));
        // The flag travels as the time spec, so a local time comes back as local.
        const QDateTime localQt = local.toQDateTime();
        QCOMPARE(localQt.timeSpec(), Qt::LocalTime);
        QCOMPARE(localQt.time().hour(), 18);
        QCOMPARE(Timestamp::fromQDateTime(localQt), local);
    }
};

// Runs without a GUI. The moc file has to be included below because the class with Q_OBJECT is
// defined in this source file.
QTEST_GUILESS_MAIN(TimestampTest)
#include "tst_timestamp.moc"
