#include "core/crypto.h"
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QDir>
#include <QtTest>

using namespace kr;
using kr::test::await;
using kr::test::TaskProbe;

namespace {

int64_t pragmaValue(const SqliteConnectionPtr &db, const std::string &pragma)
{
    const auto row = await(db->queryFirst("PRAGMA " + pragma));
    return row->begin()->is_string() ? -1 : row->begin()->get<int64_t>();
}

std::string accountFile(const std::string &userId)
{
    // Built apart from the store, so a change in its naming shows up here. The id is hashed as
    // given; pass it already trimmed.
    return "korimbet_raruda_account_" + crypto::sha256Hex(std::string_view(userId)) + ".sqlite";
}

std::string peerFile(const std::string &deviceId, const std::string &sessionId)
{
    // Device and session are joined with a colon before hashing: device-a and session-1 hash as
    // "device-a:session-1", so either one changes the file name.
    return "korimbet_raruda_peer_" + crypto::sha256Hex(std::string_view(deviceId + ":" + sessionId)) + ".sqlite";
}

// Other exception types pass through and fail the test, so a matching text also proves the type.
template<typename Error>
std::string failureText(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.message();
    }
    // Matches no expected text, so an action that wrongly succeeds shows up in the comparison.
    return "no failure";
}

} // namespace

class TestLocalDatabaseFiles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void mainFileIsCreatedWithItsSettings();
    void concurrentFirstOpensMakeOneConnection();
    void singleInstanceDecidesSharing();
    void mainFileOfANewerVersionIsOnlyStamped();
    void failedMainOpenIsRetried();
    void accountScopeFileAndName_data();
    void accountScopeFileAndName();
    void blankScopeKeysFailBeforeAnyFile_data();
    void blankScopeKeysFailBeforeAnyFile();
    void activatingTheCurrentScopeKeepsItsConnection();
    void peerScopeFilesAreKeyedByStation();
    void resumingAnUnknownSessionKeepsTheScope();
    void withoutScopeScopeOperationsFail();
    void switchClosesTheOldScopeFirst();
    void queuedChangesRunInOrderPastAFailure();
    void closeEndsBothFilesAndOpenComesBack();
    void emptyRecordedScopeFileIsSetAside_data();
    void emptyRecordedScopeFileIsSetAside();
    void unreadableStoredJsonSetsTheFileAside_data();
    void unreadableStoredJsonSetsTheFileAside();

private:
    std::unique_ptr<kr::test::TempAppDir> _dir;
    // Not renewed by init(), so whatever one case stores here is still there in the next, unlike
    // the files.
    InMemorySecureStorage _storage;
    std::string dir() const { return _dir->path().toStdString(); }
    LocalDatabase::DirectoryProvider provider() const
    {
        return [path = dir()] { return path; };
    }
    QStringList files() const
    {
        // The pattern leaves out SQLite's -wal and -shm companions, so the counts are of databases
        // alone.
        return QDir(_dir->path()).entryList({QStringLiteral("*.sqlite")}, QDir::Files, QDir::Name);
    }
    // Writes the device row directly, so that peer file names can be predicted. It must run before
    // the first peer scope, which otherwise creates an identity of its own.
    void addDevice(LocalDatabase &store, const std::string &deviceId)
    {
        auto main = await(store._mainDatabase());
        await(main->execute("INSERT INTO local_devices (device_id, device_name, platform, app_version, host_capable, "
                            "created_at) VALUES (?, 'Door scanner', 'linux', '1.0.0', 1, '2026-03-14T18:00:00.000')",
                            {deviceId}));
    }
};

void TestLocalDatabaseFiles::init()
{
    // Each case starts on an empty directory, so the process-wide registry of
    // shared connections holds nothing of an earlier case.
    _dir = std::make_unique<kr::test::TempAppDir>();
}

void TestLocalDatabaseFiles::mainFileIsCreatedWithItsSettings()
{
    LocalDatabase store(provider(), _storage);
    await(store.open());
    QCOMPARE(files(), QStringList{QStringLiteral("korimbet_raruda.sqlite")});
    auto main = await(store._mainDatabase());
    QCOMPARE(pragmaValue(main, "user_version"), 14);
    // SQLite keeps this and foreign_keys per connection and not in the file, so they have to be
    // set at each opening; 500 is in milliseconds.
    QCOMPARE(pragmaValue(main, "busy_timeout"), 500);
    QCOMPARE(pragmaValue(main, "foreign_keys"), 1);
    QCOMPARE(await(main->queryFirst("PRAGMA journal_mode"))->at("journal_mode").get<std::string>(), "wal");
    await(store.close());
}

