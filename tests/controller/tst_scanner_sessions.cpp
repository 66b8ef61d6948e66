// Opening the scanner of an event and the station's LAN session against the
// local backend: hosting online and offline, reopening a hosted session, the
// stored list while the backend is offline, a saved peer session that needs
// pairing and the host that never sends its list, on loopback; joining with
// and without an account and leaving, with host and peer each a process of
// its own on the station bed.

#include "controller/app_controller.h"

#include "core/scan_hash.h"
#include "data/sqlite_connection.h"
#include "lan/manifest_wire_text.h"
#include "lan/session_protocol.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/controller_bed.h"
#include "support/json_compare.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/scanner_input.h"
#include "support/peer_station.h"
#include "support/scripted_session_host.h"
#include "support/task_probe.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::spinFor;
using kr::test::submitCode;
using kr::test::TaskProbe;
using namespace std::chrono_literals;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";
constexpr char kOtherEmail[] = "bola@korimbet.test";
constexpr int kHost = 1;
constexpr int kPeer = 2;

// Ends a scanner page: the page disposes its engine when its route closes.
void close(std::shared_ptr<ScanController> &scanner)
{
    if (scanner)
        scanner->dispose();
    scanner.reset();
}

} // namespace

class TestScannerSessions : public QObject {
    Q_OBJECT

    // The scripted host's certificate is valid around the real time.
    test::FakeClock _clock{Clock::system().now()};
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<test::CrashReportSink> _reports;
    std::string _eventUuid;

    std::string sessionsPath() const { return "/v1/events/" + _eventUuid + "/offline-check-in/sessions"; }
    std::string manifestPath() const { return "/v1/events/" + _eventUuid + "/offline-check-in/manifest"; }
    bool reported(const std::string &operation) const
    {
        for (const Json &event : _reports->errors())
            if (event.at("tags").at("operation") == operation)
                return true;
        return false;
    }
    std::unique_ptr<ControllerStation> signedIn(const std::string &email = kEmail)
    {
        auto station = std::make_unique<ControllerStation>(_clock, _backend.get());
        station->start();
        station->signIn(email);
        return station;
    }

