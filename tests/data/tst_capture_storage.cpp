/*
 * Drives LocalDatabase's guest-capture storage through two stations, each with its own directory,
 * key storage and scope file, and compares the resulting rows and error texts. A capture is sealed
 * in memory, saved, handed to the other station as a sidecar or as its final form, and settled by
 * signed results. The tests read the tables through a raw connection to the scope file, so they
 * check what was stored as well as what the store returns. Stations are rebuilt around each test
 * run, while the backend public key, the clock and the signer are shared. Several tests depend on
 * order: hold the key storage, start, switch scope, release, reopen, then compare.
 */
#include "core/crypto_rsa.h"
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/relay_signer.h"
#include "support/scan_store_fixtures.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QCoroSignal>
#include <QtTest>

using namespace kr;
using kr::test::await;
using kr::test::kScanEvent;
using kr::test::kScanSession;
using kr::test::scanFields;
using kr::test::scanRow;
using kr::test::signedResult;
using kr::test::tableLines;

namespace {

// Both stations pass this same value, so it is not what sets their station keys apart.
const std::string kKeyScope = "https://api.example.test/";

// Puts an outcome into one text, "TypeName: message", or "none" when the action returns. One
// QCOMPARE then checks the error type, its wording and whether it was thrown. An exception that is
// not an Error passes through and fails the test.
QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return QString::fromStdString(std::string(error.typeName()) + ": " + error.what());
    }
    return "none";
}

// A null gets its own sign, so it cannot be taken for an empty text. Strings come out without JSON
// quotes and other values as their JSON text.
QString field(const Json &row, const char *key)
{
    const auto &value = row.at(key);
    if (value.is_null())
        return "∅";
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : json::dump(value));
}

// Secure storage whose reads can be held, so that a test can act while a
// capture operation waits for its station key.
class GatedStorage final : public SecureStorage {
public:
    // Key and options are taken by value, so they live in the coroutine frame while the read is
    // suspended.
    QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) override
    {
        // The flag is looked at once, on entry. A read that starts after release() goes straight
        // through.
        if (_holding) {
            // Counted before the suspension and uncounted after it, so a count of 1 means that one
            // read is parked at the gate.
            ++_waiting;
            co_await qCoro(&_gate, &SharedTaskNotifier::finished);
            --_waiting;
        }
        // The inner read runs after the gate, so a held read sees the storage as it is at the
        // release and not as it was at the call.
        co_return co_await _inner.read(std::move(key), std::move(options));
    }
    // Writes and removals are not gated: while the storage is held, a scope switch may still
    // change keys.
    QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) override
    {
        return _inner.write(std::move(key), std::move(value), std::move(options));
    }
    QCoro::Task<void> remove(std::string key, SecureStorageOptions options) override
    {
        return _inner.remove(std::move(key), std::move(options));
    }

    void hold() { _holding = true; }
    void release()
    {
        // The flag falls before the signal goes out. In the other order, a resumed task that reads
        // again at once would be parked with no further signal to wake it.
        _holding = false;
        Q_EMIT _gate.finished();
    }
    int waitingReads() const { return _waiting; }

private:
    InMemorySecureStorage _inner;
    // Used for its finished signal alone, which resumes the reads waiting at that moment.
    SharedTaskNotifier _gate;
    bool _holding = false;
    int _waiting = 0;
};

// One device with one signed-in user. Members are destroyed in reverse order, so the directory and
// the storage, declared before the store, outlive it.
struct Station {
    Station(const std::string &user, Clock &clock, const kr::test::RelayTestSigner &signer) : user(user)
    {
        // The path is copied into the callback as a string, so the callback does not depend on the
        // directory object.
        store = std::make_unique<LocalDatabase>([path = dir.path().toStdString()] { return path; }, storage, false,
                                                clock, kKeyScope);
        await(store->activateAccountScope(user));
        // Fetched after the activation, because it is the connection of the active scope. Tests
        // use it to read and alter rows behind the store's back.
        scope = await(store->_scopeDatabase());
        // Puts the signer's public key beside the event, so that results signed by the same signer
        // can be verified in this scope.
        kr::test::insertManifestHeader(scope, kScanEvent, signer.publicKeyBase64());
    }
    ~Station()
    {
        // The station lets go of its own handle first, so that it holds no connection to the file
        // when the store closes.
        scope.reset();
        await(store->close());
    }
    // The scope file and its connection again after a test switched away.
    void reopen()
    {
        await(store->activateAccountScope(user));
        // The handle from before the switch belongs to the earlier connection, so it has to be
        // fetched again before a test reads rows.
        scope = await(store->_scopeDatabase());
    }
    void dropStationKey()
    {
        // The key name is derived from the store's current scope, so a scope must be active here.
        // The removal uses the same storage options as the capture code, to reach the same entry.
        await(storage.remove(store->captureCrypto().localKeyName(store->captureScope()), CaptureCrypto::storageOptions()));
    }

    std::string user;
    kr::test::TempAppDir dir;
    GatedStorage storage;
    std::unique_ptr<LocalDatabase> store;
    SqliteConnectionPtr scope;
};

