/*
 * Checks how LocalDatabase stores and reads back a station's own state: its identity, participant
 * label, account, resume pointer and event list. Each test works from two sides: it writes through
 * the store and looks at the raw row over SQL, or plants a raw row and looks at what the store
 * makes of it. The raw connections come from the store itself, so both sides see the same
 * database. Event tests must activate an account scope first, while the other data lives in the
 * main database. A fake clock supplies the times, so expected time texts can be written out in
 * full.
 */
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QUuid>
#include <QtTest>

using namespace kr;
using kr::test::await;
using kr::test::TaskProbe;

namespace {

// A local time with 250000 microseconds, so that stored texts show both traits: the fraction is
// written as ".250" and, being local, the text has no trailing "Z".
const Timestamp kStart = Timestamp::local(2026, 3, 14, 18, 0, 0, 250000);

// Turns the outcome of an action into text that a data row can name. An Error gives the name of
// its concrete type, such as "FormatError", and no exception gives "none". An exception outside
// the Error family is not caught here and fails the test.
std::string failureType(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.typeName();
    }
    return "none";
}

// Keeps the order of the roles, so comparing the result also checks the order in which they were
// read.
std::vector<std::string> roleNames(const std::vector<AccountRole> &roles)
{
    std::vector<std::string> names;
    for (const auto role : roles)
        names.emplace_back(writtenForm(role));
    return names;
}

// An event whose values make mix-ups visible: the two manifest hashes differ, and UTC and local
// times alternate with different fractions. A round trip that lost the zone or the microseconds,
// or swapped two columns, would no longer compare equal.
EventSummary fullEvent()
{
    return EventSummary(EventSummary::Fields{
        .eventUuid = "event-1",
        .name = "Spring Gala",
        .startsAt = Timestamp::utc(2026, 4, 1, 18, 30, 0, 123456),
        .endsAt = Timestamp::local(2026, 4, 1, 23, 0, 0),
        .venueSummary = "Hall A · Berlin",
        .rarudaStatus = RarudaStatus::notRequested,
        .lifecycle = EventLifecycle::recentlyConcluded,
        .effectiveRole = EffectiveEventRole::coHost,
        .visibility = EventVisibility::private_,
        .offlineReady = true,
        .manifestHash = "a1",
        .cachedManifestHash = "b2",
        .lastManifestDownloadAt = Timestamp::utc(2026, 3, 30, 8, 0, 0),
        .lastServerRefreshAt = Timestamp::local(2026, 3, 30, 9, 15, 1, 1000),
    });
}

// Leaves the optional fields unset, so tests can see what the store writes for them. The start
// time is a parameter because the order of loaded events depends on it.
EventSummary minimalEvent(const std::string &id, Timestamp startsAt)
{
    return EventSummary(EventSummary::Fields{
        .eventUuid = id,
        .name = "Event " + id,
        .startsAt = startsAt,
        .venueSummary = "Venue pending",
        .rarudaStatus = RarudaStatus::approved,
    });
}

} // namespace

// Qt Test runs each private slot as a test and pairs a slot with the "_data" slot of the same
// name, which fills its table. Renaming one without the other leaves the test without its rows.
class TestStationStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void firstStartCreatesTheIdentityOnce();
    void racingFirstCallsMakeOneIdentity_data();
    void racingFirstCallsMakeOneIdentity();
    void damagedRowsFailTheLoad_data();
    void damagedRowsFailTheLoad();
    void participantLabel_data();
    void participantLabel();
    void authSessionRoundTripKeepsOneAccount();
    void storedRolesAreReadLeniently_data();
    void storedRolesAreReadLeniently();
    void moreThanOneAccountReadsAsNone();
    void resumePointerIsAcceptedOnlyWhenUsable_data();
    void resumePointerIsAcceptedOnlyWhenUsable();
    void savedResumePointerNamesThisStation();
    void eventsRoundTripAndOrder();
    void savingEventsReplacesByIdAndKeepsOthers();
    void storedEventTextsAreReadByTheWordReaders_data();
    void storedEventTextsAreReadByTheWordReaders();
    void eventsNeedAScope();

