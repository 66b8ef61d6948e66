/*
 * Stores scanner sessions, session rosters and lists of trusted devices and certificates through
 * LocalDatabase, then reads them back through the store or with raw SQL on its connection. A
 * session's secret is sealed with a key kept in the secure storage, so tests tamper with that
 * storage as well as with the stored rows. Saving a roster entry also feeds both trust tables when
 * its fingerprint is in canonical form. init() gives each run a new directory, empty secure
 * storage and an active scope; makeStore() can then open a second store on the same directory and
 * storage.
 */
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace kr;
using kr::test::await;
using kr::test::TaskProbe;

namespace {

// Canonical form is 64 lower-case hexadecimal characters. The two differ from the first character
// on, and A sorts before B, which fixes the order in the expected trust lists.
const std::string kFingerprintA(64, 'a');
const std::string kFingerprintB = std::string(63, 'b') + "0";
// Long and distinctive, so that a search through the raw bytes of the database files cannot hit it
// by chance.
const std::string kSecret = "s3cret-4f9c2e7a-only-in-memory";

// Sets each optional field, and mixes a local start time with a UTC expiry so that the round trip
// covers both stored forms.
ScannerSession fullSession()
{
    return ScannerSession(ScannerSession::Fields{
        .sessionUuid = "session-1",
        .eventUuid = "event-1",
        .manifestHash = "m-hash",
        .role = SessionRole::master,
        .leaderTerm = 3,
        .startedAt = Timestamp::local(2026, 3, 14, 18, 0, 0, 5000),
        .localIp = "10.0.0.5",
        .localPort = 48123,
        .joinToken = "join-token",
        .joinTokenExpiresAt = Timestamp::utc(2026, 3, 14, 19, 0, 0),
        .sessionSecret = kSecret,
        .pairingProtocolVersion = 3,
        .masterDeviceId = "device-a",
        .hostCertificateFingerprint = kFingerprintA,
        .participantLabel = "Door 1",
    });
}

// Leaves the optional fields unset, the secret among them, so saving such a session needs no key.
// The protocol version is not given either and is stored as 1.
ScannerSession minimalSession(const std::string &id, const std::string &event, Timestamp startedAt)
{
    return ScannerSession(ScannerSession::Fields{
        .sessionUuid = id,
        .eventUuid = event,
        .manifestHash = "m",
        .role = SessionRole::peer,
        .leaderTerm = 1,
        .startedAt = startedAt,
    });
}

// Without a fingerprint the entry goes into the roster but adds no trust rows. The session can be
// changed to build entries that do not belong to session-1.
RosterEntry entry(const std::string &device, Timestamp lastSeen, std::optional<std::string> fingerprint = {},
                  const std::string &session = "session-1")
{
    return RosterEntry(RosterEntry::Fields{
        .sessionUuid = session,
        .eventUuid = "event-1",
        .deviceId = device,
        .deviceName = device + " scanner",
        .platform = "macos",
        .lastSeenAt = lastSeen,
        .certificateFingerprint = std::move(fingerprint),
    });
}

// Charging is set to false rather than left out, because false and unknown must stay apart. The
// last argument of the time is 500 microseconds, which needs six decimals in the stored text.
RosterEntry fullEntry()
{
    return RosterEntry(RosterEntry::Fields{
        .sessionUuid = "session-1",
        .eventUuid = "event-1",
        .deviceId = "device-b",
        .deviceName = "Side door",
        .platform = "linux",
        .hostCapable = true,
        .role = SessionRole::backup,
        .leaderTerm = 4,
        .lastSeenAt = Timestamp::utc(2026, 3, 14, 18, 0, 1, 500),
        .lastLogIndex = 17,
        .currentIp = "10.0.0.6",
        .currentPort = 50000,
        .batteryLevel = 0.5,
        .isCharging = false,
        .participantLabel = "Side",
        .scannerUserId = "user-9",
        .certificateFingerprint = kFingerprintB,
    });
}

// Joins the contents of every file whose name starts with the prefix, which takes in a journal
// lying beside the database. A file that cannot be opened adds nothing, so the caller also checks
// that there are bytes at all.
QByteArray fileBytes(const QString &dir, const QString &prefix)
{
    QByteArray bytes;
    for (const auto &name : QDir(dir).entryList({prefix + "*"}, QDir::Files)) {
        QFile file(QDir(dir).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    return bytes;
}

// One line per row with the cells in column order, and a dash for NULL. Other cells must be
// strings. Row order is kept, so comparisons also check the order in which the store lists its
// entries.
QString trustText(const SqlRows &rows)
{
    QStringList lines;
    for (const auto &row : rows) {
        QStringList cells;
        for (const auto &cell : row)
            cells << (cell.is_null() ? QStringLiteral("-") : QString::fromStdString(cell.get<std::string>()));
        lines << cells.join(QLatin1Char('|'));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestSessionStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void sessionRoundTrip_data();
    void sessionRoundTrip();
    void savingASessionReplacesItsWholeRow();
    void storedSessionValuesAreReadLeniently_data();
    void storedSessionValuesAreReadLeniently();
    void latestSessionOfAnEvent();
    void secretIsSealedAtRest();
    void plainSecretFromAnEarlierVersionReadsAsItStands();
    void sealedSecretThatDoesNotOpenReadsAsNone_data();
    void sealedSecretThatDoesNotOpenReadsAsNone();
    void failingSecureStorage_data();
    void failingSecureStorage();
    void racingFirstSealsMakeOneKey();
    void rosterRoundTripNewestFirst();
    void storedRosterRoleIsReadByExactName_data();
    void storedRosterRoleIsReadByExactName();
    void rosterEntriesTrustOnlyCanonicalFingerprints_data();
    void rosterEntriesTrustOnlyCanonicalFingerprints();
    void replacingTheRosterIsAllOrNothing_data();
    void replacingTheRosterIsAllOrNothing();
    void trustKeepsTheLastAddressAndEveryCertificate();
    void trustedDeviceListsSkipMalformedEntries();
    void trustListsLookAtTheFirst200Entries_data();
    void trustListsLookAtTheFirst200Entries();
    void trustListsOfNoSessionTouchNothing();
    void everyOperationNeedsAScope();

private:
    // A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass
    // literals.
    int64_t count(const std::string &table)
    {
        return await(_scope->queryFirst("SELECT count(*) AS n FROM " + table))->at("n").get<int64_t>();
    }
    // Reads the column past the store, so the result is the sealed text. The row must exist and
    // have a secret, since NULL does not convert to a string.
    std::string storedSecret(const std::string &session)
    {
        return await(_scope->queryFirst("SELECT session_secret FROM scanner_sessions WHERE session_uuid = ?",
                                        {session}))
            ->at("session_secret")
            .get<std::string>();
    }
    // Built on the current directory and secure storage, so a second call behaves like a restart
    // of the program with its files and keys still there.
    std::unique_ptr<LocalDatabase> makeStore()
    {
        return std::make_unique<LocalDatabase>([path = _dir->path().toStdString()] { return path; }, _storage, false);
    }

    std::unique_ptr<kr::test::TempAppDir> _dir;
    InMemorySecureStorage _storage;
    std::unique_ptr<LocalDatabase> _store;
    SqliteConnectionPtr _scope;
};

void TestSessionStorage::init()
{
    _dir = std::make_unique<kr::test::TempAppDir>();
    // A new storage also drops the failure hook and the write count of the previous run, which the
    // key tests depend on.
    _storage = InMemorySecureStorage();
    _store = makeStore();
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

void TestSessionStorage::cleanup()
{
    // The test's connection handle goes first, so that it is not held beyond the close of the
    // store.
    _scope.reset();
    await(_store->close());
    _store.reset();
}

void TestSessionStorage::sessionRoundTrip_data()
{
    QTest::addColumn<bool>("full");
    QTest::newRow("every field") << true;
    QTest::newRow("no optional field") << false;
}

void TestSessionStorage::sessionRoundTrip()
{
    QFETCH(bool, full);
    const auto session = full ? fullSession() : minimalSession("session-1", "event-1", Timestamp::utc(2026, 3, 1));
    await(_store->saveScannerSession(session));
    QCOMPARE(await(_store->loadScannerSession("session-1")), session);
    // An id without a row gives an empty optional, not an error.
    QCOMPARE(await(_store->loadScannerSession("session-2")), std::nullopt);

    auto row = *await(_scope->queryFirst("SELECT * FROM scanner_sessions"));
    // The column holds sealed text rather than the secret, so a fixed marker replaces it before
    // the row is compared with a literal.
    if (full)
        row["session_secret"] = "[sealed]";
    // Local times are written without a suffix and UTC times with Z, both with three decimals
    // here. The dump also pins the order of the columns and shows unset fields as NULL.
    const std::string expected =
        full ? R"({"session_uuid":"session-1","event_uuid":"event-1","manifest_hash":"m-hash","role":"master",)"
               R"("leader_term":3,"local_ip":"10.0.0.5","local_port":48123,"join_token":"join-token",)"
               R"("join_token_expires_at":"2026-03-14T19:00:00.000Z","session_secret":"[sealed]",)"
               R"("pairing_protocol_version":3,"master_device_id":"device-a","local_participant_label":"Door 1",)"
               R"("started_at":"2026-03-14T18:00:00.005","host_certificate_fingerprint":")" +
                   kFingerprintA + R"("})"
             : R"({"session_uuid":"session-1","event_uuid":"event-1","manifest_hash":"m","role":"peer",)"
               R"("leader_term":1,"local_ip":null,"local_port":null,"join_token":null,)"
               R"("join_token_expires_at":null,"session_secret":null,"pairing_protocol_version":1,)"
               R"("master_device_id":null,"local_participant_label":null,"started_at":"2026-03-01T00:00:00.000Z",)"
               R"("host_certificate_fingerprint":null})";
    QCOMPARE(json::dump(row), expected);
}

void TestSessionStorage::savingASessionReplacesItsWholeRow()
{
    await(_store->saveScannerSession(fullSession()));
    // Same id, another event and no optional fields. Equality after loading shows that nothing of
    // the first row, such as its secret or address, shines through.
    const auto bare = minimalSession("session-1", "event-2", Timestamp::local(2026, 3, 15));
    await(_store->saveScannerSession(bare));
    QCOMPARE(count("scanner_sessions"), 1);
    QCOMPARE(await(_store->loadScannerSession("session-1")), bare);
}

void TestSessionStorage::storedSessionValuesAreReadLeniently_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("stored"); // "null" for NULL
    QTest::addColumn<QString>("read");
    QTest::newRow("role backup") << "role" << "backup" << "backup";
    // Roles are matched by exact spelling, so a capital makes the name unknown, and an unknown
    // role reads as peer.
    QTest::newRow("role with a capital") << "role" << "Master" << "peer";
    QTest::newRow("unknown role") << "role" << "observer" << "peer";
    // A row without a version reads as protocol version 1, the same value that a session built
    // without one has.
    QTest::newRow("no protocol version") << "pairing_protocol_version" << "null" << "1";
    QTest::newRow("protocol version 2") << "pairing_protocol_version" << "2" << "2";
}

void TestSessionStorage::storedSessionValuesAreReadLeniently()
{
    QFETCH(QString, column);
    QFETCH(QString, stored);
    QFETCH(QString, read);
    await(_store->saveScannerSession(minimalSession("session-1", "event-1", Timestamp::local(2026, 3, 1))));
    // Files of earlier versions may hold what a fresh file's constraints refuse,
    // so the reader is given the row directly.
    auto row = *await(_scope->queryFirst("SELECT * FROM scanner_sessions"));
    // Builds the cell with the type the column has: text for a role, a number for the version, or
    // null.
    row[column.toStdString()] = stored == "null" ? Json() : column == "role" ? Json(stored.toStdString())
                                                                              : Json(stored.toLongLong());
    const auto sessions = await(_store->_scannerSessionsFromSql({row}));
    QCOMPARE(sessions.size(), size_t(1));
    const QString got = column == "role" ? QString::fromStdString(std::string(writtenForm(sessions[0].role())))
                                         : QString::number(sessions[0].pairingProtocolVersion());
    QCOMPARE(got, read);
}

void TestSessionStorage::latestSessionOfAnEvent()
{
    await(_store->saveScannerSession(minimalSession("older", "event-1", Timestamp::local(2026, 3, 1, 9))));
    await(_store->saveScannerSession(minimalSession("newer", "event-1", Timestamp::local(2026, 3, 2, 9))));
    // Started later than both sessions of event-1, so it would win if the event were not part of
    // the search.
    await(_store->saveScannerSession(minimalSession("other", "event-2", Timestamp::local(2026, 4, 1, 9))));
    // The later start time decides between the two sessions of the event.
    QCOMPARE(await(_store->loadLatestScannerSession("event-1"))->sessionUuid(), "newer");
    QCOMPARE(await(_store->loadLatestScannerSession("event-3")), std::nullopt);
}

void TestSessionStorage::secretIsSealedAtRest()
{
    await(_store->saveScannerSession(fullSession()));
    // The prefix marks a sealed value and is what tells it apart from a plain one when the row is
    // read.
    QVERIFY(QByteArray::fromStdString(storedSecret("session-1")).startsWith("kr-sealed-v1:"));
    QVERIFY(_storage.peek(SessionSecretSealer::kKeyName, SessionSecretSealer::storageOptions()));
    // The scope's name is the start of its file names. It is fetched while the scope is still
    // active, before the store closes.
    const auto file = QString::fromStdString(_store->captureScope());
    _scope.reset();
    await(_store->close());

    // Neither the file nor its journal holds the secret.
    const auto bytes = fileBytes(_dir->path(), file);
    // Guards the search below: with no file found, the absence of the secret would prove nothing.
    // Finding the prefix afterwards shows that the bytes do include the sealed value.
    QVERIFY(bytes.size() > 0);
    QVERIFY(!bytes.contains(QByteArray::fromStdString(kSecret)));
    QVERIFY(bytes.contains("kr-sealed-v1:"));

    // Another store on the same secure storage opens it.
    _store = makeStore();
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
    QCOMPARE(await(_store->loadScannerSession("session-1"))->sessionSecret(), kSecret);
    QCOMPARE(await(_store->loadLatestScannerSession("event-1"))->sessionSecret(), kSecret);
}

void TestSessionStorage::plainSecretFromAnEarlierVersionReadsAsItStands()
{
    await(_store->saveScannerSession(minimalSession("session-1", "event-1", Timestamp::local(2026, 3, 1))));
    // Has no sealing prefix, so it is taken as the secret itself.
    await(_scope->execute("UPDATE scanner_sessions SET session_secret = 'plain-legacy-secret'"));
    QCOMPARE(await(_store->loadScannerSession("session-1"))->sessionSecret(), "plain-legacy-secret");
    // Reading plain values needs no key.
    QCOMPARE(_storage.size(), size_t(0));
}

void TestSessionStorage::sealedSecretThatDoesNotOpenReadsAsNone_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("key removed") << "key";
    QTest::newRow("key replaced") << "other key";
    QTest::newRow("moved to another session") << "move";
    QTest::newRow("altered") << "alter";
    QTest::newRow("malformed") << "malformed";
}