ScanResultCardModel::Fields capturedScanFields(const std::string &id)
{
    // Commit device, term and sequence are the same for each id. A test that saves two of these
    // scans must give the second another sequence, or the save fails as in the "commit clash"
    // case.
    auto f = scanFields(id);
    f.authority = ScanAuthority::hostCommit;
    f.commitDeviceId = "host";
    f.commitLeaderTerm = 1;
    f.commitSequence = 1;
    f.issuedTicketUuid = "it-1";
    f.rawPayloadHash = "hash-" + id;
    // Revision 2 and ticket "it-1" are repeated by guestResolution() and by the signed verdict
    // further down. Change them together.
    f.capturePolicy = Json::object({{"mode", "required"}, {"revision", 2}});
    return f;
}

GuestCaptureContact guest()
{
    // The input has mixed case and spare spaces. Validation tidies it: "  Ada   Lovelace " becomes
    // "Ada Lovelace", which is the name the stored display text must show.
    return GuestCaptureContact::validated("Ada.Lovelace@Example.com", "  Ada   Lovelace ", "0803 123 4567", "NG");
}

Json guestResolution(const std::string &operation, const std::string &status, const std::string &envelopeHash)
{
    // The disposition follows the status: "accepted" gives "admission", and anything else,
    // "already_checked_in" included, gives "rejected". The scan is fixed to "s1", and the result
    // is unsigned until a caller passes it to signedResult().
    return Json::object({{"operation_uuid", operation},
                         {"type", "confirm_existing_guest"},
                         {"status", status},
                         {"disposition", status == "accepted" ? "admission" : "rejected"},
                         {"durable", true},
                         {"retryable", false},
                         {"original_client_scan_id", "s1"},
                         {"original_receipt_uuid", "receipt-1"},
                         {"capture_envelope_hash", envelopeHash},
                         {"policy_revision", 2},
                         {"issued_ticket_uuid", "it-1"}});
}

} // namespace

// QtTest runs the private slots as tests and takes a slot ending in _data as the source of rows
// for the slot of the same name. The helpers below therefore sit in a plain private section, where
// they are not run as tests.
class TestCaptureStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void twoStationsOpenTheSameContact();
    void scopeSwitchDuringAKeyHop_data();
    void scopeSwitchDuringAKeyHop();
    void failedCaptureSavesStoreNothing_data();
    void failedCaptureSavesStoreNothing();
    void retryWithTheSameEnvelopeKeepsTheRow();
    void settledCaptureTravelsAsItsFinalForm();
    void attachingChecksWhatCame_data();
    void attachingChecksWhatCame();
    void missingStationKeyMarksTheCapture();
    void captureOperationsKeepOneRequest();
    void guestResolutionResults_data();
    void guestResolutionResults();
    void guestResolutionAppliesOnce();
    void capturesNeedingConfirmation();
    void aSetAsideKeepsWhatAnOwedScanCarries_data();
    void aSetAsideKeepsWhatAnOwedScanCarries();

private:
    // A capture sealed by `station` for the scan, attached in memory.
    ScanResultCardModel sealedScan(Station &station, const std::string &id, int64_t commitSequence = 1)
    {
        auto fields = capturedScanFields(id);
        fields.commitSequence = commitSequence;
        const ScanResultCardModel plain(fields);
        // The sealing is bound to the scan's own capture binding and to the station's active
        // scope. Sealing the same scan twice gives two different envelopes, which the "retry" case
        // relies on.
        auto prepared = await(station.store->captureCrypto().sealContact(
            *_backendKey, plain.captureBinding(), guest(), station.store->captureScope()));
        // The record is still read after the wipe, since it holds the encrypted form that is to be
        // stored.
        prepared.wipe();
        ScanResultCardModel::Changes changes;
        // Hash and record are set together. A first save that has one without the other is
        // refused.
        changes.captureEnvelopeHash = prepared.record().captureEnvelope().hash();
        changes.captureRecord = prepared.record().toJson();
        return plain.copyWith(changes);
    }
    static ScanResultCardModel withoutRecord(const ScanResultCardModel &scan)
    {
        ScanResultCardModel::Changes changes;
        // The envelope hash stays, so the scan still says that it has a capture and which one. The
        // store must then find the record among its own rows or in what is handed over.
        changes.clearCaptureRecord = true;
        return scan.copyWith(changes);
    }
    // Gives one line for each row, such as "s1|<hash>|pending". An empty list means that no
    // capture is stored.
    std::vector<std::string> captures(Station &station)
    {
        return tableLines(station.scope, "guest_captures", {"client_scan_id", "envelope_hash", "state"});
    }

    kr::test::FakeClock _clock;
    kr::test::RelayTestSigner _signer;
    // Filled once in initTestCase(), so it holds a value by the time sealedScan() uses it.
    std::optional<CaptureBackendKey> _backendKey;
    std::unique_ptr<Station> _a;
    std::unique_ptr<Station> _b;
};

void TestCaptureStorage::initTestCase()
{
    // Generating an RSA key is slow, so one serves the whole run. The private half is dropped
    // here: the tests open captures through the stations' own key wraps.
    _backendKey.emplace("event-key-1", crypto::RsaKey::generate(2048).toPublicKeyPem());
}

void TestCaptureStorage::init()
{
    // Runs before each test and each data row, so a row starts with two fresh stations. Different
    // users give them different scopes.
    _a = std::make_unique<Station>("user-a", _clock, _signer);
    _b = std::make_unique<Station>("user-b", _clock, _signer);
}

void TestCaptureStorage::cleanup()
{
    _a.reset();
    _b.reset();
}