private:
    std::string dir() const { return _dir->path().toStdString(); }
    // Opens a further store over the same secure storage and clock as _store, so two stores differ
    // only in their connections. An empty path stands for this test's own directory.
    std::unique_ptr<LocalDatabase> makeStore(bool singleInstance = false, std::string path = {})
    {
        if (path.empty())
            path = dir();
        // The path is captured by value because the store keeps the function and may call it after
        // makeStore has returned.
        return std::make_unique<LocalDatabase>([path] { return path; }, _storage, singleInstance, _clock);
    }
    // The table name is joined into the SQL because SQLite binds values, not identifiers. The
    // result can be dereferenced unchecked: a count without grouping yields one row even for an
    // empty table.
    int64_t count(const SqliteConnectionPtr &db, const std::string &table)
    {
        return await(db->queryFirst("SELECT count(*) AS n FROM " + table))->at("n").get<int64_t>();
    }

    // Declared before the store and the connection. Members are destroyed in reverse order, so the
    // directory outlives whatever still has files open in it.
    std::unique_ptr<kr::test::TempAppDir> _dir;
    InMemorySecureStorage _storage;
    kr::test::FakeClock _clock{kStart};
    std::unique_ptr<LocalDatabase> _store;
    SqliteConnectionPtr _main;
};

// Qt Test calls this before each test function and again before each data row, so rows of one
// table never see each other's data.
void TestStationStorage::init()
{
    _dir = std::make_unique<kr::test::TempAppDir>();
    // The clock belongs to the test object and lives through all tests. Without this reset, an
    // advance made in one test would shift the times expected by the next.
    _clock.setWallTime(kStart);
    _store = makeStore();
    _main = await(_store->_mainDatabase());
}

// Undoes init in reverse: the borrowed connection is released first, then the store is closed and
// destroyed. The directory stays until the next init replaces it, by which time no store uses it.
void TestStationStorage::cleanup()
{
    _main.reset();
    await(_store->close());
    _store.reset();
}

// Follows an identity from its creation to its raw row, then reads it again through the same store
// and through a second one.
void TestStationStorage::firstStartCreatesTheIdentityOnce()
{
    const auto first = await(_store->loadOrCreateDeviceIdentity());
    QVERIFY(!QUuid::fromString(QString::fromStdString(first.deviceId())).isNull());
    QCOMPARE(QUuid::fromString(QString::fromStdString(first.deviceId())).version(), QUuid::Random);
    // Only the ending of the name is pinned, so the test does not depend on what precedes it on a
    // given machine.
    QVERIFY(QString::fromStdString(first.deviceName()).endsWith(QStringLiteral(" scanner")));
    QCOMPARE(first.platform(), std::string(DeviceIdentity::currentPlatform()));
    QCOMPARE(first.appVersion(), "1.0.0");
    QVERIFY(first.hostCapable());
    QCOMPARE(first.createdAt(), kStart);

    // The raw row pins the stored form: a local time with milliseconds, a flag as the integer 1,
    // and NULL for a label nobody has saved yet.
    const auto row = await(_main->queryFirst("SELECT * FROM local_devices"));
    QCOMPARE(row->at("created_at"), Json("2026-03-14T18:00:00.250"));
    QCOMPARE(row->at("host_capable"), Json(1));
    QVERIFY(row->at("last_participant_label").is_null());

    // Later calls read the stored identity; a new store instance finds it too.
    _clock.advance(std::chrono::hours(1));
    // The clock now stands at 19:00, so an identity made anew would differ in its creation time as
    // well as its id. Equality therefore shows that the stored one was read.
    QCOMPARE(await(_store->loadOrCreateDeviceIdentity()), first);
    auto other = makeStore();
    QCOMPARE(await(other->loadOrCreateDeviceIdentity()), first);
    await(other->close());
    QCOMPARE(count(_main, "local_devices"), 1);
}