    // Two controller stations on the bed against a backend of their own on
    // real time, the first signed in; none (the test skipped) without a bed.
    std::string _bedEventUuid;
    std::unique_ptr<test::ControllerBed> hostedBed()
    {
        auto bed = std::make_unique<test::ControllerBed>(2);
        if (!bed->whyNot().isEmpty()) {
            QTest::qSkip(qPrintable(bed->whyNot()), __FILE__, __LINE__);
            return nullptr;
        }
        auto &backend = bed->backend();
        const std::string ada = backend.addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        const std::string bola =
            backend.addOperator({.displayName = "Bola Ade", .email = std::string(kOtherEmail), .roles = {"host"}});
        _bedEventUuid = backend.addEvent({.name = "Harbour Gala", .startsAt = Clock::system().now().addSeconds(3600)});
        backend.grantAccess(_bedEventUuid, ada);
        backend.grantAccess(_bedEventUuid, bola, "approved", "co_host");
        backend.putTicket(_bedEventUuid, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        backend.putTicket(_bedEventUuid, {.payload = "GALA-002", .guestTicketUuid = "gt-2", .holderName = "Dayo"});
        bed->signIn(kHost, kEmail);
        return bed;
    }

private Q_SLOTS:
    void init()
    {
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        const std::string ada =
            _backend->addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        const std::string bola =
            _backend->addOperator({.displayName = "Bola Ade", .email = std::string(kOtherEmail), .roles = {"host"}});
        _eventUuid = _backend->addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _backend->grantAccess(_eventUuid, ada);
        _backend->grantAccess(_eventUuid, bola, "approved", "co_host");
        _backend->putTicket(_eventUuid, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        _backend->putTicket(_eventUuid, {.payload = "GALA-002", .guestTicketUuid = "gt-2", .holderName = "Dayo"});
        _reports = std::make_unique<test::CrashReportSink>(_clock);
    }
    void cleanup()
    {
        _reports.reset();
        _backend.reset();
    }

    void hostingOfflineThenReopening()
    {
        auto station = signedIn();
        const EventSummary event = station->listedEvent(_eventUuid);
        _backend->failNext({.method = "POST", .path = sessionsPath(), .dropConnection = true, .count = 2});

        auto scanner = await((*station)->prepareScanner(event));
        const ScannerSession first = scanner->session();
        QCOMPARE(first.role(), SessionRole::master);
        QCOMPARE(first.leaderTerm(), int64_t(1));
        QVERIFY(!_backend->hasOfflineSession(_eventUuid, first.sessionUuid()));
        QVERIFY(reported("create-offline-session"));
        QVERIFY(!(*station)->errorMessage());
        QCOMPARE((*station)->backendReachability(), BackendReachability::offline);
        QCOMPARE(scanner->manifest().tickets().size(), size_t(2));

        // Opening it again while it runs hosts nothing new.
        const uint64_t generation = (*station)->coordinator()->transitionGeneration();
        auto again = await((*station)->prepareScanner(event));
        QCOMPARE(again->session().sessionUuid(), first.sessionUuid());
        QCOMPARE((*station)->coordinator()->transitionGeneration(), generation);
        close(again);
        close(scanner);

        // After the role ended, the next opening reuses the session and its secret at the next term.
        await((*station)->coordinator()->stop());
        _backend->clearReceived();
        scanner = await((*station)->prepareScanner(event));
        QCOMPARE(scanner->session().sessionUuid(), first.sessionUuid());
        QCOMPARE(scanner->session().leaderTerm(), int64_t(2));
        QVERIFY(_backend->receivedAt("POST", sessionsPath()).empty());
        const auto saved = await(station->database().loadLatestScannerSession(_eventUuid));
        QVERIFY(saved && saved->sessionSecret() && saved->sessionSecret() == first.sessionSecret());
        close(scanner);
    }

    // The main file lost between runs: the station comes back under a new
    // device id and hosts its old session again. Its former self is no peer
    // to wait for, so its reads are committed, also after a restart.
    void hostThatLostItsMainFileDoesNotWaitForItself()
    {
        auto station = signedIn();
        const EventSummary event = station->listedEvent(_eventUuid);
        auto scanner = await((*station)->prepareScanner(event));
        const std::string sessionUuid = scanner->session().sessionUuid();
        const auto first = await(submitCode(scanner, "GALA-001"));
        QVERIFY(first && first->status() == ScanStatus::accepted);
        const std::string formerDevice = (*station)->deviceIdentity()->deviceId();
        close(scanner);
        station->shutdown();
        for (const char *suffix : {"", "-wal", "-shm"}) {
            QFile file(station->dir.filePath(QString::fromLatin1(LocalDatabase::kMainFileName) + suffix));
            if (file.exists())
                QVERIFY(file.resize(0));
        }

        station->start();
        station->signIn(kEmail);
        QVERIFY((*station)->deviceIdentity()->deviceId() != formerDevice);
        scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
        QCOMPARE(scanner->session().sessionUuid(), sessionUuid);
        const auto read = await(submitCode(scanner, "GALA-002"));
        QVERIFY(read);
        QCOMPARE(read->status(), ScanStatus::accepted);
        QCOMPARE(read->authority(), ScanAuthority::hostCommit);
        close(scanner);

        station->restart();
        scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
        const auto stored = await(station->database().loadScan(read->clientScanId()));
        QVERIFY(stored && stored->authority() == ScanAuthority::hostCommit);
        close(scanner);
    }

    // One check-in uploaded and one still owed, then the account file (or
    // the main file) is damaged as a disk or a cut-off write damages it. A
    // byte flipped inside a stored JSON value passes SQLite's quick check,
    // yet is damage all the same. Where the damaged text is one no later
    // step needs, it is dropped and reported and the file stays; otherwise
    // the file is set aside with every row that still reads copied into a
    // fresh one, and the operator reads how many owed check-ins came back
    // and how many did not. The event opens again from a fresh download, the
    // owed check-in is uploaded once, and no ticket whose admission is still
    // held is let in again. Later starts find nothing new.
    // damage: "json TABLE COLUMN MIN|MAX" (the middle byte of the value of
    // that row becomes 0xC3: within a string it breaks UTF-8, outside one the
    // syntax), "header" (its first 100 bytes zeroed), "half" (cut to half),
    // "empty", "scans" (the scans' page zeroed), "main missing" (the main
    // file deleted).
    void damagedStoreKeepsWhatItOwes_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("setAside");
        QTest::addColumn<QString>("message");
        // What the set-aside counted (-1: not known): owed before, recovered
        // into the fresh file, lost.
        QTest::addColumn<QList<int>>("counted");
        // The check-ins owed after the start, and whether the owed ticket is
        // refused when it is read again.
        QTest::addColumn<int>("owed");
        QTest::addColumn<bool>("stillRefused");
        const QString one = "The stored data was damaged and set aside; its 1 check-in not yet uploaded was recovered "
                            "and will be uploaded.";
        const QList<int> none;
        QTest::newRow("ticket list") << "json manifest_meta capture_policy_json MIN" << true << one << QList{1, 1, 0}
                                     << 1 << true;
        QTest::newRow("uploaded scan's commit") << "json session_commit_log payload_json MIN" << true << one
                                                << QList{1, 1, 0} << 1 << true;
        QTest::newRow("owed scan's commit") << "json session_commit_log payload_json MAX" << true << one
                                            << QList{1, 1, 0} << 1 << true;
        QTest::newRow("scan receipt, dropped") << "json scan_events server_receipt_json MIN" << false << "" << none << 1
                                               << true;
        QTest::newRow("upload reply, dropped") << "json sync_batches response_json MIN" << false << "" << none << 1
                                               << true;
        // SQLite reads neither of these files; their pages are read whole.
        QTest::newRow("zeroed header") << "header" << true << one << QList{1, 1, 0} << 1 << true;
        QTest::newRow("cut to half") << "half" << true << one << QList{1, 1, 0} << 1 << true;
        // Counted by the index of the rows that may be owed, the table's page gone.
        QTest::newRow("the scans' page zeroed")
            << "scans" << true
            << "The stored data was damaged and set aside; 1 check-in not yet uploaded could not be read and is lost."
            << QList{1, 0, 1} << 0 << false;
        QTest::newRow("emptied") << "empty" << true
                                 << "The stored data was damaged and set aside and could not be read; check-ins not "
                                    "yet uploaded from this station may be lost."
                                 << QList{-1, 0, -1} << 0 << false;
        QTest::newRow("main file missing") << "main missing" << false << "" << none << 1 << true;
    }
    void damagedStoreKeepsWhatItOwes()
    {
        QFETCH(QString, damage);
        QFETCH(bool, setAside);
        QFETCH(QString, message);
        QFETCH(QList<int>, counted);
        QFETCH(int, owed);
        QFETCH(bool, stillRefused);
        auto station = signedIn();
        auto scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
        const auto uploaded = await(submitCode(scanner, "GALA-001"));
        QVERIFY(uploaded && uploaded->status() == ScanStatus::accepted);
        close(scanner);
        const SyncOutcome sync = await((*station)->syncEvent(station->listedEvent(_eventUuid)));
        QCOMPARE(sync.uploaded(), int64_t(1));
        scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
        const auto owedScan = await(submitCode(scanner, "GALA-002"));
        QVERIFY(owedScan && owedScan->status() == ScanStatus::accepted);
        close(scanner);
        QCOMPARE(await((*station)->countScopeUndeliveredScans()), int64_t(1));
        const QString name = QString::fromStdString(station->scope());
        const QString path = station->dir.filePath(name);
        int64_t scansPage = 0;
        {
            const auto db = await(station->database()._scopeDatabase());
            scansPage = (*await(db->queryFirst("SELECT rootpage FROM sqlite_master WHERE name = 'scan_events'")))
                            .at("rootpage")
                            .get<int64_t>();
        }
        station->shutdown();

        const QStringList words = damage.split(' ');
        if (words[0] == "json") {
            SqliteOpenOptions plain;
            plain.singleInstance = false;
            const auto db = await(SqliteConnection::open(path.toStdString(), std::move(plain)));
            const std::string target = sqlIdentifier(words[1].toStdString());
            const std::string value = sqlIdentifier(words[2].toStdString());
            const std::string half = "length(" + value + ") / 2";
            const std::string which = "rowid = (SELECT " + words[3].toStdString() + "(rowid) FROM " + target +
                                      " WHERE " + value + " IS NOT NULL)";
            if (words[1] == "session_commit_log") {
                const auto commit = await(db->queryFirst("SELECT client_scan_id FROM " + target + " WHERE " + which));
                QCOMPARE(commit->at("client_scan_id").get<std::string>(),
                         (words[3] == "MAX" ? owedScan : uploaded)->clientScanId());
            }
            const auto changed = await(db->execute("UPDATE " + target + " SET " + value + " = substr(" + value + ", 1, " +
                                                   half + ") || CAST(x'C3' AS TEXT) || substr(" + value + ", " + half +
                                                   " + 2) WHERE " + which));
            QCOMPARE(changed.changes, int64_t(1));
            QVERIFY((*await(db->queryFirst("PRAGMA quick_check")))["quick_check"] == Json("ok"));
            await(db->close());
        } else if (damage == "main missing") {
            QVERIFY(QFile::remove(station->dir.filePath(QString::fromLatin1(LocalDatabase::kMainFileName))));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            if (damage == "empty")
                QVERIFY(file.resize(0));
            else if (damage == "half")
                QVERIFY(file.resize(file.size() / 2));
            else if (damage == "header")
                QVERIFY(file.write(QByteArray(100, '\0')) == 100);
            else {
                QVERIFY(file.seek((scansPage - 1) * 4096));
                QVERIFY(file.write(QByteArray(4096, '\0')) == 4096);
            }
        }

        const auto reports = [&](const char *operation) {
            int count = 0;
            for (const Json &event : _reports->errors())
                count += event.at("tags").at("operation") == operation ? 1 : 0;
            return count;
        };
        station->start();
        QCOMPARE(QString::fromStdString((*station)->errorMessage().value_or("")), message);
        QCOMPARE(reports("set-aside-damaged-store"), setAside ? 1 : 0);
        QCOMPARE(reports("drop-unreadable-stored-json"), !setAside && words[0] == "json" ? 1 : 0);
        for (const Json &event : _reports->errors()) {
            if (event.at("tags").at("operation") != "set-aside-damaged-store")
                continue;
            const Json &context = event.at("contexts").at("operation_failure");
            QList<int> reported;
            for (const char *key : {"owed_scans", "recovered", "lost"})
                reported << (context.at(key).is_number() ? context.at(key).get<int>() : -1);
            QCOMPARE(reported, counted);
        }
        QCOMPARE(QDir(station->dir.path()).entryList({name + ".damaged-*"}, QDir::Files).size(),
                 qsizetype(setAside ? 1 : 0));
        if (damage == "main missing") {
            QVERIFY(!(*station)->isAuthenticated());
            station->signIn(kEmail);
        }
        QVERIFY((*station)->isAuthenticated());
        QCOMPARE(await((*station)->countScopeUndeliveredScans()), int64_t(owed));

        // The owed check-in goes up once; neither ticket is let in again
        // while its admission is held here or at the backend.
        scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
        QCOMPARE(scanner->manifest().tickets().size(), size_t(2));
        for (const char *code : {"GALA-001", "GALA-002"}) {
            const auto again = await(submitCode(scanner, code));
            QVERIFY(again);
            const bool refused = again->status() != ScanStatus::accepted && again->status() != ScanStatus::provisional;
            QVERIFY2(refused == (std::string(code) == "GALA-001" || stillRefused), code);
        }
        close(scanner);
        await((*station)->syncEvent(station->listedEvent(_eventUuid)));
        QCOMPARE(await((*station)->countScopeUndeliveredScans()), int64_t(0));
        QCOMPARE(_backend->checkedInCount(_eventUuid), 2);

        for (int restart = 0; restart < 2; ++restart) {
            station->restart();
            QVERIFY((*station)->isInitialized() && !(*station)->errorMessage());
            QVERIFY((*station)->isAuthenticated());
            QCOMPARE(reports("set-aside-damaged-store"), setAside ? 1 : 0);
            scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
            QCOMPARE(scanner->manifest().tickets().size(), size_t(2));
            close(scanner);
        }
        QCOMPARE(QDir(station->dir.path()).entryList({name + ".damaged-*"}, QDir::Files).size(),
                 qsizetype(setAside ? 1 : 0));
    }

    void hostingOnlineRegistersTheSession()
    {
        auto station = signedIn();
        auto scanner = await((*station)->prepareScanner(station->listedEvent(_eventUuid)));
        QVERIFY(_backend->hasOfflineSession(_eventUuid, scanner->session().sessionUuid()));
        QCOMPARE(scanner->session().participantLabel(), std::optional<std::string>("Ada Obi"));
        bool crumb = false;
        for (const auto &entry : _reports->client().scope().breadcrumbs())
            crumb = crumb || (entry.message == "scanner.prepared" && entry.data.at("session_role") == "master"
                              && entry.data.at("manifest_cached") == false);
        QVERIFY(crumb);
        close(scanner);
    }

    void storedListServesWhileTheBackendIsOffline()
    {
        auto station = signedIn();
        await((*station)->downloadManifest(station->listedEvent(_eventUuid)));
        _backend->putTicket(_eventUuid, {.payload = "GALA-003", .guestTicketUuid = "gt-3", .holderName = "Efe"});
        const auto downloadsDone = [this] {
            const auto crumbs = _reports->client().scope().breadcrumbs();
            return std::count_if(crumbs.begin(), crumbs.end(),
                                 [](const auto &crumb) { return crumb.message == "manifest.downloaded"; });
        };
        const auto downloads = downloadsDone();
        await((*station)->refreshEvents());
        // As listed before the changed list, fetched in the background, is stored.
        const EventSummary changed = station->listedEvent(_eventUuid);
        QVERIFY(changed.manifestHash() != changed.cachedManifestHash());
        // That download has ended, its requests with it (one resent over a
        // dropped connection would otherwise land among the scanner's).
        QVERIFY(spinFor([&] { return downloadsDone() > downloads; }));
        _backend->failNext({.method = "GET", .path = "/v1/scanner/events", .dropConnection = true, .count = 2});
        await((*station)->refreshEvents());
        QCOMPARE((*station)->backendReachability(), BackendReachability::offline);
        _backend->clearReceived();
        _backend->failNext({.method = "POST", .path = sessionsPath(), .dropConnection = true, .count = 2});

        // The stored list serves; the catch-up that follows brings the change.
        auto scanner = await((*station)->prepareScanner(changed));
        for (const auto &request : _backend->receivedAt("GET", manifestPath()))
            QCOMPARE(request.queryValue("mode"), std::optional<std::string>("delta"));
        close(scanner);
    }

    // A shift that went on offline past the sign-in's end: the reads were
    // kept; the station, started again while still offline, cannot ask the
    // backend, so the sign-in ends, with its reason said; the reads stay
    // owed and go once the operator signs in again online.
    void aSignInThatEndsOfflineSaysWhyAndKeepsItsReads()
    {
        std::vector<std::string> codes;
        for (int i = 3; i <= 12; ++i) {
            codes.push_back("GALA-" + QString::number(i).rightJustified(3, '0').toStdString());
            _backend->putTicket(_eventUuid, {.payload = codes.back(), .guestTicketUuid = "gt-" + std::to_string(i),
                                             .holderName = "Guest " + std::to_string(i)});
        }
        auto station = signedIn();
        const EventSummary event = station->listedEvent(_eventUuid);
        auto scanner = await((*station)->prepareScanner(event));
        // The venue's link goes down.
        _backend->failNext({.dropConnection = true, .count = 100000});
        std::vector<std::string> read;
        for (const auto &code : codes) {
            const auto card = await(submitCode(scanner, code));
            QVERIFY(card && card->status() == ScanStatus::accepted);
            read.push_back(card->clientScanId());
        }
        close(scanner);
        station->shutdown();
        _clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(LocalBackend::tokenLifetime) + 1h);

        station->start();
        QVERIFY(!(*station)->isAuthenticated());
        QCOMPARE((*station)->errorMessage(), std::optional<std::string>(kSessionExpiredMessage));
        for (const auto &id : read)
            QVERIFY(!_backend->scanResult(_eventUuid, id));

        _backend->clearFaults();
        station->signIn(kEmail);
        QVERIFY(!(*station)->errorMessage());
        await((*station)->syncEvent(station->listedEvent(_eventUuid)));
        for (const auto &id : read)
            QVERIFY2(_backend->scanResult(_eventUuid, id), id.c_str());
        QCOMPARE(await((*station)->countScopeUndeliveredScans()), int64_t(0));
    }