void TestCaptureStorage::twoStationsOpenTheSameContact()
{
    // The scanning station seals and stores its capture.
    const auto scan = sealedScan(*_a, "s1");
    await(_a->store->saveScan(scan));
    const auto stored = await(_a->scope->queryFirst("SELECT state, display_json FROM guest_captures"));
    QCOMPARE(field(*stored, "state"), "pending");
    const auto contact = guest();
    // The whole JSON text is compared, so an additional member, such as an unmasked address, would
    // fail the test as well.
    QCOMPARE(field(*stored, "display_json"),
             QString::fromStdString(json::dump(Json::object({{"full_name", "Ada Lovelace"},
                                                             {"masked_email", contact.maskedEmail()},
                                                             {"masked_phone", contact.maskedWhatsappPhone()}}))));

    // It hands the content key to the other station with the committed scan.
    const auto sidecar = await(_a->store->loadCaptureSidecar(withoutRecord(scan)));
    QVERIFY(sidecar);
    QCOMPARE(sidecar->at("capture_data_key").get<std::string>().size(), size_t(44));

    // Attaching yields a scan in memory. The row on the second station appears with the save that
    // follows, under the same envelope hash, as the envelope itself travels unchanged.
    const auto attached = await(_b->store->attachCaptureRecord(withoutRecord(scan), sidecar));
    QVERIFY(attached.captureRecord());
    await(_b->store->saveScan(attached));
    QCOMPARE(captures(*_b), (std::vector<std::string>{"s1|" + *scan.captureEnvelopeHash() + "|pending"}));

    // Each station wraps the content key under a key of its own scope.
    const auto wrapOf = [](const Json &record) { return record.at("local_key_wrap").at("key_id"); };
    QVERIFY(wrapOf(*attached.captureRecord()) != wrapOf(*scan.captureRecord()));

    const auto openedByA = await(_a->store->decryptGuestContact(withoutRecord(scan)));
    const auto openedByB = await(_b->store->decryptGuestContact(withoutRecord(scan)));
    QVERIFY(openedByA && openedByB);
    // Two comparisons, since the stations might agree with each other and still both differ from
    // what was sealed.
    QCOMPARE(json::dump(openedByB->toJson()), json::dump(openedByA->toJson()));
    QCOMPARE(json::dump(openedByA->toJson()), json::dump(contact.toJson()));
}

void TestCaptureStorage::scopeSwitchDuringAKeyHop_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("switchTo");

    // Each row names an operation that has to read the station key and where the scope goes during
    // that read. "none" is a sign-out, other values are the account to switch to.
    QTest::newRow("attach a sidecar, sign-out") << "attach" << "none";
    QTest::newRow("attach a sidecar, another account") << "attach" << "user-c";
    QTest::newRow("save an own capture") << "save" << "user-c";
    QTest::newRow("open a stored capture") << "open" << "user-c";
    QTest::newRow("hand out a sidecar") << "sidecar" << "none";
}

void TestCaptureStorage::scopeSwitchDuringAKeyHop()
{
    QFETCH(QString, operation);
    QFETCH(QString, switchTo);

    const auto fromA = sealedScan(*_a, "s1");
    await(_a->store->saveScan(fromA));
    const auto sidecar = await(_a->store->loadCaptureSidecar(fromA));
    // Sealing and the preparing saves come before the gate closes, so the one read that waits
    // later belongs to the operation under test.
    const auto own = sealedScan(*_b, "b1");
    if (operation == "open" || operation == "sidecar")
        await(_b->store->saveScan(own));
    // Empty for "attach" and "save", one row for "open" and "sidecar". In each case it must be the
    // same after the switch.
    const auto before = captures(*_b);

    _b->storage.hold();
    std::unique_ptr<kr::test::TaskProbe<void>> probe;
    const auto run = [&](auto task) {
        // The operations return different types, so each is wrapped in a Task<void> that one type
        // of probe can hold. The inner task is a parameter and not a capture: parameters move into
        // the coroutine frame, while captures would die with the temporary lambda.
        probe = std::make_unique<kr::test::TaskProbe<void>>([](auto inner) -> QCoro::Task<void> {
            co_await std::move(inner);
        }(std::move(task)));
    };
    if (operation == "attach")
        run(_b->store->attachCaptureRecord(withoutRecord(fromA), sidecar));
    if (operation == "save")
        run(_b->store->saveScan(own));
    if (operation == "open")
        run(_b->store->decryptGuestContact(withoutRecord(own)));
    if (operation == "sidecar")
        run(_b->store->loadCaptureSidecar(withoutRecord(own)));

    // The switch must fall within the key read. Without this wait it could happen before the
    // operation had reached the storage.
    QVERIFY(kr::test::spinFor([&] { return _b->storage.waitingReads() == 1; }));
    if (switchTo == "none")
        await(_b->store->deactivateScope());
    else
        await(_b->store->activateAccountScope(switchTo.toStdString()));
    // By now the scope has changed. The resumed read may find a key, but the operation must still
    // fail, as that key belongs to a scope that is no longer active.
    _b->storage.release();
    QVERIFY(kr::test::spinFor([&] { return probe->done(); }));
    // value() passes on the error with which the operation ended.
    QCOMPARE(failureOf([&] { probe->value(); }),
             "CaptureKeyUnavailable: The guest capture security key is unavailable. Pending captures are retained.");

    // The rows can be read again once the first account is active and its connection has been
    // fetched anew.
    _b->reopen();
    QCOMPARE(captures(*_b), before);
    // "open" and "sidecar" saved their scan beforehand, so the empty table is required of the
    // other two alone.
    if (operation != "open" && operation != "sidecar")
        QCOMPARE(kr::test::rowCount(_b->scope, "scan_events"), 0);
}