void TestSessionStorage::sealedSecretThatDoesNotOpenReadsAsNone()
{
    QFETCH(QString, damage);
    await(_store->saveScannerSession(fullSession()));
    // Has no secret of its own and serves as the place to which the sealed text of session-1 is
    // moved.
    await(_store->saveScannerSession(minimalSession("session-2", "event-1", Timestamp::local(2026, 3, 1))));
    auto sealed = storedSecret("session-1");
    std::string target = "session-1";
    const auto options = SessionSecretSealer::storageOptions();
    if (damage == "key") {
        await(_storage.remove(SessionSecretSealer::kKeyName, options));
    } else if (damage == "other key") {
        // A well-formed key of the same kind, so the failure comes from the key not fitting rather
        // than from a key that cannot be read.
        _storage.put(SessionSecretSealer::kKeyName, crypto::base64Encode(crypto::randomBytes(32)), options);
    } else if (damage == "move") {
        // The text and the key are both intact here. It still must not open, because a sealed
        // secret is tied to the session it was made for.
        target = "session-2";
    } else if (damage == "alter") {
        // Base64 has at most two padding characters, so the third from the end is data. Choosing B
        // where there is an A and A otherwise guarantees a change and stays within the alphabet.
        sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
    } else {
        // The prefix is right, so the value counts as sealed, but the star is not a base64
        // character.
        sealed = "kr-sealed-v1:not*base64";
    }
    await(_scope->execute("UPDATE scanner_sessions SET session_secret = ? WHERE session_uuid = ?", {sealed, target}));
    const auto loaded = await(_store->loadScannerSession(target));
    // Only the secret is lost. The session still loads with its other fields, so damage to one
    // column does not hide the row.
    QVERIFY(loaded);
    QCOMPARE(loaded->sessionSecret(), std::nullopt);
    QCOMPARE(loaded->eventUuid(), "event-1");
}