    // A code the backend lists for two tickets, one of which another door
    // has checked in at the backend: every station refuses it, at every
    // read, whether it took the list whole or took the check-in as a change
    // of a list it held, after the other ticket changes, and when it opens
    // the event again.
    void aCodeListedTwiceGetsOneVerdict()
    {
        _backend->putTicket(_eventUuid, {.payload = "GALA-003", .guestTicketUuid = "gt-3a",
                                         .issuedTicketUuid = "it-3a", .holderName = "Zora"});
        _backend->listTicketAgain(_eventUuid, {.payload = "GALA-003", .guestTicketUuid = "gt-3b",
                                               .issuedTicketUuid = "it-3b", .holderName = "Abel"});
        auto early = signedIn();
        auto earlyScanner = await((*early)->prepareScanner(early->listedEvent(_eventUuid)));
        _backend->putTicket(_eventUuid, {.payload = "GALA-003", .guestTicketUuid = "gt-3a",
                                         .issuedTicketUuid = "it-3a", .holderName = "Zora",
                                         .checkedInAt = _clock.now().addSeconds(-600)});
        await((*early)->catchUpManifest(true));
        auto late = signedIn();
        auto lateScanner = await((*late)->prepareScanner(late->listedEvent(_eventUuid)));

        // A fresh read, its repeat, and a read after the repeat window.
        const auto verdicts = [&](std::shared_ptr<ScanController> scanner) {
            QStringList seen;
            for (const auto wait : {61s, 1s, 61s}) {
                _clock.advance(wait);
                const auto card = await(submitCode(scanner, "GALA-003"));
                seen << (card ? QString::fromStdString(std::string(writtenForm(card->status()))) + " " +
                                    QString::fromStdString(card->guestTicketUuid().value_or(""))
                              : QString("none"));
            }
            return seen;
        };
        const QStringList refused{"alreadyCheckedIn gt-3a", "duplicateOfflineScan gt-3a", "alreadyCheckedIn gt-3a"};
        QCOMPARE(verdicts(earlyScanner), refused);
        QCOMPARE(verdicts(lateScanner), refused);

        _backend->listTicketAgain(_eventUuid, {.payload = "GALA-003", .guestTicketUuid = "gt-3b",
                                               .issuedTicketUuid = "it-3b", .holderName = "Abel", .note = "Side door"});
        await((*early)->catchUpManifest(true));
        await((*late)->catchUpManifest(true));
        QCOMPARE(verdicts(earlyScanner), refused);
        QCOMPARE(verdicts(lateScanner), refused);
        close(earlyScanner);
        close(lateScanner);
        early->restart();
        earlyScanner = await((*early)->prepareScanner(early->listedEvent(_eventUuid)));
        QCOMPARE(verdicts(earlyScanner), refused);
        close(earlyScanner);
    }