// Each store gets three calls, so the rows race three, nine and nine calls. The last two differ in
// whether the stores share a connection, since a guard inside one store or one connection would
// not cover separate ones.
void TestStationStorage::racingFirstCallsMakeOneIdentity_data()
{
    QTest::addColumn<int>("stores");
    QTest::addColumn<bool>("singleInstance");
    QTest::newRow("one store") << 1 << false;
    QTest::newRow("stores sharing a connection") << 3 << true;
    QTest::newRow("stores with connections of their own") << 3 << false;
}

void TestStationStorage::racingFirstCallsMakeOneIdentity()
{
    QFETCH(int, stores);
    QFETCH(bool, singleInstance);
    // A directory of its own keeps _store, which init has already opened elsewhere, out of the
    // race.
    kr::test::TempAppDir fresh;
    std::vector<std::unique_ptr<LocalDatabase>> instances;
    // The files are open; only the identity is missing.
    for (int i = 0; i < stores; ++i) {
        // Opening the main database here takes file creation out of the race, so that the calls
        // compete only for the identity.
        instances.push_back(makeStore(singleInstance, fresh.path().toStdString()));
        await(instances.back()->_mainDatabase());
    }
    std::vector<std::unique_ptr<TaskProbe<DeviceIdentity>>> calls;
    // All calls are created before any is waited for. With the rounds outside and the stores
    // inside, neighbouring calls go to different stores: 0, 1, 2, 0, 1, 2 and so on.
    for (int round = 0; round < 3; ++round)
        for (auto &store : instances)
            calls.push_back(std::make_unique<TaskProbe<DeviceIdentity>>(store->loadOrCreateDeviceIdentity()));
    QVERIFY(kr::test::spinFor([&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto &call) { return call->done(); });
    }));
    auto main = await(instances.front()->_mainDatabase());
    // The count is taken and the stores are closed before anything is compared. QCOMPARE returns
    // from the function when it fails, which would skip the closing.
    const auto rows = count(main, "local_devices");
    main.reset();
    for (auto &store : instances)
        await(store->close());
    QCOMPARE(rows, 1);
    const auto id = calls.front()->value().deviceId();
    // One row in the table is not enough: a caller that lost the race must also return the stored
    // id, not one it generated itself.
    for (const auto &call : calls)
        QCOMPARE(call->value().deviceId(), id);
}

// Each row plants one damaged record by SQL, names the load that has to meet it and gives the type
// of error expected. The inserts list no columns, so a change to the table's columns means
// changing these texts too.
void TestStationStorage::damagedRowsFailTheLoad_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("load");
    QTest::addColumn<QString>("error");
    QTest::newRow("device time not ISO-8601")
        << "INSERT INTO local_devices VALUES ('d', 'Door scanner', 'macos', '1.0.0', 1, 'yesterday', NULL, NULL)"
        << "device" << "FormatError";
    // X'00ff' is SQLite's notation for a blob, so the column returns bytes where text is wanted.
    // That is a wrong type rather than a badly written text, hence TypeError.
    QTest::newRow("device name as bytes")
        << "INSERT INTO local_devices VALUES ('d', X'00ff', 'macos', '1.0.0', 1, '2026-03-14T18:00:00.000', NULL, NULL)"
        << "device" << "TypeError";
    QTest::newRow("account expiry not ISO-8601")
        << "INSERT INTO auth_sessions VALUES ('u', 'Ada', 'ada@example.com', NULL, '[]', 0, '14/03/2026')"
        << "account" << "FormatError";
    // The bracket is never closed, so the text does not parse at all. Text that parses but has the
    // wrong shape is treated differently; see storedRolesAreReadLeniently.
    QTest::newRow("roles not JSON")
        << "INSERT INTO auth_sessions VALUES ('u', 'Ada', 'ada@example.com', NULL, '[admin', 0, "
           "'2026-03-14T18:00:00.000')"
        << "account" << "FormatError";
}

