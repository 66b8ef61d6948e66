// The station bed watches its processes: one that dies from a signal, ends
// with another code than 0 or prints a sanitizer report fails the running
// test when the bed ends, and a command to a station that died tells how it
// ended and what it last wrote to stderr.

#include "core/errors.h"
#include "support/session_station.h"
#include "support/station_bed.h"

#include <QTest>

#include <memory>

using namespace kr;
using kr::test::BedProcess;
using kr::test::StationBed;
using kr::test::StationControl;

class TestStationBed : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each script runs in sh, where $$ is the shell's own process id, so kill strikes the very
    // process the bed watches.
    void theEndOfEachProcessCounts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("endedOnPurpose");
        QTest::addColumn<QString>("fault");
        QTest::newRow("dies from a signal") << "echo 'last words' >&2; kill -SEGV $$" << false
                                            << "died from a signal; its last lines on stderr:\nlast words";
        QTest::newRow("exits with 1") << "echo 'cannot go on' >&2; exit 1" << false
                                      << "exited with code 1; its last lines on stderr:\ncannot go on";
        // Exit code 0 alone would pass; the sanitizer's text on stderr makes it a fault.
        QTest::newRow("sanitizer report, exits with 0")
            << "echo 'store.cpp:7:3: runtime error: member access within null pointer' >&2; exit 0" << false
            << "exited with code 0 after a sanitizer report";
        QTest::newRow("killed by the test") << "kill -KILL $$" << true << "";
        QTest::newRow("exits with 0") << "echo 'fine' >&2; exit 0" << false << "";
    }
    void theEndOfEachProcessCounts()
    {
        QFETCH(QString, script);
        QFETCH(bool, endedOnPurpose);
        QFETCH(QString, fault);
        // Held by pointer so that the test can end the bed itself, after the expected failure has
        // been announced.
        auto bed = std::make_unique<StationBed>(1);
        if (!bed->whyNot().isEmpty())
            QSKIP(qPrintable(bed->whyNot()));
        BedProcess *process = bed->start(1, "sh", {"-c", script});
        if (endedOnPurpose)
            process->expectEnd();
        // The exit code and the last stderr lines are settled once the process has finished, so
        // fault() is read after this.
        QVERIFY(process->waitForFinished(10000));
        // contains() is true for an empty string, so without this check a row that expects no
        // fault would pass with one.
        QCOMPARE(process->fault().isEmpty(), fault.isEmpty());
        QVERIFY2(process->fault().contains(fault), qPrintable(process->fault()));
        // Must come before the reset, which raises the failure. QTest also fails a test whose
        // expected failure is followed by no check, so a bed that stays silent is noticed.
        if (!fault.isEmpty())
            QEXPECT_FAIL("", "the bed's end fails the test", Continue);
        bed.reset();
    }

    void aStationThatEndsOnItsStdinEndsWell()
    {
        auto bed = std::make_unique<StationBed>(1);
        if (!bed->whyNot().isEmpty())
            QSKIP(qPrintable(bed->whyNot()));
        // cat exits with 0 when its stdin closes. No end is announced and no failure expected, so
        // a fault at the reset fails the test.
        BedProcess *process = bed->start(1, "cat", {});
        QVERIFY(process->waitForStarted(10000));
        bed.reset();
    }

    void aCommandToADeadStationTellsHowItEnded()
    {
        StationBed bed(1);
        if (!bed.whyNot().isEmpty())
            QSKIP(qPrintable(bed.whyNot()));
        // read holds the shell until the command arrives, so the station is alive when it is
        // addressed and dies before answering.
        BedProcess *process = bed.start(1, "sh", {"-c", "read line; echo 'Assertion failed' >&2; kill -ABRT $$"});
        QVERIFY(process->waitForStarted(10000));
        StationControl station(process);
        // Stays empty if call() does not throw, and the startsWith check below then fails.
        QString why;
        try {
            station.call(Json{{"cmd", "state"}}, std::chrono::seconds(10));
        } catch (const StateError &error) {
            why = QString::fromUtf8(error.what());
        }
        QVERIFY2(why.startsWith(R"(The station did not answer {"cmd":"state","id":1} (it died from a signal))"),
                 qPrintable(why));
        QVERIFY2(why.endsWith("its last lines on stderr:\nAssertion failed"), qPrintable(why));
        // The abort was intended; unannounced, it would fail this test when the bed is destroyed.
        process->expectEnd();
    }
};

QTEST_GUILESS_MAIN(TestStationBed)
#include "tst_station_bed.moc"