void TestCaptureStorage::failedCaptureSavesStoreNothing_data()
{
    // The fault word selects a branch in the test, and the failure is the exact text of the
    // refusal. It shows that the intended check stopped the save and not some other one.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failure");

    QTest::newRow("record without envelope hash") << "no hash" << "FormatError: Capture identity is missing.";
    QTest::newRow("envelope hash without record") << "no record" << "FormatError: Encrypted guest details are missing.";
    QTest::newRow("record of another envelope")
        << "other hash" << "FormatError: Encrypted guest details do not match the scan.";
    QTest::newRow("retry with another envelope") << "retry" << "FormatError: Capture retry does not match the original.";
    QTest::newRow("final form without a valid receipt")
        << "unsigned final" << "FormatError: Final guest capture receipt could not be verified.";
    QTest::newRow("station key missing")
        << "no key"
        << "CaptureKeyUnavailable: The guest capture security key is unavailable. Pending captures are retained.";
    QTest::newRow("commitment of another scan")
        << "commit clash" << "StateError: A commitment sequence cannot identify two scan attempts.";
}

void TestCaptureStorage::failedCaptureSavesStoreNothing()
{
    QFETCH(QString, fault);
    QFETCH(QString, failure);

    auto scan = sealedScan(*_a, "s1");
    ScanResultCardModel::Fields f = scan.fields();
    std::vector<std::string> expectedCaptures;
    if (fault == "no hash")
        f.captureEnvelopeHash.reset();
    if (fault == "no record")
        f.captureRecord.reset();
    if (fault == "other hash")
        f.captureEnvelopeHash = std::string(64, 'e');
    // The first capture is stored and must survive. The second sealing has the same scan id but
    // another envelope, so its hash differs from the stored one.
    if (fault == "retry") {
        await(_a->store->saveScan(scan));
        expectedCaptures = captures(*_a);
        f = sealedScan(*_a, "s1").fields();
    }
    if (fault == "unsigned final") {
        // Envelope and hash still match here. The key wrap is gone and the result bears no
        // signature, so the receipt is what fails.
        auto record = CaptureRecord::fromJson(*f.captureRecord);
        f.captureRecord = CaptureRecord(record.captureEnvelope(), std::nullopt,
                                        Json::object({{"client_scan_id", "s1"}, {"status", "accepted"}}))
                              .toJson();
    }
    // The key goes after the sealing, so it is the save that misses it.
    if (fault == "no key")
        _a->dropStationKey();
    if (fault == "commit clash") {
        // A scan with another id takes host, term 1 and sequence 1 first. The capture itself is
        // sound in this case, so the refusal comes from the scan, and the capture must not be left
        // behind without it.
        auto other = scanFields("other");
        other.authority = ScanAuthority::hostCommit;
        other.commitDeviceId = "host";
        other.commitLeaderTerm = 1;
        other.commitSequence = 1;
        await(_a->store->saveScan(ScanResultCardModel(other)));
    }
    // Taken after the preparation, so that rows saved by the "retry" and "commit clash" branches
    // are counted in. Equality afterwards shows that scan and capture are stored together or not
    // at all.
    const auto scansBefore = tableLines(_a->scope, "scan_events", {"client_scan_id", "message"});

    QCOMPARE(failureOf([&] { await(_a->store->saveScan(ScanResultCardModel(f))); }), failure);
    QCOMPARE(captures(*_a), expectedCaptures);
    QCOMPARE(tableLines(_a->scope, "scan_events", {"client_scan_id", "message"}), scansBefore);
}

void TestCaptureStorage::retryWithTheSameEnvelopeKeepsTheRow()
{
    const auto scan = sealedScan(*_a, "s1");
    await(_a->store->saveScan(scan));
    const auto first = tableLines(_a->scope, "guest_captures", {"client_scan_id", "record_json", "display_json", "state"});
    await(_a->store->saveScan(scan));
    // A hash without a record is accepted here because the store already has the matching record.
    // On an empty store the same scan is refused as "Encrypted guest details are missing."
    await(_a->store->saveScan(withoutRecord(scan)));
    QCOMPARE(tableLines(_a->scope, "guest_captures", {"client_scan_id", "record_json", "display_json", "state"}), first);
}