void TestSessionStorage::failingSecureStorage_data()
{
    QTest::addColumn<QString>("failing"); // read or write
    QTest::addColumn<bool>("keyExists");
    QTest::newRow("key cannot be read") << "read" << true;
    QTest::newRow("first key cannot be stored") << "write" << false;
}

void TestSessionStorage::failingSecureStorage()
{
    QFETCH(QString, failing);
    QFETCH(bool, keyExists);
    // Makes the key and a row with leader term 1. The save attempted later has term 3, so the term
    // tells which of the two is stored at the end.
    if (keyExists)
        await(_store->saveScannerSession(fullSession().copyWith({.leaderTerm = 1})));
    const auto operation =
        failing == "read" ? InMemorySecureStorage::Operation::read : InMemorySecureStorage::Operation::write;
    // Fails the chosen operation and lets the other through. With an existing key the read fails;
    // with an empty storage the read finds nothing and storing the new key fails.
    _storage.setFailureHook([operation](auto op, const std::string &, const SecureStorageOptions &)
                                -> std::optional<PlatformError> {
        if (op == operation)
            return PlatformError("7", "The keychain is not available.");
        return std::nullopt;
    });
    // A secret is never stored unsealed: the save fails and the row stays.
    QVERIFY_THROWS_EXCEPTION(PlatformError, await(_store->saveScannerSession(fullSession())));
    if (keyExists) {
        // The stored secret stays unopened rather than being read as none.
        QVERIFY_THROWS_EXCEPTION(PlatformError, await(_store->loadScannerSession("session-1")));
        // With the storage working again the earlier row opens and still has term 1, so the failed
        // save left it untouched.
        _storage.setFailureHook({});
        QCOMPARE(await(_store->loadScannerSession("session-1"))->leaderTerm(), 1);
    } else {
        QCOMPARE(count("scanner_sessions"), 0);
    }
    // Sessions without a secret do not need the keychain.
    _storage.setFailureHook([](auto, const std::string &, const SecureStorageOptions &) -> std::optional<PlatformError> {
        return PlatformError("7", "The keychain is not available.");
    });
    await(_store->saveScannerSession(minimalSession("session-3", "event-1", Timestamp::local(2026, 3, 1))));
    QVERIFY(await(_store->loadScannerSession("session-3")));
}