void TestStationStorage::damagedRowsFailTheLoad()
{
    QFETCH(QString, sql);
    QFETCH(QString, load);
    QFETCH(QString, error);
    await(_main->execute(sql.toStdString()));
    const auto type = failureType([&] {
        if (load == "device")
            await(_store->loadOrCreateDeviceIdentity());
        else
            await(_store->loadAuthSession());
    });
    QCOMPARE(QString::fromStdString(type), error);
    // Nothing is repaired.
    QCOMPARE(count(_main, load == "device" ? "local_devices" : "auth_sessions"), 1);
}

// U+3000 is the ideographic space, so the second row holds only if trimming covers Unicode blanks
// and not just ASCII ones.
void TestStationStorage::participantLabel_data()
{
    QTest::addColumn<bool>("withIdentity");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("loaded"); // "-" for none
    QTest::newRow("as given, read trimmed") << true << "  Door 1 \t" << "Door 1";
    QTest::newRow("blanks read as none") << true << " \u3000 " << "-";
    QTest::newRow("no identity stores nothing") << false << "Door 1" << "-";
}

void TestStationStorage::participantLabel()
{
    QFETCH(bool, withIdentity);
    QFETCH(QString, saved);
    QFETCH(QString, loaded);
    QCOMPARE(await(_store->loadParticipantLabel()), std::nullopt);
    if (withIdentity)
        await(_store->loadOrCreateDeviceIdentity());
    // Moves the clock away from the creation time, so the label's own time, 18:05:00.250, can be
    // told from that of the identity.
    _clock.advance(std::chrono::minutes(5));
    await(_store->saveParticipantLabel(saved.toStdString()));
    const auto label = await(_store->loadParticipantLabel());
    QCOMPARE(label ? QString::fromStdString(*label) : QStringLiteral("-"), loaded);
    if (withIdentity) {
        const auto row = await(_main->queryFirst("SELECT * FROM local_devices"));
        // The raw column still has the blanks around the label: saving stores the text as given,
        // and trimming happens on loading.
        QCOMPARE(row->at("last_participant_label"), Json(saved.toStdString()));
        QCOMPARE(row->at("participant_label_updated_at"), Json("2026-03-14T18:05:00.250"));
    } else {
        // Saving a label does not create an identity to hang it on, unlike saving a resume
        // pointer, which does.
        QCOMPARE(count(_main, "local_devices"), 0);
    }
}

// Saves two accounts with different ids one after the other. The second must push out the first,
// since a table with two accounts reads as none.
void TestStationStorage::authSessionRoundTripKeepsOneAccount()
{
    QCOMPARE(await(_store->loadAuthSession()), std::nullopt);
    const AuthSession first(AuthSession::Fields{
        .scannerUserId = "user-1",
        .displayName = "Ada Lovelace",
        .email = "ada@example.com",
        .whatsappPhone = "+4930123456",
        .expiresAt = Timestamp::utc(2026, 5, 1, 12, 0, 0),
        .roles = {AccountRole::coHost, AccountRole::admin},
        .isAdmin = true,
    });
    await(_store->saveAuthSession(first));
    QCOMPARE(await(_store->loadAuthSession()), first);
    const auto row = await(_main->queryFirst("SELECT roles_json, is_admin, expires_at FROM auth_sessions"));
    // The roles were given with coHost first, and the stored array keeps that order instead of
    // sorting it.
    QCOMPARE(row->at("roles_json"), Json(R"(["co_host","admin"])"));
    QCOMPARE(row->at("is_admin"), Json(1));
    QCOMPARE(row->at("expires_at"), Json("2026-05-01T12:00:00.000Z"));

    // Leaves out the phone, the roles and the admin flag, so this round trip covers the defaults
    // too.
    const AuthSession second(AuthSession::Fields{
        .scannerUserId = "user-2",
        .displayName = "Grace",
        .email = "grace@example.com",
        .expiresAt = Timestamp::local(2026, 5, 2, 9, 30, 0),
    });
    await(_store->saveAuthSession(second));
    QCOMPARE(count(_main, "auth_sessions"), 1);
    QCOMPARE(await(_store->loadAuthSession()), second);

    await(_store->clearAuthSession());
    QCOMPARE(count(_main, "auth_sessions"), 0);
    QCOMPARE(await(_store->loadAuthSession()), std::nullopt);
}