void TestCaptureStorage::settledCaptureTravelsAsItsFinalForm()
{
    const auto scan = sealedScan(*_a, "s1");
    await(_a->store->saveScan(scan));
    // The verdict names the scan, its envelope hash, the policy revision and the ticket that the
    // scan was saved with.
    const auto verdict = signedResult(_signer, "server_outcome",
                                      Json::object({{"client_scan_id", "s1"},
                                                    {"status", "accepted"},
                                                    {"disposition", "admission"},
                                                    {"durable", true},
                                                    {"retryable", false},
                                                    {"capture_envelope_hash", *scan.captureEnvelopeHash()},
                                                    {"policy_revision", 2},
                                                    {"issued_ticket_uuid", "it-1"}}));
    // Returns the ids of the scans that the verdicts settled.
    QCOMPARE(await(_a->store->applyServerOutcomes({verdict}, kScanSession)), std::set<std::string>{"s1"});

    // Settled: no content key to hand out any more, only the final form.
    QVERIFY(!await(_a->store->loadCaptureSidecar(withoutRecord(scan))));
    const auto final = await(_a->store->loadCaptureFinal(withoutRecord(scan)));
    QVERIFY(final);
    QCOMPARE(json::dump(final->at("result")), json::dump(verdict));

    // The changed status no longer fits the signature. The receiving station checks this with the
    // public key in its own manifest header.
    auto tampered = *final;
    tampered["result"]["status"] = "already_checked_in";
    QCOMPARE(failureOf([&] { await(_b->store->attachCaptureRecord(withoutRecord(scan), std::nullopt, tampered)); }),
             "FormatError: Final guest capture receipt could not be verified.");

    // The final form goes in as the third argument with no sidecar, and the capture arrives
    // already settled: "acknowledged", where a sidecar would have led to "pending".
    const auto attached = await(_b->store->attachCaptureRecord(withoutRecord(scan), std::nullopt, final));
    await(_b->store->saveScan(attached));
    QCOMPARE(captures(*_b), (std::vector<std::string>{"s1|" + *scan.captureEnvelopeHash() + "|acknowledged"}));
    // The receiver gives out the same final form that it took in, so it could pass it on in turn.
    QCOMPARE(await(_b->store->loadCaptureFinal(withoutRecord(scan))), final);

    // Nobody on the station can open a settled capture, and an acknowledged
    // one is not marked for a missing key.
    QVERIFY_THROWS_EXCEPTION(CaptureKeyUnavailable, await(_b->store->decryptGuestContact(withoutRecord(scan))));
    QCOMPARE(captures(*_b), (std::vector<std::string>{"s1|" + *scan.captureEnvelopeHash() + "|acknowledged"}));
}

void TestCaptureStorage::attachingChecksWhatCame_data()
{
    QTest::addColumn<QString>("came");
    QTest::addColumn<QString>("failure");

    // "none" stands for success. Each other row has a text of its own, which tells apart an
    // unexpected sidecar, a foreign one, a wrong hash and a missing one.
    QTest::newRow("no capture, nothing came") << "plain" << "none";
    QTest::newRow("no capture, a sidecar came") << "plain with sidecar" << "FormatError: Unexpected guest details.";
    QTest::newRow("sidecar of another scan") << "other scan" << "CaptureCryptoException: Guest capture authentication failed.";
    QTest::newRow("sidecar for another recorded hash") << "other hash" << "FormatError: Guest capture proof does not match.";
    QTest::newRow("nothing came, nothing stored") << "nothing" << "FormatError: Encrypted guest details are missing.";
    QTest::newRow("nothing came, the stored record") << "stored" << "none";
}

void TestCaptureStorage::attachingChecksWhatCame()
{
    QFETCH(QString, came);
    QFETCH(QString, failure);

    const auto scan = sealedScan(*_a, "s1");
    await(_a->store->saveScan(scan));
    auto sidecar = await(_a->store->loadCaptureSidecar(scan));
    auto target = withoutRecord(scan);
    std::optional<Json> given;
    // A scan without a capture hash. It passes through unchanged when nothing came, and a sidecar
    // for it is refused.
    if (came == "plain" || came == "plain with sidecar") {
        auto f = scanFields("p1");
        target = ScanResultCardModel(f);
        if (came == "plain with sidecar")
            given = sidecar;
    }
    if (came == "other scan") {
        // Sequence 2, because "s1" already holds sequence 1 on this station.
        const auto other = sealedScan(*_a, "s2", 2);
        await(_a->store->saveScan(other));
        given = await(_a->store->loadCaptureSidecar(other));
    }
    if (came == "other hash") {
        ScanResultCardModel::Changes changes;
        // The sidecar is the right one for this scan, but the scan now records another hash. The
        // two must agree before the record is attached.
        changes.captureEnvelopeHash = std::string(64, 'e');
        target = target.copyWith(changes);
        given = sidecar;
    }
    // The first station holds the stored record and the second has none, so the same call without
    // a sidecar succeeds on one and fails on the other.
    Station &receiver = came == "stored" ? *_a : *_b;

    // Stays empty when attaching throws. The checks that read it belong to the two cases that are
    // expected to succeed.
    std::optional<ScanResultCardModel> attached;
    QCOMPARE(failureOf([&] { attached = await(receiver.store->attachCaptureRecord(target, given)); }), failure);
    if (came == "plain")
        QCOMPARE(*attached, target);
    if (came == "stored")
        QCOMPARE(json::dump(*attached->captureRecord()), json::dump(*scan.captureRecord()));
    // Holds for the successful cases too: attaching by itself writes no capture row.
    QCOMPARE(captures(*_b), std::vector<std::string>{});
}

void TestCaptureStorage::missingStationKeyMarksTheCapture()
{
    const auto scan = sealedScan(*_a, "s1");
    await(_a->store->saveScan(scan));
    _a->dropStationKey();
    const auto hash = *scan.captureEnvelopeHash();

    // The failed opening also changes the row, from "pending" to "key_unavailable". The capture is
    // kept.
    QVERIFY_THROWS_EXCEPTION(CaptureKeyUnavailable, await(_a->store->decryptGuestContact(withoutRecord(scan))));
    QCOMPARE(captures(*_a), (std::vector<std::string>{"s1|" + hash + "|key_unavailable"}));

    // The state is set by hand while the record keeps its key wrap, so the state alone has to
    // protect the row from being marked.
    await(_a->scope->execute("UPDATE guest_captures SET state = 'acknowledged'"));
    QVERIFY_THROWS_EXCEPTION(CaptureKeyUnavailable, await(_a->store->decryptGuestContact(withoutRecord(scan))));
    QCOMPARE(captures(*_a), (std::vector<std::string>{"s1|" + hash + "|acknowledged"}));
}