void TestLocalDatabaseFiles::concurrentFirstOpensMakeOneConnection()
{
    // The false keeps the shared registry out of it: the two calls must meet inside the one store.
    LocalDatabase store(provider(), _storage, false);
    TaskProbe<SqliteConnectionPtr> first(store._mainDatabase());
    TaskProbe<SqliteConnectionPtr> second(store._mainDatabase());
    QVERIFY(kr::test::spinFor([&] { return first.done() && second.done(); }));
    // Two null pointers would compare equal as well, so this comes first.
    QVERIFY(first.value());
    QCOMPARE(first.value().get(), second.value().get());
    await(store.close());
}

void TestLocalDatabaseFiles::singleInstanceDecidesSharing()
{
    LocalDatabase app(provider(), _storage);
    LocalDatabase second(provider(), _storage);
    LocalDatabase background(provider(), _storage, false);
    auto appMain = await(app._mainDatabase());
    // Stores with the default setting get the same connection object, not merely the same file.
    QCOMPARE(await(second._mainDatabase()).get(), appMain.get());
    auto backgroundMain = await(background._mainDatabase());
    QVERIFY(backgroundMain.get() != appMain.get());
    // The background instance closes its own connection only.
    await(background.close());
    QVERIFY(!backgroundMain->isOpen());
    QVERIFY(appMain->isOpen());
    await(app.close());
}

void TestLocalDatabaseFiles::mainFileOfANewerVersionIsOnlyStamped()
{
    {
        // Makes a current file, then turns it into one from a later version: an extra table, a
        // table gone, and version 20 instead of 14. The close lets the next store open it anew.
        LocalDatabase scratch(provider(), _storage, false);
        auto main = await(scratch._mainDatabase());
        await(main->execute("CREATE TABLE from_the_future (x INTEGER)"));
        await(main->execute("DROP TABLE local_devices"));
        await(main->execute("PRAGMA user_version = 20"));
        await(scratch.close());
    }
    LocalDatabase store(provider(), _storage);
    auto main = await(store._mainDatabase());
    QCOMPARE(pragmaValue(main, "user_version"), 14);
    // The version went from 20 back to 14, but local_devices is still missing, so no tables were
    // created, and from_the_future is still there, so it wasn't dropped.
    const auto tables = await(main->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    QCOMPARE(Json(tables).dump(), R"([{"name":"anonymous_peer_resumes"},{"name":"auth_sessions"},{"name":"from_the_future"}])");
    await(store.close());
}

void TestLocalDatabaseFiles::failedMainOpenIsRetried()
{
    bool available = false;
    // available is captured by reference, so the same store sees it change; path is a copy.
    LocalDatabase store([&available, path = dir()] {
        if (!available)
            throw PlatformError("no_directory", "The platform has no application-support directory.");
        return path;
    }, _storage);
    QVERIFY_THROWS_EXCEPTION(PlatformError, await(store.open()));
    QVERIFY(files().isEmpty());
    available = true;
    // The second attempt asks the provider again; a remembered failure would throw here too.
    await(store.open());
    QVERIFY(await(store._mainDatabase())->isOpen());
    await(store.close());
}

void TestLocalDatabaseFiles::accountScopeFileAndName_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("key");
    QTest::newRow("plain id") << "user-1" << "user-1";
    // Blanks at either end, tabs and line breaks included, don't count as part of the id.
    QTest::newRow("surrounding blanks") << "  user-1\t\n" << "user-1";
    QTest::newRow("non-ASCII id") << "bénédicte’s" << "bénédicte’s";
}

void TestLocalDatabaseFiles::accountScopeFileAndName()
{
    QFETCH(QString, given);
    QFETCH(QString, key);
    LocalDatabase store(provider(), _storage);
    await(store.activateAccountScope(given.toStdString()));
    const auto name = accountFile(key.toStdString());
    // The scope is identified by its bare file name; the connection's path adds the directory.
    QCOMPARE(store.captureScope(), name);
    QVERIFY(files().contains(QString::fromStdString(name)));
    auto scope = await(store._scopeDatabase());
    QCOMPARE(scope->path(), dir() + "/" + name);
    QCOMPARE(pragmaValue(scope, "user_version"), LocalDatabase::kScopeSchemaVersion);
    QCOMPARE(pragmaValue(scope, "busy_timeout"), 500);
    QCOMPARE(pragmaValue(scope, "foreign_keys"), 1);
    await(store.close());
}