// Valid JSON never fails the load here: entries that are not known role words are dropped, and
// anything but an array gives an empty list.
void TestStationStorage::storedRolesAreReadLeniently_data()
{
    QTest::addColumn<QString>("rolesJson");
    QTest::addColumn<QStringList>("roles");
    QTest::newRow("unknown names and numbers dropped") << R"(["admin","owner",3])" << QStringList{"admin"};
    QTest::newRow("an object gives no roles") << R"({"admin":true})" << QStringList{};
    QTest::newRow("a text gives no roles") << R"("admin")" << QStringList{};
    // Trimming and lower case turn " Host " and "HOST" into host, and the hyphen in "co-host"
    // counts as an underscore. Four entries thus become two, each at the place of its first
    // appearance.
    QTest::newRow("words folded, repeats collapse")
        << R"([" Host ","co-host","HOST","co_host"])" << QStringList{"host", "co_host"};
}

void TestStationStorage::storedRolesAreReadLeniently()
{
    QFETCH(QString, rolesJson);
    QFETCH(QStringList, roles);
    await(_main->execute("INSERT INTO auth_sessions VALUES ('u', 'Ada', 'ada@example.com', NULL, ?, 0, "
                         "'2026-03-14T18:00:00.000')",
                         {rolesJson.toStdString()}));
    const auto session = await(_store->loadAuthSession());
    // Odd roles cost the account only those roles; the session itself is still loaded.
    QVERIFY(session);
    QStringList names;
    for (const auto &name : roleNames(session->roles()))
        names << QString::fromStdString(name);
    QCOMPARE(names, roles);
    // The flag comes from its own column, stored as 0 here. It stays false even in the row whose
    // roles include admin.
    QVERIFY(!session->isAdmin());
}

// The rows go in by SQL because saveAuthSession keeps just one. With two present the store does
// not pick either of them.
void TestStationStorage::moreThanOneAccountReadsAsNone()
{
    for (const char *id : {"u1", "u2"})
        await(_main->execute("INSERT INTO auth_sessions VALUES (?, 'Ada', 'ada@example.com', NULL, '[]', 1, "
                             "'2026-03-14T18:00:00.000')",
                             {std::string(id)}));
    QCOMPARE(await(_store->loadAuthSession()), std::nullopt);
}

// A pointer counts only if both ids have text left after trimming and its version is known.
// Version 1 is what saving writes; version 2 is refused even though its ids are good.
void TestStationStorage::resumePointerIsAcceptedOnlyWhenUsable_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("expected"); // "session|event", or "-" for none
    QTest::newRow("usable, ids trimmed") << " s-1 " << "\te-1" << 1 << "s-1|e-1";
    QTest::newRow("a later pointer version") << "s-1" << "e-1" << 2 << "-";
    QTest::newRow("blank event") << "s-1" << "  " << 1 << "-";
    QTest::newRow("blank session") << "" << "e-1" << 1 << "-";
}

void TestStationStorage::resumePointerIsAcceptedOnlyWhenUsable()
{
    QFETCH(QString, session);
    QFETCH(QString, event);
    QFETCH(int, version);
    QFETCH(QString, expected);
    await(_main->execute("INSERT INTO anonymous_peer_resumes VALUES ('device-a', ?, ?, ?, '2026-03-14T18:00:00.000')",
                         {session.toStdString(), event.toStdString(), int64_t(version)}));
    // The pointer is looked up by device, so one stored for device-a is not offered to device-b.
    QCOMPARE(await(_store->loadAnonymousPeerResume("device-b")), std::nullopt);
    const auto pointer = await(_store->loadAnonymousPeerResume("device-a"));
    QCOMPARE(pointer ? QString::fromStdString(pointer->sessionUuid + "|" + pointer->eventUuid) : QStringLiteral("-"),
             expected);
    // An unusable pointer stays stored until it is cleared.
    QCOMPARE(count(_main, "anonymous_peer_resumes"), 1);
    await(_store->clearAnonymousPeerResume("device-a"));
    QCOMPARE(count(_main, "anonymous_peer_resumes"), 0);
}