void TestSessionStorage::racingFirstSealsMakeOneKey()
{
    std::vector<std::unique_ptr<TaskProbe<void>>> saves;
    // All four saves are started before any is waited for, on a storage without a key, so each may
    // find that there is none yet.
    for (int i = 0; i < 4; ++i) {
        const auto session = minimalSession("session-" + std::to_string(i), "event-1", Timestamp::local(2026, 3, 1))
                                 .copyWith({.sessionSecret = "secret-" + std::to_string(i)});
        saves.push_back(std::make_unique<TaskProbe<void>>(_store->saveScannerSession(session)));
    }
    QVERIFY(kr::test::spinFor([&] {
        return std::all_of(saves.begin(), saves.end(), [](const auto &save) { return save->done(); });
    }));
    for (const auto &save : saves)
        save->value();
    // One write means that the saves agreed on a single key. If a second key had replaced the
    // first, secrets sealed with the first would no longer open below.
    QCOMPARE(_storage.writeCount(), 1);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(await(_store->loadScannerSession("session-" + std::to_string(i)))->sessionSecret(),
                 "secret-" + std::to_string(i));
}

void TestSessionStorage::rosterRoundTripNewestFirst()
{
    const auto older = entry("device-c", Timestamp::local(2026, 3, 14, 17, 0, 0));
    const auto newest = entry("device-a", Timestamp::local(2026, 3, 14, 19, 0, 0));
    auto chargingFields = entry("device-d", Timestamp::local(2026, 3, 14, 16, 0, 0)).fields();
    chargingFields.isCharging = true;
    chargingFields.batteryLevel = 1.0;
    // Saved in an order that is neither oldest nor newest first, so the sorted result has to come
    // from the query.
    for (const auto &item : {older, fullEntry(), newest, RosterEntry(chargingFields)})
        await(_store->saveRosterEntry(item));
    // The latest time of all but in another session; it must not appear in the roster of
    // session-1.
    await(_store->saveRosterEntry(entry("device-x", Timestamp::local(2026, 3, 14, 20), {}, "session-2")));

    const auto roster = await(_store->loadRoster("session-1"));
    QCOMPARE(roster.size(), size_t(4));
    QCOMPARE(roster[0], newest);
    QCOMPARE(roster[1], fullEntry());
    QCOMPARE(roster[2], older);
    QCOMPARE(roster[3], RosterEntry(chargingFields));
    // Unknown charging state stays unknown; false stays false.
    QCOMPARE(roster[0].isCharging(), std::nullopt);
    QCOMPARE(roster[1].isCharging(), std::optional<bool>(false));
    const auto row = await(_scope->queryFirst("SELECT * FROM session_roster WHERE device_id = 'device-b'"));
    // Flags are stored as 1 and 0, and the 500 microseconds after the full second appear as
    // .000500.
    QCOMPARE(json::dump(*row), R"({"session_uuid":"session-1","event_uuid":"event-1","device_id":"device-b",)"
                               R"("device_name":"Side door","platform":"linux","host_capable":1,)"
                               R"("current_ip":"10.0.0.6","current_port":50000,"role":"backup","leader_term":4,)"
                               R"("last_seen_at":"2026-03-14T18:00:01.000500Z","last_log_index":17,)"
                               R"("battery_level":0.5,"is_charging":0,"participant_label":"Side",)"
                               R"("authenticated_scanner_user_id":"user-9","certificate_fingerprint":")" +
                                   kFingerprintB + R"("})");
}

