// The scanner page's status bar over a real scan engine: its figures before
// and after the first attendance refresh, the highlighted attention chip, a
// stale ticket list, and the details sheet that opens once and closes itself
// when the page hands the bar another engine.

#include "screens/scanner/scanner_session_status_bar.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/scan_station.h"

#include <QtTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

QStringList texts(const QVariantList &lines, const QString &key)
{
    QStringList out;
    for (const QVariant &line : lines)
        out << line.toMap().value(key).toString();
    return out;
}

QString valueOf(const QVariantList &lines, const QString &label)
{
    for (const QVariant &line : lines) {
        if (line.toMap().value("label").toString() == label)
            return line.toMap().value("value").toString();
    }
    return "<none>";
}

} // namespace

class TestScannerStatusBar : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void figuresBeforeAndAfterTheFirstRefresh()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController();
        ScannerSessionStatusBar bar(controller.get(), nullptr, {}, station.clock());
        QCOMPARE(texts(bar.metrics(), "label"),
                 (QStringList{"In manifest", "Checked in", "Remaining", "Server confirmed"}));
        QCOMPARE(texts(bar.metrics(), "value"), (QStringList{"0", "0", "0", "—"}));
        QCOMPARE(bar.serverAttendance(), QStringLiteral("Server attendance not reported yet"));

        await(controller->refreshAttendanceSummary(true));
        await(controller->submit("TICKET-1", ScanSource::externalInput, {}, {}));
        QTRY_COMPARE(valueOf(bar.metrics(), "Checked in"), QStringLiteral("1"));
        QCOMPARE(valueOf(bar.metrics(), "In manifest"), QStringLiteral("20"));
        QCOMPARE(valueOf(bar.metrics(), "Remaining"), QStringLiteral("19"));
        QCOMPARE(texts(bar.chips(), "label"), (QStringList{"Provisional", "Awaiting upload", "Needs attention",
                                                           "Connected devices", "Manifest generated"}));
        QCOMPARE(valueOf(bar.chips(), "Connected devices"), QStringLiteral("1"));
        QCOMPARE(bar.chips().at(2).toMap().value("highlighted").toBool(), false);

        const QVariantList details = bar.detailLines();
        QCOMPARE(valueOf(details, "Connected devices"), QStringLiteral("1 · offline"));
        QCOMPARE(valueOf(details, "Server confirmed"), QStringLiteral("Not reported yet"));
        QCOMPARE(valueOf(details, "Recent scan cards"), QStringLiteral("1 shown (latest 20)"));
        QCOMPARE(valueOf(details, "Direct upload"), QStringLiteral("Waiting for a signed-in device to upload scans."));
        QVERIFY(valueOf(details, "Manifest freshness").startsWith("Within age limit · generated "));
    }

    // A list generated longer ago than its staleness limit says so.
    void staleTicketList()
    {
        auto fields = scanStationManifest(5);
        fields.staleAfter = std::chrono::minutes(30);
        ScanStation station({.manifest = OfflineManifest(fields), .host = false});
        auto controller = station.makeController();
        ScannerSessionStatusBar bar(controller.get(), nullptr, {}, station.clock());
        QCOMPARE(bar.chips().at(4).toMap().value("label").toString(), QStringLiteral("Manifest stale · generated"));
        QVERIFY(valueOf(bar.detailLines(), "Manifest freshness").startsWith("Stale · generated "));
    }

    // One sheet per tap while open; another engine on the bar closes it.
    void detailsSheetClosesWhenItsOwnerMovesOn()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController();
        auto other = station.makeController();
        Navigator navigator;
        navigator.setHome(RouteRequest::page("home", {}));
        ScannerSessionStatusBar bar(controller.get(), nullptr, {&navigator, nullptr, nullptr}, station.clock());
        bar.openDetails();
        bar.openDetails();
        QCOMPARE(navigator.depth(), 2);
        QCOMPARE(navigator.top()->name(), QStringLiteral("scanner-attendance-details"));
        auto *details = qobject_cast<AttendanceDetailsModel *>(navigator.top()->model());
        QVERIFY(details->ownerIsCurrent());
        QVERIFY(!details->lines().isEmpty());

        bar.setControllers(other.get(), nullptr);
        QVERIFY(details->lines().isEmpty());
        QTRY_COMPARE(navigator.depth(), 1);
        QVERIFY(!bar.detailsOpen());
        bar.openDetails();
        QCOMPARE(navigator.depth(), 2);
    }
};

QTEST_GUILESS_MAIN(TestScannerStatusBar)
#include "tst_scanner_status_bar.moc"