void TestLocalDatabaseFiles::blankScopeKeysFailBeforeAnyFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("named");
    QTest::newRow("account, empty") << "account" << "" << "scannerUserId";
    QTest::newRow("account, blanks") << "account" << " \t " << "scannerUserId";
    QTest::newRow("activate peer") << "peer" << "   " << "sessionUuid";
    QTest::newRow("resume peer") << "resume" << "" << "sessionUuid";
}

void TestLocalDatabaseFiles::blankScopeKeysFailBeforeAnyFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, named);
    LocalDatabase store(provider(), _storage);
    const auto text = failureText<ArgumentError>([&] {
        if (kind == QLatin1String("account"))
            await(store.activateAccountScope(value.toStdString()));
        else if (kind == QLatin1String("peer"))
            await(store.activatePeerScope(value.toStdString()));
        else
            await(store.resumePeerScope(value.toStdString()));
    });
    QVERIFY2(text.find(named.toStdString()) != std::string::npos, text.c_str());
    // Not even the main file is there: the key is checked before a file is opened.
    QVERIFY(files().isEmpty());
}

void TestLocalDatabaseFiles::activatingTheCurrentScopeKeepsItsConnection()
{
    LocalDatabase store(provider(), _storage, false);
    await(store.activateAccountScope("user-1"));
    auto scope = await(store._scopeDatabase());
    // Trimmed, this is the current scope, so nothing is closed or reopened.
    await(store.activateAccountScope(" user-1 "));
    QVERIFY(scope->isOpen());
    QCOMPARE(await(store._scopeDatabase()).get(), scope.get());
    await(store.close());
    QVERIFY(!scope->isOpen());
}

void TestLocalDatabaseFiles::peerScopeFilesAreKeyedByStation()
{
    LocalDatabase first(provider(), _storage, false);
    // The first peer scope creates the station's identity that names it.
    await(first.activatePeerScope(" session-1 "));
    // Loads the identity made by the activation above, whose id is needed to work out the expected
    // name.
    const auto created = await(first.loadOrCreateDeviceIdentity());
    QCOMPARE(first.captureScope(), peerFile(created.deviceId(), "session-1"));
    await(first.close());

    // Another installation joining the same session gets a file of its own.
    kr::test::TempAppDir otherDir;
    LocalDatabase other([path = otherDir.path().toStdString()] { return path; }, _storage, false);
    // This store has the same secure storage, but a directory and device row of its own: the name
    // hashes "device-b:session-1".
    addDevice(other, "device-b");
    await(other.activatePeerScope("session-1"));
    QCOMPARE(other.captureScope(), peerFile("device-b", "session-1"));
    QVERIFY(other.captureScope() != peerFile("device-a", "session-1"));
    await(other.close());
}

void TestLocalDatabaseFiles::resumingAnUnknownSessionKeepsTheScope()
{
    LocalDatabase store(provider(), _storage, false);
    addDevice(store, "device-a");
    // Activating once makes session-1 known; the move to an account then gives the failed resume a
    // scope to keep.
    await(store.activatePeerScope("session-1"));
    await(store.activateAccountScope("user-1"));
    auto account = await(store._scopeDatabase());

    // An unknown session is an answer, not an exception; it leaves the account's connection in
    // place and makes no file.
    QCOMPARE(await(store.resumePeerScope("never-joined")), false);
    QCOMPARE(store.captureScope(), accountFile("user-1"));
    QCOMPARE(await(store._scopeDatabase()).get(), account.get());
    QVERIFY(!files().contains(QString::fromStdString(peerFile("device-a", "never-joined"))));

    QCOMPARE(await(store.resumePeerScope("session-1")), true);
    QCOMPARE(store.captureScope(), peerFile("device-a", "session-1"));
    QVERIFY(!account->isOpen());
    QCOMPARE(await(store.resumePeerScope("session-1")), true);
    await(store.close());
}

void TestLocalDatabaseFiles::withoutScopeScopeOperationsFail()
{
    LocalDatabase store(provider(), _storage);
    QCOMPARE(failureText<StateError>([&] { await(store._scopeDatabase()); }),
             "An account or peer storage scope is required.");
    QCOMPARE(failureText<StateError>([&] { store.captureScope(); }), "Capture storage has no active scope.");
    await(store.activateAccountScope("user-1"));
    await(store.deactivateScope());
    QCOMPARE(failureText<StateError>([&] { await(store._scopeDatabase()); }),
             "An account or peer storage scope is required.");
    await(store.close());
}