void TestSessionStorage::storedRosterRoleIsReadByExactName_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("read");
    QTest::newRow("backup") << "backup" << "backup";
    QTest::newRow("master") << "master" << "master";
    // Matching is exact here too: neither case nor a trailing blank is forgiven, and what does not
    // match reads as peer.
    QTest::newRow("with a capital") << "Master" << "peer";
    QTest::newRow("with a blank") << "master " << "peer";
}

void TestSessionStorage::storedRosterRoleIsReadByExactName()
{
    QFETCH(QString, stored);
    QFETCH(QString, read);
    await(_store->saveRosterEntry(entry("device-a", Timestamp::local(2026, 3, 14))));
    // The roster table accepts these values, so they are written in place and read through the
    // ordinary load.
    await(_scope->execute("UPDATE session_roster SET role = ?", {stored.toStdString()}));
    QCOMPARE(QString::fromStdString(std::string(writtenForm(await(_store->loadRoster("session-1")).at(0).role()))),
             read);
}

void TestSessionStorage::rosterEntriesTrustOnlyCanonicalFingerprints_data()
{
    QTest::addColumn<QString>("fingerprint"); // "-" for none
    QTest::addColumn<bool>("trusted");
    // The rows below each break one part of the canonical form: case, length or alphabet. A
    // missing fingerprint is simply not trusted.
    QTest::newRow("canonical") << QString::fromStdString(kFingerprintA) << true;
    QTest::newRow("upper case") << QString::fromStdString(std::string(64, 'A')) << false;
    QTest::newRow("too short") << QString::fromStdString(std::string(63, 'a')) << false;
    QTest::newRow("not hexadecimal") << QString::fromStdString(std::string(63, 'a') + "g") << false;
    QTest::newRow("none") << "-" << false;
}