void TestCaptureStorage::captureOperationsKeepOneRequest()
{
    auto &store = *_a->store;
    const Json request = Json::object({{"operation_uuid", "op-1"},
                                       {"type", "confirm_existing_guest"},
                                       {"event_uuid", kScanEvent},
                                       {"session_uuid", kScanSession},
                                       {"original_client_scan_id", "s1"},
                                       {"guest_uuid", "g-1"}});
    await(store.saveCaptureOperation(request));
    auto reordered = Json::object();
    for (const auto &[key, value] : request.items())
        reordered[key] = value;
    reordered.erase("guest_uuid");
    reordered["guest_uuid"] = "g-1";
    // Saving equal content again is accepted and adds no row. The comparison below still expects
    // the text of the first request.
    await(store.saveCaptureOperation(reordered));
    auto changed = request;
    changed["guest_uuid"] = "g-2";
    QCOMPARE(failureOf([&] { await(store.saveCaptureOperation(changed)); }),
             "FormatError: Guest resolution retry changed.");
    // The client_scan_id column is filled from the request's original_client_scan_id. The refused
    // change to "g-2" has left no trace.
    QCOMPARE(tableLines(_a->scope, "capture_operations", {"operation_uuid", "client_scan_id", "request_json", "state"}),
             std::vector<std::string>{"op-1|s1|" + json::dump(request) + "|pending"});
    QCOMPARE(await(store.loadPendingCaptureOperations(kScanEvent)), std::vector<Json>{request});

    // An operation that awaits confirmation leaves the pending list.
    await(store.markCaptureOperationNeedsConfirmation("op-1"));
    QCOMPARE(await(store.loadPendingCaptureOperations(kScanEvent)), std::vector<Json>{});
    // Marking a delivered operation raises no error and changes nothing, so a late mark cannot
    // bring it back.
    await(_a->scope->execute("UPDATE capture_operations SET state = 'delivered'"));
    await(store.markCaptureOperationNeedsConfirmation("op-1"));
    QCOMPARE(tableLines(_a->scope, "capture_operations", {"operation_uuid", "state"}),
             std::vector<std::string>{"op-1|delivered"});
}

void TestCaptureStorage::guestResolutionResults_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("expected"); // scan status|authority|message|capture state|operation state

    // What the row looks like when a result is ignored. No operation was saved in this test, so
    // its state reads "∅", and in the two applied cases the result itself brings in the
    // "delivered" operation.
    const QString untouched = "accepted|hostCommit|Checked in|pending|∅";
    QTest::newRow("confirmed") << "accepted"
                               << "accepted|serverReceipt|Guest confirmed · server checked in|acknowledged|delivered";
    // A refusal counts as delivered for the operation, while the scan and its capture are left for
    // a person to decide.
    QTest::newRow("refused") << "rejected" << "syncConflict|hostCommit|Guest assignment needs review|needs_confirmation|"
                                              "delivered";
    QTest::newRow("empty list") << "none" << untouched;
    QTest::newRow("unsigned") << "unsigned" << untouched;
    QTest::newRow("proof data differs") << "changed after signing" << untouched;
    QTest::newRow("retryable") << "retryable" << untouched;
    QTest::newRow("another operation type") << "preview_capture" << untouched;
    QTest::newRow("status still pending") << "pending" << untouched;
    QTest::newRow("another envelope") << "other envelope" << untouched;
    QTest::newRow("another receipt than the stored one") << "other receipt" << untouched;
}

