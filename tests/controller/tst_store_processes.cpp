// A station's store across the ends of its processes: a second station
// started on files a running one holds. The station is the real controller
// against the local backend.

#include "controller/app_controller.h"

#include "data/local_database.h"
#include "data/sqlite_connection.h"
#include "platform/memory_secure_storage.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/child_main.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/scanner_input.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>

using namespace kr;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::submitCode;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";

// --holding-station DIR: opens the store, says "held", and runs until killed.
int runHoldingStation(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    QCoreApplication app(argc, argv);
    const std::string dir = argv[2];
    InMemorySecureStorage storage;
    LocalDatabase store([dir] { return dir; }, storage, true);
    await(store.open());
    std::printf("held\n");
    std::fflush(stdout);
    return app.exec();
}

// The store files this process has open.
QStringList openStoreFiles()
{
    QStringList open;
    for (const auto &entry : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = entry.symLinkTarget();
        if (target.contains(".sqlite") || target.endsWith(".lock"))
            open << target;
    }
    return open;
}

} // namespace

class TestStoreProcesses : public QObject {
    Q_OBJECT

    // The station's LAN identity is valid around the real time.
    test::FakeClock _clock{Clock::system().now()};
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<test::CrashReportSink> _reports;
    std::string _eventUuid;
    std::string _userId;

private Q_SLOTS:
    void init()
    {
        _reports = std::make_unique<test::CrashReportSink>(_clock);
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        _userId = _backend->addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        _eventUuid = _backend->addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _backend->grantAccess(_eventUuid, _userId);
        _backend->putTicket(_eventUuid, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        _backend->putTicket(_eventUuid, {.payload = "GALA-002", .guestTicketUuid = "gt-2", .holderName = "Dayo"});
    }
    void cleanup()
    {
        _backend.reset();
        _reports.reset();
    }

    // A second station on the same files stops before it opens any of them
    // and says why; once the first is gone, even killed, it starts.
    void aSecondStationOnTheSameFilesStops()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        station.shutdown();

        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QCoreApplication::applicationFilePath(), {"--holding-station", station.dir.path()});
        QVERIFY(first.waitForReadyRead(60000));
        QCOMPARE(first.readLine().trimmed(), QByteArray("held"));

        station.start();
        QVERIFY(station->isInitialized() && !station->isAuthenticated());
        QCOMPARE(station->errorMessage(),
                 std::optional<std::string>("Korimbet Raruze is already running with this station’s data. Use the "
                                            "window that is open, or close it and try again."));
        QVERIFY(station->canRetryStart());
        QCOMPARE(openStoreFiles(), QStringList());

        first.kill();
        QVERIFY(first.waitForFinished(10000));
        await(station->retryStart());
        QVERIFY(station->isAuthenticated() && !station->errorMessage());
        QVERIFY(!openStoreFiles().isEmpty());
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestStoreProcesses, {"--holding-station", runHoldingStation})
#include "tst_store_processes.moc"