void TestLocalDatabaseFiles::switchClosesTheOldScopeFirst()
{
    LocalDatabase store(provider(), _storage, false);
    await(store.activateAccountScope("user-1"));
    // Held across the switch to show that a pointer doesn't keep the file open.
    auto old = await(store._scopeDatabase());

    // TaskProbe holds the running switch so that the case can look at the store halfway; await
    // would wait for its end.
    TaskProbe<void> switching(store.activateAccountScope("user-2"));
    // The old file is closed before the new one opens; in between there is no scope.
    QCOMPARE(failureText<StateError>([&] { await(store._scopeDatabase()); }),
             "An account or peer storage scope is required.");
    QVERIFY(kr::test::spinFor([&] { return switching.done(); }));
    // Rethrows a failure of the switch, which done() alone would hide.
    switching.value();
    QCOMPARE(store.captureScope(), accountFile("user-2"));
    // Work that still holds the old connection fails with the driver's error.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(old->query("SELECT 1")));
    await(store.close());
}

void TestLocalDatabaseFiles::queuedChangesRunInOrderPastAFailure()
{
    LocalDatabase store(provider(), _storage, false);
    // Four changes are started without waiting in between. The blank one is refused in its turn
    // and must not stop those behind it.
    TaskProbe<void> first(store.activateAccountScope("user-1"));
    TaskProbe<void> failing(store.activateAccountScope("  "));
    TaskProbe<void> third(store.activateAccountScope("user-3"));
    TaskProbe<void> last(store.activateAccountScope("user-4"));
    QVERIFY(kr::test::spinFor([&] { return last.done(); }));
    // Waiting for the last alone is enough if they run in order: the earlier ones must then be
    // done.
    QVERIFY(first.done() && failing.done() && third.done());
    first.value();
    QVERIFY_THROWS_EXCEPTION(ArgumentError, failing.value());
    third.value();
    last.value();
    QCOMPARE(store.captureScope(), accountFile("user-4"));
    // A main file would make it four: activating an account this way doesn't create one.
    QCOMPARE(files().size(), 3); // the three account files, opened one after another
    await(store.close());
}

void TestLocalDatabaseFiles::closeEndsBothFilesAndOpenComesBack()
{
    LocalDatabase store(provider(), _storage);
    await(store.activateAccountScope("user-1"));
    auto main = await(store._mainDatabase());
    auto scope = await(store._scopeDatabase());
    await(store.close());
    QVERIFY(!main->isOpen());
    QVERIFY(!scope->isOpen());
    QVERIFY_THROWS_EXCEPTION(StateError, store.captureScope());

    // A later data operation opens the main file again; no scope is current.
    auto reopened = await(store._mainDatabase());
    QVERIFY(reopened->isOpen());
    // main is still held, so its address can't have been reused for the new connection.
    QVERIFY(reopened.get() != main.get());
    QVERIFY_THROWS_EXCEPTION(StateError, await(store._scopeDatabase()));
    await(store.close());
}

// SQLite reads an empty file as a new database. Where the main file records
// the scope (a stored account, a resume pointer) an empty one lost what it
// held: it is set aside and told; a first sign-in simply uses it.
void TestLocalDatabaseFiles::emptyRecordedScopeFileIsSetAside_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("setAside");
    QTest::newRow("resumed peer session") << "resume" << true;
    QTest::newRow("stored account") << "recorded" << true;
    QTest::newRow("account signing in anew") << "new" << false;
}

void TestLocalDatabaseFiles::emptyRecordedScopeFileIsSetAside()
{
    QFETCH(QString, how);
    QFETCH(bool, setAside);
    LocalDatabase store(provider(), _storage, false);
    addDevice(store, "device-a");
    const bool peer = how == "resume";
    const std::string name = peer ? peerFile("device-a", "session-1") : accountFile("user-1");
    // Puts a file of zero bytes under the exact name the store will look for; under another name
    // it would go unnoticed.
    QFile empty(_dir->filePath(QString::fromStdString(name)));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();

    // Session-1 was not activated in this directory; the file under its name is enough for the
    // resume to return true. The account's second argument says whether it is already stored,
    // which decides between damage and a new database.
    if (peer)
        QVERIFY(await(store.resumePeerScope("session-1")));
    else
        await(store.activateAccountScope("user-1", how == "recorded"));
    const auto damaged = store.takeDamagedFiles();
    QCOMPARE(damaged.size(), size_t(setAside ? 1 : 0));
    if (setAside) {
        QCOMPARE(damaged[0].fileName, name);
        QVERIFY(!damaged[0].owedScans);
        const QFileInfo aside(QString::fromStdString(damaged[0].movedTo));
        // The empty original is moved and not deleted, still with its zero bytes.
        QVERIFY(aside.exists() && aside.size() == 0);
        QVERIFY(aside.fileName().startsWith(QString::fromStdString(name) + ".damaged-"));
    }
    // Either way a sound store is open now, and nothing more is told.
    QCOMPARE(store.captureScope(), name);
    QCOMPARE(await(store.countUndeliveredScopeScans()), int64_t(0));
    QVERIFY(store.takeDamagedFiles().empty());
    await(store.close());
}