// The save takes no device id, so the pointer must get it from the stored identity. A second save
// then replaces the pointer.
void TestStationStorage::savedResumePointerNamesThisStation()
{
    const auto session = [](const std::string &id, const std::string &event) {
        return ScannerSession(ScannerSession::Fields{
            .sessionUuid = id, .eventUuid = event, .manifestHash = "m", .startedAt = kStart});
    };
    // The first save makes the identity the pointer belongs to.
    await(_store->saveAnonymousPeerResume(session("s-1", "e-1")));
    const auto device = await(_store->loadOrCreateDeviceIdentity()).deviceId();
    QCOMPARE(await(_store->loadAnonymousPeerResume(device)), (AnonymousPeerResume{"s-1", "e-1"}));
    _clock.advance(std::chrono::seconds(30));
    await(_store->saveAnonymousPeerResume(session("s-2", "e-2")));
    QCOMPARE(await(_store->loadAnonymousPeerResume(device)), (AnonymousPeerResume{"s-2", "e-2"}));
    const auto row = await(_main->queryFirst("SELECT * FROM anonymous_peer_resumes"));
    // Comparing the whole row as text pins the column names and the pointer version along with the
    // ids. The time is the start plus the 30 seconds advanced above.
    QCOMPARE(json::dump(*row), R"({"device_id":")" + device +
                                   R"(","session_uuid":"s-2","event_uuid":"e-2","pointer_version":1,)"
                                   R"("updated_at":"2026-03-14T18:00:30.250"})");
    QCOMPARE(count(_main, "local_devices"), 1);
}

// The events are saved as June, April, January and must come back by start time as January, April,
// June.
void TestStationStorage::eventsRoundTripAndOrder()
{
    await(_store->activateAccountScope("user-1"));
    const auto late = minimalEvent("late", Timestamp::local(2026, 6, 1, 10, 0, 0));
    const auto early = minimalEvent("early", Timestamp::local(2026, 1, 1, 10, 0, 0));
    await(_store->saveEvents({late, fullEvent(), early}));
    const auto loaded = await(_store->loadEvents());
    QCOMPARE(loaded.size(), size_t(3));
    QVERIFY(loaded[0] == early);
    QVERIFY(loaded[1] == fullEvent());
    QVERIFY(loaded[2] == late);

    auto scope = await(_store->_scopeDatabase());
    const auto row = await(scope->queryFirst("SELECT * FROM event_raruda WHERE event_uuid = 'event-1'"));
    // The times keep the form they came in: UTC ends in "Z" and local does not. 123456
    // microseconds need six digits, 1000 are written as ".001", and a whole second gets ".000".
    // The enums differ in style as well: snake case, camel case and capitals.
    QCOMPARE(json::dump(*row),
             R"({"event_uuid":"event-1","name":"Spring Gala","starts_at":"2026-04-01T18:30:00.123456Z",)"
             R"("ends_at":"2026-04-01T23:00:00.000","lifecycle":"recently_concluded","effective_role":"co_host",)"
             R"("venue_summary":"Hall A · Berlin","raruda_status":"notRequested","visibility":"PRIVATE",)"
             R"("offline_ready":1,"manifest_hash":"a1","cached_manifest_hash":"b2",)"
             R"("last_manifest_download_at":"2026-03-30T08:00:00.000Z",)"
             R"("last_server_refresh_at":"2026-03-30T09:15:01.001"})");
    const auto minimal = await(scope->queryFirst("SELECT * FROM event_raruda WHERE event_uuid = 'late'"));
    // Unset optional fields are stored as NULL, whereas visibility always gets a word, PUBLIC by
    // default.
    QVERIFY(minimal->at("ends_at").is_null());
    QVERIFY(minimal->at("manifest_hash").is_null());
    QCOMPARE(minimal->at("visibility"), Json("PUBLIC"));
}