void TestSessionStorage::rosterEntriesTrustOnlyCanonicalFingerprints()
{
    QFETCH(QString, fingerprint);
    QFETCH(bool, trusted);
    std::optional<std::string> value;
    if (fingerprint != "-")
        value = fingerprint.toStdString();
    await(_store->saveRosterEntry(entry("device-a", Timestamp::local(2026, 3, 14), value)));
    // The roster keeps what the station presented.
    QCOMPARE(await(_store->loadRoster("session-1")).at(0).certificateFingerprint(), value);
    // One save fills both tables or neither, depending on the fingerprint. The entry itself is
    // accepted in all cases.
    QCOMPARE(count("trusted_session_devices"), trusted ? 1 : 0);
    QCOMPARE(count("trusted_session_commit_certificates"), trusted ? 1 : 0);
}

void TestSessionStorage::replacingTheRosterIsAllOrNothing_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("failure");
    QTest::newRow("replaced") << "device-b,device-c" << "";
    // The prefix before the colon is the session of that entry; an item without one belongs to
    // session-1.
    QTest::newRow("an entry of another session") << "device-b,other:device-c" << "StateError";
    QTest::newRow("one device twice") << "device-b,device-b" << "DatabaseError";
}

void TestSessionStorage::replacingTheRosterIsAllOrNothing()
{
    QFETCH(QString, second);
    QFETCH(QString, failure);
    // The starting roster. Device-a has to survive a failed replacement and, through its
    // fingerprint, stays trusted even after a successful one.
    await(_store->replaceRoster("session-1", {entry("device-a", Timestamp::local(2026, 3, 14, 9), kFingerprintA)}));
    std::vector<RosterEntry> entries;
    int minute = 0;
    for (const auto &item : second.split(',')) {
        const auto parts = item.split(':');
        const auto session = parts.size() == 2 ? parts[0].toStdString() : std::string("session-1");
        // Each entry is one minute later than the one before, 10:01 and then 10:02, so the last
        // one is listed first.
        entries.push_back(entry(parts.last().toStdString(), Timestamp::local(2026, 3, 14, 10, ++minute),
                                kFingerprintB, session));
    }
    // Stays empty when nothing is thrown, which is what the successful row expects.
    QString failed;
    try {
        await(_store->replaceRoster("session-1", entries));
    } catch (const Error &error) {
        failed = error.typeName();
        if (failure == "StateError")
            QCOMPARE(error.message(), "Roster belongs to another session.");
    }
    QCOMPARE(failed, failure);
    QStringList devices;
    for (const auto &item : await(_store->loadRoster("session-1")))
        devices << QString::fromStdString(item.deviceId());
    // On success only the new entries are left, newest first. After a failure the old roster is
    // complete, even though the first new entry was valid in both cases.
    QCOMPARE(devices, (failure.isEmpty() ? QStringList{"device-c", "device-b"} : QStringList{"device-a"}));
    // A station that left the roster keeps its trust; failed replacements add none.
    const auto trusted = trustText(await(_store->loadTrustedDevices("session-1")));
    // The dash stands for the address, which these entries do not have.
    const auto a = QString::fromStdString("device-a|" + kFingerprintA + "|-");
    const QStringList all = {a, QString::fromStdString("device-b|" + kFingerprintB + "|-"),
                             QString::fromStdString("device-c|" + kFingerprintB + "|-")};
    QCOMPARE(trusted, failure.isEmpty() ? all.join('\n') : a);
}