// Bytes flipped inside a stored JSON value pass SQLite's quick check. Text
// that the JSON codec cannot parse is damage all the same: the file is set
// aside when it is opened, before any reader meets it, and its rows come
// back in a fresh file. A value that parses stays, whatever its shape: its
// reader decides what it means.
void TestLocalDatabaseFiles::unreadableStoredJsonSetsTheFileAside_data()
{
    QTest::addColumn<QByteArray>("roles");
    // Number of sessions of about 1 MiB each put in before the one under test.
    QTest::addColumn<int>("readableMiB");
    QTest::addColumn<bool>("setAside");
    QTest::newRow("cut short") << QByteArray(R"(["admin")") << 0 << true;
    // 0xC3 opens a two-byte character and needs a byte from 0x80 to 0xBF next; the letter i is
    // 0x69.
    QTest::newRow("broken UTF-8 in a string") << QByteArray("[\"adm\xC3in\"]") << 0 << true;
    QTest::newRow("an object parses") << QByteArray(R"({"admin":true})") << 0 << false;
    // Checked a part at a time while more is read: found all the same.
    QTest::newRow("cut short after 24 MiB that parse") << QByteArray(R"(["admin")") << 24 << true;
    QTest::newRow("an object after 24 MiB that parse") << QByteArray(R"({"admin":true})") << 24 << false;
}

void TestLocalDatabaseFiles::unreadableStoredJsonSetsTheFileAside()
{
    QFETCH(QByteArray, roles);
    QFETCH(int, readableMiB);
    QFETCH(bool, setAside);
    {
        LocalDatabase store(provider(), _storage, false);
        // Each filler text of 1 << 20 letters becomes a one-element array, which parses. Ids such
        // as other-0 are inserted first and also sort before u, the session under test.
        auto main = await(store._mainDatabase());
        // Sessions of others, read before this one, each a MiB of JSON.
        for (int n = 0; n < readableMiB; ++n)
            await(main->execute("INSERT INTO auth_sessions VALUES (?, 'Bo', 'bo@example.com', NULL, json_array(?), 0, "
                                "'2026-03-14T18:00:00.000')",
                                {"other-" + std::to_string(n), std::string(1 << 20, 'r')}));
        // CAST makes the column hold text with these exact bytes, even where they aren't valid
        // UTF-8.
        await(main->execute("INSERT INTO auth_sessions VALUES ('u', 'Ada', 'ada@example.com', NULL, CAST(? AS TEXT), "
                            "0, '2026-03-14T18:00:00.000')",
                            {roles.toStdString()}));
        await(store.close());
    }
    for (int start = 0; start < 2; ++start) {
        LocalDatabase store(provider(), _storage, false);
        await(store.open());
        const auto damaged = store.takeDamagedFiles();
        // Told once: the next start opens the clean file.
        QCOMPARE(damaged.size(), size_t(setAside && start == 0 ? 1 : 0));
        if (!damaged.empty()) {
            QCOMPARE(damaged[0].fileName, std::string(LocalDatabase::kMainFileName));
            QCOMPARE(damaged[0].reason, std::string("stored JSON does not parse (auth_sessions.roles_json)"));
            QFile aside(QString::fromStdString(damaged[0].movedTo));
            QVERIFY(aside.open(QIODevice::ReadOnly));
            // The damaged bytes survive unchanged in the file set aside, so they can still be
            // looked at.
            QVERIFY(aside.readAll().contains(roles));
        }
        // The fresh file holds the sessions all the same; the one whose roles
        // did not parse is kept without them (the backend gives them again).
        const auto sessions = await(await(store._mainDatabase())->queryFirst("SELECT COUNT(*) AS n FROM auth_sessions"));
        // With 24 fillers that makes 25 rows, on both starts.
        QCOMPARE(sessions->at("n").get<int64_t>(), readableMiB + 1);
        // Without fillers the tested session is the only row, so loadAuthSession has no other to
        // return.
        if (readableMiB == 0) {
            const auto session = await(store.loadAuthSession());
            QVERIFY(session);
            // The row with an object loads as well, but what its roles become is left unchecked
            // here.
            if (setAside)
                QVERIFY(session->roles().empty());
        }
        await(store.close());
    }
}

QTEST_GUILESS_MAIN(TestLocalDatabaseFiles)
#include "tst_local_database_files.moc"

