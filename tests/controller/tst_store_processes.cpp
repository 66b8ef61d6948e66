// A station's store across the ends of its processes: a set-aside of a
// damaged file cut short at each of its steps by a child station that is
// killed there, and a second station started on files a running one holds.
// The next start is the real controller against the local backend, over the
// files the child left.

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

// --set-aside-station DIR USER STEP: opens the account's store file and ends
// its process the moment the set-aside has done STEP.
int runSetAsideStation(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    QCoreApplication app(argc, argv);
    const std::string dir = argv[2];
    const std::string user = argv[3];
    const int step = std::atoi(argv[4]);
    InMemorySecureStorage storage;
    LocalDatabase store([dir] { return dir; }, storage, true);
    store.observeSetAside([step](SetAsideStep done) {
        if (int(done) == step)
            std::raise(SIGKILL);
    });
    try {
        await(store.open());
        await(store.activateAccountScope(user, true));
        await(store.close());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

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

// A read that does not let its holder in.
bool refused(std::optional<ScanStatus> status)
{
    return status && *status != ScanStatus::accepted && *status != ScanStatus::provisional;
}

void close(std::shared_ptr<ScanController> &scanner)
{
    if (scanner)
        scanner->dispose();
    scanner.reset();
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

    int reportsOf(const std::string &operation) const
    {
        int count = 0;
        for (const Json &event : _reports->errors())
            count += event.at("tags").at("operation") == operation ? 1 : 0;
        return count;
    }
    std::optional<ScanStatus> scanAgain(ControllerStation &station, const std::string &code)
    {
        auto scanner = await(station->prepareScanner(station.listedEvent(_eventUuid)));
        const auto card = await(submitCode(scanner, code));
        close(scanner);
        return card ? std::optional(card->status()) : std::nullopt;
    }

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

    // One check-in uploaded, one still owed; then a byte of the stored
    // ticket list breaks, and the station that finds it is killed right
    // after the step. The next start finishes the set-aside or starts it
    // again; either way the owed check-in comes back once and is uploaded,
    // the operator is told once, and no ticket is let in twice.
    void aSetAsideCutShortIsFinishedAtTheNextStart_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("its note written") << int(SetAsideStep::noted);
        QTest::newRow("the file moved aside") << int(SetAsideStep::moved);
        QTest::newRow("its journals moved") << int(SetAsideStep::journalsMoved);
        QTest::newRow("the fresh file being filled") << int(SetAsideStep::salvaging);
        QTest::newRow("the fresh file filled") << int(SetAsideStep::salvaged);
        QTest::newRow("the fresh file in its place") << int(SetAsideStep::replaced);
    }
    void aSetAsideCutShortIsFinishedAtTheNextStart()
    {
        QFETCH(int, step);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        auto scanner = await(station->prepareScanner(station.listedEvent(_eventUuid)));
        QCOMPARE(await(submitCode(scanner, "GALA-001"))->status(), ScanStatus::accepted);
        close(scanner);
        QCOMPARE(await(station->syncEvent(station.listedEvent(_eventUuid))).uploaded(), int64_t(1));
        scanner = await(station->prepareScanner(station.listedEvent(_eventUuid)));
        const auto owed = await(submitCode(scanner, "GALA-002"));
        QCOMPARE(owed->status(), ScanStatus::accepted);
        close(scanner);
        const QString name = QString::fromStdString(station.scope());
        const QString path = station.dir.filePath(name);
        station.shutdown();
        {
            SqliteOpenOptions plain;
            plain.singleInstance = false;
            const auto db = await(SqliteConnection::open(path.toStdString(), std::move(plain)));
            QCOMPARE(await(db->execute("UPDATE manifest_meta SET capture_policy_json = substr(capture_policy_json, "
                                       "1, 3) || CAST(x'C3' AS TEXT) || substr(capture_policy_json, 5)"))
                         .changes,
                     int64_t(1));
            await(db->close());
        }

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--set-aside-station", station.dir.path(), QString::fromStdString(_userId), QString::number(step)});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        station.start();
        QVERIFY(station->isInitialized() && station->isAuthenticated());
        QCOMPARE(station->errorMessage(),
                 std::optional<std::string>("The stored data was damaged and set aside; its 1 check-in not yet "
                                            "uploaded was recovered and will be uploaded."));
        QCOMPARE(reportsOf("set-aside-damaged-store"), 1);
        const QDir dir(station.dir.path());
        QCOMPARE(dir.entryList({name + ".damaged-*"}, QDir::Files).size(), qsizetype(1));
        QCOMPARE(dir.entryList({name + ".salvage*", name + ".set-aside*"}, QDir::Files), QStringList());
        QCOMPARE(await(station->countScopeUndeliveredScans()), int64_t(1));
        const auto kept = await(station.database().loadScan(owed->clientScanId()));
        QVERIFY(kept && kept->status() == ScanStatus::accepted);

        // Neither ticket is let in again, here or at the backend.
        QVERIFY(refused(scanAgain(station, "GALA-002")));
        QCOMPARE(await(station->syncEvent(station.listedEvent(_eventUuid))).uploaded(), int64_t(1));
        QCOMPARE(_backend->checkedInCount(_eventUuid), 2);
        QVERIFY(_backend->scanResult(_eventUuid, owed->clientScanId()));
        QVERIFY(refused(scanAgain(station, "GALA-001")));

        station.restart();
        QVERIFY(station->isInitialized() && !station->errorMessage());
        QCOMPARE(reportsOf("set-aside-damaged-store"), 1);
        QCOMPARE(QDir(station.dir.path()).entryList({name + ".damaged-*"}, QDir::Files).size(), qsizetype(1));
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

KR_TEST_MAIN_WITH_CHILDREN(TestStoreProcesses, {"--set-aside-station", runSetAsideStation},
                           {"--holding-station", runHoldingStation})
#include "tst_store_processes.moc"