    void savedPeerSessionThatCannotResumeNeedsPairing()
    {
        auto station = signedIn();
        const EventSummary event = station->listedEvent(_eventUuid);
        await((*station)->downloadManifest(event));
        // A session this station joined earlier, whose host it has no trust record of.
        auto fields = test::sessionFor(4443).fields();
        fields.eventUuid = _eventUuid;
        fields.sessionSecret = "peer-secret";
        fields.startedAt = _clock.now();
        await(station->database().saveScannerSession(ScannerSession(fields)));

        try {
            await((*station)->prepareScanner(event));
            QFAIL("A peer session without trust was resumed.");
        } catch (const SavedPeerSessionRequiresPairing &error) {
            QCOMPARE(std::string(error.what()),
                     std::string("This saved peer session needs a fresh secure pairing QR. Update the scanners if "
                                 "needed, then use Account \u2192 Join another scanner. Pending scans are retained."));
            QCOMPARE(AppController::errorMessageFor(error), std::optional(std::string(error.what())));
        }
        QVERIFY(!(*station)->coordinator()->session());
    }

    void repairingAHostSession_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("message");
        const QString nothing("No saved host session is available to repair.");
        QTest::newRow("hosted before") << "hosted" << "";
        QTest::newRow("never hosted") << "nothing" << nothing;
        QTest::newRow("joined as a peer") << "peer" << nothing;
        QTest::newRow("hosted without a stored list") << "no list" << nothing;
        QTest::newRow("signed out") << "signed out" << "Sign in before repairing this session.";
    }
    // A repair hosts the saved session again under a new LAN identity at
    // the next term; without such a session it says so and hosts nothing.
    void repairingAHostSession()
    {
        QFETCH(QString, saved);
        QFETCH(QString, message);
        auto station = signedIn();
        const EventSummary event = station->listedEvent(_eventUuid);
        std::optional<ScannerSession> first;
        if (saved == "hosted" || saved == "signed out") {
            auto scanner = await((*station)->prepareScanner(event));
            first = scanner->session();
            close(scanner);
            await((*station)->coordinator()->stop());
        } else if (saved == "peer" || saved == "no list") {
            auto fields = test::sessionFor(4443).fields();
            fields.eventUuid = _eventUuid;
            fields.sessionSecret = "peer-secret";
            fields.startedAt = _clock.now();
            if (saved == "no list") {
                fields.role = SessionRole::master;
                fields.masterDeviceId = (*station)->deviceIdentity()->deviceId();
            } else {
                await((*station)->downloadManifest(event));
            }
            await(station->database().saveScannerSession(ScannerSession(fields)));
        }
        if (saved == "signed out")
            await((*station)->logout());

        QString failure;
        std::shared_ptr<ScanController> scanner;
        try {
            scanner = await((*station)->repairHostSession(event));
        } catch (const StateError &error) {
            failure = QString::fromStdString(error.message());
        }
        QCOMPARE(failure, message);
        if (!message.isEmpty()) {
            QVERIFY(!(*station)->coordinator()->session());
            return;
        }
        QVERIFY(scanner);
        QCOMPARE(scanner->session().sessionUuid(), first->sessionUuid());
        QCOMPARE(scanner->session().role(), SessionRole::master);
        QCOMPARE(scanner->session().leaderTerm(), first->leaderTerm() + 1);
        QVERIFY((*station)->coordinator()->isHosting());
        QVERIFY(scanner->session().hostCertificateFingerprint() != first->hostCertificateFingerprint());
        close(scanner);
    }

    void scannerNameIsCheckedFirst_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("message");
        QTest::newRow("one character") << "A" << "Scanner name must be at least 2 characters.";
        QTest::newRow("blank") << "   " << "Enter a scanner name.";
        QTest::newRow("control character") << "Door\t1" << "Scanner name cannot contain control characters.";
    }
    void scannerNameIsCheckedFirst()
    {
        QFETCH(QString, label);
        QFETCH(QString, message);
        ControllerStation station(_clock, _backend.get());
        station.start();
        const uint64_t epoch = station->accountEpoch();
        try {
            await(station->joinScannerSession("not a pairing code", label.toStdString()));
            QFAIL("The join went on with a bad name.");
        } catch (const FormatError &error) {
            QCOMPARE(QString::fromStdString(error.what()), message);
        }
        QCOMPARE(station->accountEpoch(), epoch);
        QVERIFY(!await(station.database().loadParticipantLabel()));
        QVERIFY(_reports->errors().empty());
    }

    void joiningWithoutAnAccountAndLeaving()
    {
        auto bed = hostedBed();
        if (!bed)
            return;
        const Json hosted = bed->call(kHost, Json{{"cmd", "open_scanner"}, {"event_uuid", _bedEventUuid}});
        const auto before = bed->state(kPeer)["epoch"].get<uint64_t>();

        const Json pairing = bed->call(kHost, Json{{"cmd", "pairing"}})["pairing"];
        const Json scanner = bed->call(kPeer, Json{{"cmd", "join"}, {"pairing", pairing}, {"label", "  Door  2 "}});
        Json peer = bed->state(kPeer);
        KR_COMPARE_JSON(peer["anonymous"], true);
        QVERIFY(peer["epoch"].get<uint64_t>() > before);
        QVERIFY(peer["scope"].get<std::string>().starts_with(LocalDatabase::kPeerScopePrefix));
        KR_COMPARE_JSON(scanner["session_uuid"], hosted["session_uuid"]);
        KR_COMPARE_JSON(scanner["account_name"], "Door 2");
        KR_COMPARE_JSON(scanner["tickets"], 2);
        KR_COMPARE_JSON(peer["participant_label"], "Door 2");
        KR_COMPARE_JSON(peer["resume_session_uuid"], hosted["session_uuid"]);
        // Its scans reach the backend through the signed-in host on its roster.
        QVERIFY(bed->waitUntil([&] { return bed->state(kPeer)["can_upload"] == true; }, 10s));

        // The host commits the anonymous door's admission and keeps it.
        const Json card = bed->call(kPeer, Json{{"cmd", "scan"}, {"code", "GALA-001"}});
        KR_COMPARE_JSON(card["status"], "accepted");
        KR_COMPARE_JSON(card["authority"], "hostCommit");
        QVERIFY(bed->waitUntil(
            [&] {
                const Json stored = bed->call(kHost, Json{{"cmd", "stored_scans"}, {"event_uuid", _bedEventUuid}});
                return !stored.empty() && stored[0]["client_scan_id"] == card["client_scan_id"] &&
                       stored[0]["authority"] == "hostCommit";
            },
            10s));

        bed->call(kPeer, Json{{"cmd", "close_scanner"}});
        peer = bed->call(kPeer, Json{{"cmd", "leave"}});
        KR_COMPARE_JSON(peer["anonymous"], false);
        KR_COMPARE_JSON(peer["can_upload"], false);
        KR_COMPARE_JSON(peer["scope"], "");
        QVERIFY(!peer.contains("session_uuid"));
        KR_COMPARE_JSON(peer["resume_session_uuid"], nullptr);
        // Leaving twice does nothing the second time.
        KR_COMPARE_JSON(bed->call(kPeer, Json{{"cmd", "leave"}})["epoch"], peer["epoch"]);
    }

    void joiningWithAnAccountKeepsItsScope()
    {
        auto bed = hostedBed();
        if (!bed)
            return;
        bed->call(kHost, Json{{"cmd", "open_scanner"}, {"event_uuid", _bedEventUuid}});
        bed->signIn(kPeer, kOtherEmail);
        const Json before = bed->state(kPeer);

        const Json pairing = bed->call(kHost, Json{{"cmd", "pairing"}})["pairing"];
        const Json scanner = bed->call(kPeer, Json{{"cmd", "join"}, {"pairing", pairing}, {"label", "Door 3"}});
        const Json peer = bed->state(kPeer);
        KR_COMPARE_JSON(peer["anonymous"], false);
        KR_COMPARE_JSON(peer["epoch"], before["epoch"]);
        KR_COMPARE_JSON(peer["scope"], before["scope"]);
        KR_COMPARE_JSON(scanner["account_user"], before["user_id"]);
        KR_COMPARE_JSON(peer["resume_session_uuid"], nullptr);
    }

    void hostThatNeverSendsItsListTimesOut()
    {
        ControllerStation peer(_clock, _backend.get());
        peer.start();
        const ScannerSession earlier = test::sessionFor(1).copyWith({.participantLabel = std::string("Door 9")});
        await(peer.database().saveAnonymousPeerResume(earlier));
        test::ScriptedSessionHost host(test::hostIdentity(), test::sessionId, 1, test::hostDevice, _clock);
        const std::string pairing =
            test::sessionFor(host.port()).copyWith({.joinTokenExpiresAt = _clock.now().addSeconds(600)}).pairingPayload();

        TaskProbe<std::shared_ptr<ScanController>> join(peer->joinScannerSession(pairing, "Door 4"));
        QVERIFY(spinFor([&] { return join.done() || (host.connectionCount() == 1 && host.last().keyProofValid); }));
        QVERIFY(spinFor([&] { return join.done() || peer->coordinator()->hasPeerLink(); }));
        // The host keeps the link alive but never sends the event's list.
        for (int step = 0; step < 70 && !join.done(); ++step) {
            if (step % 4 == 0 && host.connectionCount() > 0 && host.last().open)
                host.send(host.connectionCount() - 1, "heartbeat", {{"master_device_id", test::hostDevice}});
            _clock.advance(250ms);
            spinFor([] { return false; }, 5ms);
        }
        QVERIFY(spinFor([&] { return join.done(); }));
        try {
            join.value();
            QFAIL("The join succeeded without a list.");
        } catch (const TimeoutError &error) {
            QCOMPARE(std::string(error.what()),
                     std::string("The host did not send the event manifest in time. Check the network and try again."));
        }
        QVERIFY(reported("join-scanner-session"));
        QVERIFY(!peer->isAnonymousPeer());
        QCOMPARE(peer.scope(), std::string());
        const auto pointer = await(peer.database().loadAnonymousPeerResume(peer->deviceIdentity()->deviceId()));
        QVERIFY(pointer);
        QCOMPARE(pointer->sessionUuid, earlier.sessionUuid());
    }

    // A long list sent in pages, one every 4 s: the whole of it comes after
    // 28 s or more, well past the 15 s a join waits for a list that does not
    // come on, and the join waits for it.
    void aListInPagesIsWaitedForWhileItComesOn()
    {
        ControllerStation peer(_clock, _backend.get());
        peer.start();
        test::ScriptedSessionHost host(test::hostIdentity(), test::sessionId, 1, test::hostDevice, _clock);
        const std::string pairing =
            test::sessionFor(host.port()).copyWith({.joinTokenExpiresAt = _clock.now().addSeconds(600)}).pairingPayload();
        Json tickets = Json::array();
        for (int i = 1; i <= 80; ++i)
            tickets.push_back({{"event_uuid", test::eventId},
                               {"guest_ticket_uuid", "gt-" + std::to_string(i)},
                               {"qr_payload_hash", scanPayloadHash("PAGE-" + std::to_string(i))},
                               {"ticket_name", "General"},
                               {"ticket_holder_name", "Guest " + std::to_string(i)},
                               {"quantity", 1}});
        const OfflineManifest list = OfflineManifest::fromJson(Json{{"event_uuid", test::eventId},
                                                                     {"event_name", "Gala"},
                                                                     {"manifest_hash", "m-pages"},
                                                                     {"generated_at", "2026-03-14T17:00:00.000"},
                                                                     {"cursor", "cursor-pages"},
                                                                     {"tickets", tickets}});
        const ManifestWireText text(list, json::dump(tickets).size() / 8);
        QVERIFY(text.pageCount() >= 8);

        TaskProbe<std::shared_ptr<ScanController>> join(peer->joinScannerSession(pairing, "Door 4"));
        QVERIFY(spinFor([&] { return join.done() || (host.connectionCount() == 1 && host.last().keyProofValid); }));
        QVERIFY(spinFor([&] { return join.done() || peer->coordinator()->hasPeerLink(); }));
        for (size_t page = 0; page < text.pageCount() && !join.done(); ++page) {
            host.send(0, "manifest", json::parse(text.pageData(page)));
            for (int step = 0; step < 16 && !join.done(); ++step) {
                if (step % 4 == 0)
                    host.send(0, "heartbeat", {{"master_device_id", test::hostDevice}});
                _clock.advance(250ms);
                spinFor([] { return false; }, 5ms);
            }
        }
        QVERIFY(spinFor([&] {
            _clock.advance(250ms);
            return join.done();
        }));
        const auto scanner = join.value();
        QCOMPARE(scanner->manifest().manifestHash(), std::string("m-pages"));
        QCOMPARE(scanner->manifest().tickets().size(), size_t(80));
        QVERIFY(!peer->coordinator()->listProgress());
        scanner->dispose();
    }
};

KR_CONTROLLER_BED_MAIN(TestScannerSessions)
#include "tst_scanner_sessions.moc"