// Saving is an upsert by event id. It never treats the list as the full set, so events missing
// from it stay, and an empty list changes nothing.
void TestStationStorage::savingEventsReplacesByIdAndKeepsOthers()
{
    await(_store->activateAccountScope("user-1"));
    await(_store->saveEvents({fullEvent(), minimalEvent("other", Timestamp::local(2026, 9, 1))}));
    const auto changed = fullEvent().copyWith({.rarudaStatus = RarudaStatus::revoked, .offlineReady = false});
    await(_store->saveEvent(changed));
    await(_store->saveEvents({}));
    const auto loaded = await(_store->loadEvents());
    QCOMPARE(loaded.size(), size_t(2));
    QVERIFY(loaded[0] == changed);
    QCOMPARE(loaded[1].eventUuid(), "other");
}

// Each row overwrites one column of a good event. Lifecycle, role and visibility accept other
// case, hyphens or padding where shown, while the status is matched by case: "Approved" falls back
// to notRequested although "not_requested" is understood.
void TestStationStorage::storedEventTextsAreReadByTheWordReaders_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("read");
    QTest::newRow("lifecycle with a hyphen") << "lifecycle" << "recently-concluded" << "recently_concluded";
    QTest::newRow("unknown lifecycle") << "lifecycle" << "postponed" << "upcoming";
    QTest::newRow("role in capitals") << "effective_role" << "CO-HOST" << "co_host";
    QTest::newRow("unknown role") << "effective_role" << "owner" << "admin";
    QTest::newRow("visibility in lower case, padded") << "visibility" << " private " << "PRIVATE";
    QTest::newRow("unknown visibility") << "visibility" << "HIDDEN" << "PUBLIC";
    QTest::newRow("status in snake case") << "raruda_status" << "not_requested" << "notRequested";
    QTest::newRow("status with a capital") << "raruda_status" << "Approved" << "notRequested";
    // Only 1 means true; any other number, such as 2, reads as false.
    QTest::newRow("offline flag other than 1") << "offline_ready" << "2" << "false";
}

void TestStationStorage::storedEventTextsAreReadByTheWordReaders()
{
    QFETCH(QString, column);
    QFETCH(QString, stored);
    QFETCH(QString, read);
    await(_store->activateAccountScope("user-1"));
    await(_store->saveEvent(fullEvent()));
    auto scope = await(_store->_scopeDatabase());
    // The flag is bound as an integer and the other columns as text, so each value has the type
    // that the store would have written.
    const SqlValue value = column == "offline_ready" ? SqlValue(int64_t(stored.toInt())) : SqlValue(stored.toStdString());
    await(scope->execute("UPDATE event_raruda SET " + column.toStdString() + " = ?", {value}));
    const auto event = await(_store->loadEvents()).at(0);
    std::string_view got;
    if (column == "lifecycle")
        got = writtenForm(event.lifecycle());
    else if (column == "effective_role")
        got = writtenForm(event.effectiveRole());
    else if (column == "visibility")
        got = writtenForm(event.visibility());
    else if (column == "raruda_status")
        got = writtenForm(event.rarudaStatus());
    else
        got = event.offlineReady() ? "true" : "false";
    QCOMPARE(QString::fromStdString(std::string(got)), read);
}

// No scope is activated here, so both calls must be refused. That includes saving an empty list,
// which does nothing once a scope exists.
void TestStationStorage::eventsNeedAScope()
{
    // Two lambdas have two different types, so both are wrapped in std::function to fit into one
    // list.
    for (auto action : {std::function<void()>([&] { await(_store->loadEvents()); }),
                        std::function<void()>([&] { await(_store->saveEvents({})); })}) {
        try {
            action();
            QFAIL("no failure");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), "An account or peer storage scope is required.");
        }
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStationStorage)
#include "tst_station_storage.moc"