void TestCaptureStorage::guestResolutionResults()
{
    QFETCH(QString, variant);
    QFETCH(QString, expected);

    auto &db = _a->scope;
    // The scan is saved without a capture, and a ready-made record is then put beside it in the
    // database.
    await(_a->store->saveScan(ScanResultCardModel(capturedScanFields("s1"))));
    const auto record = kr::test::craftedCaptureRecord();
    kr::test::attachCraftedCapture(db, "s1", record);
    const auto hash = record.captureEnvelope().hash();

    auto result = guestResolution("op-1", variant == "rejected" ? "rejected" : "accepted", hash);
    // These changes are made before signing, so the signature is good and a later check on the
    // content has to turn the result down.
    if (variant == "retryable")
        result["retryable"] = true;
    if (variant == "preview_capture")
        result["type"] = "preview_capture";
    if (variant == "pending")
        result["status"] = "pending";
    if (variant == "other envelope")
        result["capture_envelope_hash"] = std::string(64, 'e');
    // The result refers to "receipt-1", so a stored "receipt-0" makes it an answer about another
    // receipt.
    if (variant == "other receipt")
        await(db->execute("UPDATE scan_events SET server_receipt_json = '{\"receipt_uuid\":\"receipt-0\"}'"));
    std::vector<Json> results;
    if (variant != "none")
        results.push_back(variant == "unsigned" ? result : signedResult(_signer, "capture_operation_result", result));
    // Changed after signing, so here the signature check must fail.
    if (variant == "changed after signing")
        results.back()["original_receipt_uuid"] = "receipt-2";

    const auto feedBefore = kr::test::rowCount(db, "receipt_changes");
    // The highest id is kept along with the row count. If an entry for the scan is replaced by a
    // newer one, the count can stay at 1 while the id moves on.
    const auto lastChange = await(db->queryFirst("SELECT MAX(change_id) AS id FROM receipt_changes"))->at("id");
    await(_a->store->applyCaptureOperationResults(kScanEvent, results));

    const auto scan = scanRow(db, "s1");
    const auto capture = await(db->queryFirst("SELECT state, record_json, resolution_json FROM guest_captures"));
    const auto operation = await(db->queryFirst("SELECT state FROM capture_operations"));
    const QStringList actual = {field(scan, "status"), field(scan, "authority"), field(scan, "message"),
                                field(*capture, "state"), operation ? field(*operation, "state") : "∅"};
    QCOMPARE(actual.join('|'), expected);
    // Both applied outcomes end in "delivered" and the untouched one ends in "∅", so the last part
    // tells whether the result took effect.
    const bool applied = expected.endsWith("delivered");
    QCOMPARE(field(*capture, "resolution_json"),
             applied ? QString::fromStdString(json::dump(results.front())) : QString("∅"));
    // The feed reports the settled scan although its receipt text stayed.
    QCOMPARE(kr::test::rowCount(db, "receipt_changes"), applied ? 1 : feedBefore);
    QCOMPARE(await(db->queryFirst("SELECT MAX(change_id) AS id FROM receipt_changes"))->at("id") != lastChange,
             applied);
    QCOMPARE(await(_a->store->loadCaptureOperationResults(kScanEvent)),
             applied ? std::vector<Json>{results.front()} : std::vector<Json>{});
    // A settled capture keeps only its envelope and the signed result.
    const auto stored = CaptureRecord::fromJson(json::parseObject(capture->at("record_json").get<std::string>()));
    QCOMPARE(bool(stored.localKeyWrap()), !applied);
}

void TestCaptureStorage::guestResolutionAppliesOnce()
{
    auto &db = _a->scope;
    await(_a->store->saveScan(ScanResultCardModel(capturedScanFields("s1"))));
    const auto record = kr::test::craftedCaptureRecord();
    kr::test::attachCraftedCapture(db, "s1", record);
    const auto result =
        signedResult(_signer, "capture_operation_result", guestResolution("op-1", "accepted", record.captureEnvelope().hash()));

    await(_a->store->applyCaptureOperationResults(kScanEvent, {result}));
    // The change ids are compared too, so a second application that merely rewrote the feed entry
    // would show.
    const auto feed = tableLines(db, "receipt_changes", {"change_id", "client_scan_id"});
    const auto scans = tableLines(db, "scan_events", {"client_scan_id", "status", "message"});
    await(_a->store->applyCaptureOperationResults(kScanEvent, {result}));
    QCOMPARE(tableLines(db, "receipt_changes", {"change_id", "client_scan_id"}), feed);
    QCOMPARE(tableLines(db, "scan_events", {"client_scan_id", "status", "message"}), scans);

    // Properly signed and for the same operation, but with another status. The first accepted
    // answer stands, and a different one is an error and not an update.
    auto other = guestResolution("op-1", "already_checked_in", record.captureEnvelope().hash());
    QCOMPARE(failureOf([&] {
                 await(_a->store->applyCaptureOperationResults(
                     kScanEvent, {signedResult(_signer, "capture_operation_result", other)}));
             }),
             "FormatError: Guest resolution receipt changed.");
    QCOMPARE(await(_a->store->loadCaptureOperationResults(kScanEvent)), std::vector<Json>{result});
}

void TestCaptureStorage::capturesNeedingConfirmation()
{
    auto &db = _a->scope;
    // Saved in the order late, early, done, while "early" is expected first, so the result cannot
    // simply follow the order of insertion.
    for (const auto &[id, second] : {std::pair{"late", 30}, std::pair{"early", 10}, std::pair{"done", 20}}) {
        auto f = capturedScanFields(id);
        f.capturedAt = Timestamp::local(2026, 3, 14, 18, 0, second);
        // The second doubles as the commitment sequence, which gives the three scans distinct
        // ones: 30, 10 and 20.
        f.commitSequence = second;
        f.rawPayloadHash = std::string("hash-") + id;
        await(_a->store->saveScan(ScanResultCardModel(f)));
        kr::test::attachCraftedCapture(db, id, kr::test::craftedCaptureRecord());
    }
    // "done" keeps its state and must be missing from the result, which leaves two rows.
    await(db->execute("UPDATE guest_captures SET state = 'needs_confirmation' WHERE client_scan_id != 'done'"));
    await(db->execute("UPDATE guest_captures SET display_json = '{\"full_name\":\"Ada\"}' WHERE client_scan_id = 'late'"));

    const auto rows = await(_a->store->loadCapturesNeedingConfirmation(kScanEvent));
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].at("client_scan_id").get<std::string>(), "early");
    // No display text was set for this capture. The row then carries an empty object and not a
    // null, so a reader can look up members without a check.
    QCOMPARE(rows[0].at("display"), Json::object());
    QCOMPARE(rows[1].at("client_scan_id").get<std::string>(), "late");
    QCOMPARE(json::dump(rows[1].at("display")), R"({"full_name":"Ada"})");
    QCOMPARE(rows[1].at("issued_ticket_uuid").get<std::string>(), "it-1");
    QCOMPARE(rows[1].at("admission_time_contract_version").get<int64_t>(), 0);
}