void TestSessionStorage::trustKeepsTheLastAddressAndEveryCertificate()
{
    auto first = fullEntry().fields();
    first.certificateFingerprint = kFingerprintA;
    await(_store->saveRosterEntry(RosterEntry(first)));
    // The same device with a new certificate and no address.
    auto second = first;
    second.currentIp.reset();
    second.certificateFingerprint = kFingerprintB;
    await(_store->saveRosterEntry(RosterEntry(second)));
    // The device has one row: the new fingerprint replaces the old, but a missing address does not
    // erase the known one. The certificate table adds instead of replacing, so both fingerprints
    // remain.
    QCOMPARE(trustText(await(_store->loadTrustedDevices("session-1"))),
             QString::fromStdString("device-b|" + kFingerprintB + "|10.0.0.6"));
    QCOMPARE(trustText(await(_store->loadTrustedCommitCertificates("session-1"))),
             QString::fromStdString("device-b|" + kFingerprintA + "\ndevice-b|" + kFingerprintB));

    // A welcome with a new address moves it.
    await(_store->saveTrustedDevices(
        "session-1", Json::array({{{"device_id", "device-b"}, {"certificate_fingerprint", kFingerprintB},
                                   {"current_ip", "10.0.0.7"}}})));
    QCOMPARE(trustText(await(_store->loadTrustedDevices("session-1"))),
             QString::fromStdString("device-b|" + kFingerprintB + "|10.0.0.7"));
}

void TestSessionStorage::trustedDeviceListsSkipMalformedEntries()
{
    // The first three are kept: an address that is null or absent is stored as NULL. An address of
    // the wrong type drops the whole entry, as do a bad id, a bad fingerprint and an element that
    // is no object.
    const Json devices = Json::array({
        {{"device_id", "d-ok"}, {"certificate_fingerprint", kFingerprintA}, {"current_ip", "10.0.0.9"}},
        {{"device_id", "d-null-ip"}, {"certificate_fingerprint", kFingerprintA}, {"current_ip", nullptr}},
        {{"device_id", "d-no-ip"}, {"certificate_fingerprint", kFingerprintB}},
        {{"device_id", "d-numeric-ip"}, {"certificate_fingerprint", kFingerprintA}, {"current_ip", 7}},
        {{"device_id", 42}, {"certificate_fingerprint", kFingerprintA}},
        {{"device_id", ""}, {"certificate_fingerprint", kFingerprintA}},
        {{"device_id", "d-upper"}, {"certificate_fingerprint", std::string(64, 'F')}},
        {{"device_id", "d-no-fingerprint"}},
        "not an object",
    });
    await(_store->saveTrustedDevices("session-1", devices));
    QCOMPARE(trustText(await(_store->loadTrustedDevices("session-1"))),
             QString::fromStdString("d-no-ip|" + kFingerprintB + "|-\nd-null-ip|" + kFingerprintA + "|-\nd-ok|" +
                                    kFingerprintA + "|10.0.0.9"));

    // The repeated pair is stored once, while a second fingerprint for the same device is a row of
    // its own. The result is sorted, so A comes first although it was given last.
    const Json certificates = Json::array({
        {{"device_id", "c-ok"}, {"certificate_fingerprint", kFingerprintB}},
        {{"device_id", "c-ok"}, {"certificate_fingerprint", kFingerprintB}},
        {{"device_id", "c-ok"}, {"certificate_fingerprint", kFingerprintA}},
        {{"device_id", ""}, {"certificate_fingerprint", kFingerprintA}},
        {{"device_id", "c-short"}, {"certificate_fingerprint", "abc"}},
        {{"device_id", "c-number"}, {"certificate_fingerprint", 1}},
    });
    // Saved under another session, so the certificates that came with the device list above do not
    // appear in this result.
    await(_store->saveTrustedCommitCertificates("session-2", certificates));
    QCOMPARE(trustText(await(_store->loadTrustedCommitCertificates("session-2"))),
             QString::fromStdString("c-ok|" + kFingerprintA + "\nc-ok|" + kFingerprintB));
    // Still the three devices from the first list: trusting a certificate does not make its device
    // a trusted one.
    QCOMPARE(count("trusted_session_devices"), 3);
}