// Two owed scans with their guest captures and an operation each; then one
// stored text among their rows is cut short, as a disk may cut it. The file
// is set aside, and the fresh one holds every row as it was, but for that
// text: a row that suffices without it keeps the rest, one that does not
// (an operation without its request) is left in the damaged file.
void TestCaptureStorage::aSetAsideKeepsWhatAnOwedScanCarries_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("rowKept");
    // The key is an SQL condition that picks one row. With rowKept the damaged column is expected
    // to become null, otherwise the whole row is expected to be gone.
    QTest::newRow("the scan's guest confirmation")
        << "scan_events" << "guest_confirmation_json" << "client_scan_id = 's1'" << true;
    QTest::newRow("its capture's resolution") << "guest_captures" << "resolution_json" << "client_scan_id = 's1'" << true;
    QTest::newRow("the other operation's request")
        << "capture_operations" << "request_json" << "operation_uuid = 'op-2'" << false;
}

void TestCaptureStorage::aSetAsideKeepsWhatAnOwedScanCarries()
{
    QFETCH(QString, table);
    QFETCH(QString, column);
    QFETCH(QString, key);
    QFETCH(bool, rowKept);
    auto &store = *_a->store;
    std::vector<ScanResultCardModel> scans;
    for (const std::string id : {"s1", "s2"}) {
        // Each scan gets its own sequence, 1 or 2, and the digit of its id names its operation:
        // "s1" goes with "op-1" and "s2" with "op-2".
        scans.push_back(sealedScan(*_a, id, id == "s1" ? 1 : 2));
        await(store.saveScan(scans.back()));
        await(store.saveCaptureOperation(Json::object({{"operation_uuid", "op-" + id.substr(1)},
                                                       {"type", "confirm_existing_guest"},
                                                       {"event_uuid", kScanEvent},
                                                       {"session_uuid", kScanSession},
                                                       {"original_client_scan_id", id},
                                                       {"guest_uuid", "g-" + id}})));
    }
    QCOMPARE(await(store.countUndeliveredScans(kScanEvent)), int64_t(2));
    // Ends in the middle of a string, so it cannot be parsed as JSON.
    const std::string cut = R"({"status":"accep)";
    // SQL has no placeholders for table and column names, so these are joined into the text. The
    // cut value itself is bound.
    await(_a->scope->execute("UPDATE " + table.toStdString() + " SET " + column.toStdString() + " = ? WHERE " +
                             key.toStdString(),
                             {cut}));
    const std::vector<std::string> tables = {"scan_events", "guest_captures", "capture_operations"};
    const auto contentOf = [&](const SqliteConnectionPtr &db) {
        // Whole rows are read, sorted by their first column, so two files can be compared whatever
        // order the rows were written in.
        std::map<std::string, Json> content;
        for (const auto &name : tables)
            content[name] = Json(await(db->query("SELECT * FROM " + name + " ORDER BY 1")));
        return content;
    };
    // Taken after the damage, so just the damaged row has to be adjusted to get what the fresh
    // file should hold.
    auto expected = contentOf(_a->scope);
    Json &rows = expected[table.toStdString()];
    for (auto row = rows.begin(); row != rows.end(); ++row) {
        if (row->at(column.toStdString()) != Json(cut))
            continue;
        if (rowKept)
            (*row)[column.toStdString()] = nullptr;
        else
            rows.erase(row);
        // Erasing invalidates the iterator, so the loop must end here. One row was damaged, so
        // there is nothing further to find.
        break;
    }
    // The test's handle is released, and the detour through another account makes the store open
    // the file again, which is when the damage is dealt with.
    _a->scope.reset();
    await(store.activateAccountScope("user-x"));
    _a->reopen();

    const auto damaged = store.takeDamagedFiles();
    QCOMPARE(damaged.size(), size_t(1));
    // The counts are about scans: 2 were owed, 2 came over and 0 were lost. This holds in the
    // "op-2" case too, where an operation is left behind but both scans survive.
    QCOMPARE(damaged[0].owedScans, std::optional<int64_t>(2));
    QCOMPARE(damaged[0].recovered, int64_t(2));
    QCOMPARE(damaged[0].lost, std::optional<int64_t>(0));
    const auto content = contentOf(_a->scope);
    for (const auto &name : tables)
        QVERIFY2(content.at(name) == expected.at(name), name.c_str());
    QCOMPARE(await(store.countUndeliveredScans(kScanEvent)), int64_t(2));
    // Two operations are pending if the row was kept. If the request of "op-2" was cut, "op-1"
    // alone remains.
    QCOMPARE(await(store.loadPendingCaptureOperations(kScanEvent)).size(), size_t(rowKept ? 2 : 1));
    // Equal rows are not enough: the captures must still open with the station key after the move
    // to the fresh file.
    for (const auto &scan : scans)
        QVERIFY(await(store.decryptGuestContact(withoutRecord(scan))));
}

// Supplies a main() with a core application and no GUI, which gives the tests the event loop that
// signals and coroutines rely on.
QTEST_GUILESS_MAIN(TestCaptureStorage)
#include "tst_capture_storage.moc"