void TestSessionStorage::trustListsLookAtTheFirst200Entries_data()
{
    QTest::addColumn<bool>("devices");
    QTest::addColumn<int>("skippedAtStart");
    QTest::newRow("trusted devices") << true << 0;
    // With malformed entries in front, the limit shows its meaning: it counts the entries looked
    // at, not those stored.
    QTest::newRow("trusted devices, some skipped") << true << 10;
    QTest::newRow("commit certificates") << false << 0;
    QTest::newRow("commit certificates, some skipped") << false << 10;
}

void TestSessionStorage::trustListsLookAtTheFirst200Entries()
{
    QFETCH(bool, devices);
    QFETCH(int, skippedAtStart);
    Json list = Json::array();
    // The id carries the index, so the stored ids show which part of the list was read.
    for (int i = 0; i < 250; ++i) {
        const std::string fingerprint = i < skippedAtStart ? "malformed" : kFingerprintA;
        list.push_back({{"device_id", "device-" + std::to_string(i)}, {"certificate_fingerprint", fingerprint}});
    }
    if (devices)
        await(_store->saveTrustedDevices("session-1", list));
    else
        await(_store->saveTrustedCommitCertificates("session-1", list));
    // With ten skipped entries, indexes 10 to 199 remain, which gives 190 rows and not 200.
    // Trusted devices bring their certificates along; a certificate list leaves the device table
    // empty.
    QCOMPARE(count("trusted_session_commit_certificates"), 200 - skippedAtStart);
    QCOMPARE(count("trusted_session_devices"), devices ? 200 - skippedAtStart : 0);
    // The boundary itself: index 199 is the 200th entry and is stored, while index 200 is not.
    QVERIFY(await(_scope->queryFirst(
                      "SELECT 1 FROM trusted_session_commit_certificates WHERE device_id = 'device-199'"))
                .has_value());
    QVERIFY(!await(_scope->queryFirst(
                       "SELECT 1 FROM trusted_session_commit_certificates WHERE device_id = 'device-200'"))
                 .has_value());
}

void TestSessionStorage::trustListsOfNoSessionTouchNothing()
{
    const Json list =
        Json::array({{{"device_id", "device-a"}, {"certificate_fingerprint", kFingerprintA}}});
    // The entry is valid, so the empty session id is the only reason for nothing being stored.
    await(_store->saveTrustedDevices("", list));
    await(_store->saveTrustedCommitCertificates("", list));
    QCOMPARE(count("trusted_session_devices"), 0);
    QCOMPARE(count("trusted_session_commit_certificates"), 0);
    // Not even a scope is needed for nothing to happen.
    await(_store->deactivateScope());
    await(_store->saveTrustedDevices("", list));
    await(_store->saveTrustedCommitCertificates("", list));
}

void TestSessionStorage::everyOperationNeedsAScope()
{
    await(_store->deactivateScope());
    auto &store = *_store;
    // Wrapped as functions so that each call runs inside the try block below. The empty lists are
    // deliberate in effect: with a session named, even a save with nothing to store has to check
    // for the scope.
    const std::vector<std::function<void()>> operations = {
        [&] { await(store.saveScannerSession(fullSession())); },
        [&] { await(store.loadScannerSession("session-1")); },
        [&] { await(store.loadLatestScannerSession("event-1")); },
        [&] { await(store.saveRosterEntry(fullEntry())); },
        [&] { await(store.replaceRoster("session-1", {})); },
        [&] { await(store.loadRoster("session-1")); },
        [&] { await(store.saveTrustedDevices("session-1", Json::array())); },
        [&] { await(store.saveTrustedCommitCertificates("session-1", Json::array())); },
        [&] { await(store.loadTrustedDevices("session-1")); },
        [&] { await(store.loadTrustedCommitCertificates("session-1")); },
    };
    for (const auto &operation : operations) {
        try {
            operation();
            // Reached only when an operation returned normally, which would mean that it ran
            // without a scope. Other exception types are not caught here and fail the test as
            // well.
            QFAIL("no failure");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), "An account or peer storage scope is required.");
        }
    }
    // The secret was not sealed for a save that had nowhere to go.
    QCOMPARE(_storage.size(), size_t(0));
}

QTEST_GUILESS_MAIN(TestSessionStorage)
#include "tst_session_storage.moc"
