/*
 * Exercises a token store over an in-memory storage, a recording wrapper round it, and a real
 * keychain. The current token lives under an account name built from the backend URL, while the
 * legacy one has no account name, so both can share a key in one storage. The ordering tests shut
 * a gate inside the wrapper, issue several calls, then open it and read the log of what reached
 * the storage. Failure tests inject a PlatformError through the storage's hook and expect it at
 * the awaiting caller. Coroutines are driven to completion by await, since the test slots are
 * plain functions.
 */
#include "data/scanner_token_store.h"
#include "platform/keychain_secure_storage.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>

#include <vector>

using namespace kr;
using kr::test::await;

namespace {

// A latch that coroutines can wait on. It opens once and has no way to shut again, so calls
// arriving after open() pass straight through.
class Gate : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        // The flag is set before the signal because a resumed call may let the next one start at
        // once. That call checks isOpen, and would otherwise wait for a signal that does not come
        // again.
        isOpen = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// Logs every call as it reaches the storage; calls wait while the gate is shut.
class RecordingStorage final : public SecureStorage {
public:
    // Holds the actual entries. Tests seed, peek and inject failures here directly, which bypasses
    // both the gate and the log.
    InMemorySecureStorage inner;
    Gate gate;
    std::vector<std::string> calls;
    // Calls that have entered and not yet finished, including those held at the gate. The peak in
    // maxInFlight stays at 1 only if the store never overlaps its calls.
    int inFlight = 0;
    int maxInFlight = 0;

    QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) override
    {
        co_await enter("read " + key);
        // The guard lowers the count on every way out, including when the inner storage throws.
        auto leave = qScopeGuard([this] { --inFlight; });
        co_return co_await inner.read(key, options);
    }
    QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) override
    {
        // Writes are logged by value, not key, so that successive writes to the same entry can be
        // told apart.
        co_await enter("write " + value);
        auto leave = qScopeGuard([this] { --inFlight; });
        co_await inner.write(key, value, options);
    }
    QCoro::Task<void> remove(std::string key, SecureStorageOptions options) override
    {
        co_await enter("remove " + key);
        auto leave = qScopeGuard([this] { --inFlight; });
        co_await inner.remove(key, options);
    }

private:
    // Logs and counts before the first suspension, so a call held at the gate is already visible
    // to the test.
    QCoro::Task<void> enter(std::string call)
    {
        calls.push_back(std::move(call));
        maxInFlight = std::max(maxInFlight, ++inFlight);
        if (!gate.isOpen)
            co_await qCoro(&gate, &Gate::opened);
    }
};

// Builds the lookup options without asking the store, so a check using them also pins the account
// name.
SecureStorageOptions accountOptions(const std::string &account)
{
    SecureStorageOptions options;
    options.accountName = account;
    return options;
}

} // namespace

class TestScannerTokenStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void accountName_data();
    void accountName();
    void writeReadAndDelete();
    void trailingSlashesShareTheEntry();
    void legacyLocation();
    void writesRunInCallOrder();
    void failedWriteDoesNotStopTheNext();
    void readFailureReachesCaller();
    void realKeychainKeepsCurrentAndLegacyApart();
};

void TestScannerTokenStore::accountName_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("expected");
    // Only slashes at the end are dropped, however many there are; those inside the URL stay, and
    // a value such as "local" is used unchanged after the prefix.
    QTest::newRow("plain") << "https://api.example.test" << "korimbet_raruda_auth:https://api.example.test";
    QTest::newRow("two trailing slashes") << "https://api.example.test//" << "korimbet_raruda_auth:https://api.example.test";
    QTest::newRow("path kept") << "https://example.test/scanner/v2/" << "korimbet_raruda_auth:https://example.test/scanner/v2";
    QTest::newRow("inner slashes kept") << "https://example.test//api" << "korimbet_raruda_auth:https://example.test//api";
    QTest::newRow("no backend") << "local" << "korimbet_raruda_auth:local";
}

void TestScannerTokenStore::accountName()
{
    QFETCH(QString, baseUrl);
    QFETCH(QString, expected);
    InMemorySecureStorage storage;
    const ScannerTokenStore store(storage, baseUrl.toStdString());
    // The options and the static helper must agree on the name, so the same expectation is applied
    // to both.
    QCOMPARE(QString::fromStdString(*store.macOptions().accountName), expected);
    QCOMPARE(QString::fromStdString(ScannerTokenStore::accountName(baseUrl.toStdString())), expected);
}

void TestScannerTokenStore::writeReadAndDelete()
{
    InMemorySecureStorage storage;
    ScannerTokenStore store(storage, "https://api.example.test/");
    const SecureStorageOptions &options = store.macOptions();
    QVERIFY(options.accessibleWhenUnlocked);
    QVERIFY(!options.synchronizable);
    QVERIFY(!options.useDataProtectionKeychain);

    QCOMPARE(await(store.read()), std::nullopt);
    await(store.write(std::string("bearer-1")));
    QCOMPARE(storage.peek("scanner_bearer_token", options), std::optional<std::string>("bearer-1"));
    QCOMPARE(await(store.read()), std::optional<std::string>("bearer-1"));
    QCOMPARE(storage.size(), size_t(1));

    // Writing no value deletes the entry rather than storing an empty one, which is why the size
    // falls back to 0.
    await(store.write(std::nullopt));
    QCOMPARE(await(store.read()), std::nullopt);
    QCOMPARE(storage.size(), size_t(0));

    await(store.write(std::string("bearer-2")));
    await(store.clear());
    QCOMPARE(await(store.read()), std::nullopt);
    // Clearing an absent entry is fine.
    await(store.clear());
}

void TestScannerTokenStore::trailingSlashesShareTheEntry()
{
    InMemorySecureStorage storage;
    // Three stores over one storage: the first two reduce to the same account name, while the
    // "/v2" path makes the third a separate entry.
    ScannerTokenStore slashed(storage, "https://api.example.test//");
    ScannerTokenStore bare(storage, "https://api.example.test");
    ScannerTokenStore other(storage, "https://api.example.test/v2");
    await(slashed.write(std::string("bearer-1")));
    QCOMPARE(await(bare.read()), std::optional<std::string>("bearer-1"));
    QCOMPARE(await(other.read()), std::nullopt);
}

void TestScannerTokenStore::legacyLocation()
{
    InMemorySecureStorage storage;
    // Default options carry no account name, which is where readLegacy() looks and read() does
    // not.
    storage.put("scanner_bearer_token", "old-token", SecureStorageOptions{});
    ScannerTokenStore store(storage, "https://api.example.test");
    QCOMPARE(await(store.readLegacy()), std::optional<std::string>("old-token"));
    QCOMPARE(await(store.read()), std::nullopt);

    // Moving a recovered token into the current entry leaves the old one alone.
    await(store.write(std::string("old-token")));
    // The clear removes just the entry under the account name. If it reached the legacy location
    // too, the peek below would find nothing.
    await(store.clear());
    QCOMPARE(storage.peek("scanner_bearer_token", SecureStorageOptions{}), std::optional<std::string>("old-token"));
    QCOMPARE(store.legacyOptions().accountName, std::nullopt);
    QVERIFY(store.legacyOptions().accessibleWhenUnlocked && !store.legacyOptions().synchronizable);
}

void TestScannerTokenStore::writesRunInCallOrder()
{
    RecordingStorage storage;
    ScannerTokenStore store(storage, "https://api.example.test");
    std::vector<QCoro::Task<void>> calls;
    // Each call starts running as soon as it is made, before anything awaits it. The first stops
    // at the shut gate, so the other three have to queue in the store.
    calls.push_back(store.write(std::string("a")));
    calls.push_back(store.write(std::string("b")));
    calls.push_back(store.clear());
    calls.push_back(store.write(std::string("c")));
    // Only the first has reached the storage; the rest wait their turn.
    QCOMPARE(storage.calls, std::vector<std::string>({"write a"}));

    storage.gate.open();
    for (auto &call : calls)
        await(std::move(call));
    // The clear sits between "b" and "c", so running it late would also lose the final value
    // checked below.
    QCOMPARE(storage.calls,
             std::vector<std::string>({"write a", "write b", "remove scanner_bearer_token", "write c"}));
    QCOMPARE(storage.maxInFlight, 1);
    QCOMPARE(storage.inner.peek("scanner_bearer_token", accountOptions("korimbet_raruda_auth:https://api.example.test")),
             std::optional<std::string>("c"));
}

void TestScannerTokenStore::failedWriteDoesNotStopTheNext()
{
    RecordingStorage storage;
    ScannerTokenStore store(storage, "https://api.example.test");
    // Seeded past the store so that the later clear has something to remove; without it, a clear
    // that never ran would look the same as one that did.
    storage.inner.put("scanner_bearer_token", "stale", store.macOptions());
    storage.inner.setFailureHook([](InMemorySecureStorage::Operation operation, const std::string &,
                                    const SecureStorageOptions &) -> std::optional<PlatformError> {
        if (operation == InMemorySecureStorage::Operation::write)
            return PlatformError("OtherError", "The keychain refused the write");
        return std::nullopt;
    });

    // Both calls are issued while the gate is shut, so the clear is already queued behind the
    // write when the write fails.
    auto failing = store.write(std::string("fresh"));
    auto clearing = store.clear();
    storage.gate.open();
    try {
        await(std::move(failing));
        QFAIL("the write should fail");
    } catch (const PlatformError &error) {
        QCOMPARE(error.code(), std::string("OtherError"));
    }
    await(std::move(clearing));
    QCOMPARE(storage.inner.peek("scanner_bearer_token", store.macOptions()), std::nullopt);
}

void TestScannerTokenStore::readFailureReachesCaller()
{
    InMemorySecureStorage storage;
    storage.setFailureHook([](InMemorySecureStorage::Operation operation, const std::string &,
                              const SecureStorageOptions &) -> std::optional<PlatformError> {
        if (operation == InMemorySecureStorage::Operation::read)
            return PlatformError("AccessDenied", "The keychain is locked");
        return std::nullopt;
    });
    ScannerTokenStore store(storage, "https://api.example.test");
    // Both read paths must pass the error on; returning nullopt would make a locked keychain look
    // like a missing token.
    for (const bool legacy : {false, true}) {
        try {
            await(legacy ? store.readLegacy() : store.read());
            QFAIL("the read should fail");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), std::string("AccessDenied"));
        }
    }
}

void TestScannerTokenStore::realKeychainKeepsCurrentAndLegacyApart()
{
    // The test runner gives a private, unlocked keyring.
    KeychainSecureStorage storage(QStringLiteral("korimbet_raruze_token_test_") +
                                  QString::number(QRandomGenerator::global()->generate64(), 16));
    // A random service name keeps the entries of separate runs apart.
    ScannerTokenStore store(storage, "https://api.example.test/");
    ScannerTokenStore otherBackend(storage, "https://other.example.test");
    await(storage.write("scanner_bearer_token", "legacy-token", store.legacyOptions()));

    QCOMPARE(await(store.read()), std::nullopt);
    QCOMPARE(await(store.readLegacy()), std::optional<std::string>("legacy-token"));
    // The character U+2019 is outside ASCII, so this also checks that the token's bytes survive
    // the round trip.
    await(store.write(std::string("bearer-\u2019-1")));
    QCOMPARE(await(store.read()), std::optional<std::string>("bearer-\u2019-1"));
    QCOMPARE(await(otherBackend.read()), std::nullopt);
    QCOMPARE(await(store.readLegacy()), std::optional<std::string>("legacy-token"));

    await(store.clear());
    QCOMPARE(await(store.read()), std::nullopt);
    QCOMPARE(await(store.readLegacy()), std::optional<std::string>("legacy-token"));
    // The store's clear leaves the legacy entry in place, so the test removes it itself.
    await(storage.remove("scanner_bearer_token", store.legacyOptions()));
}

// Supplies a core application without a GUI. The moc include is needed because this source file
// itself declares Q_OBJECT classes.
QTEST_GUILESS_MAIN(TestScannerTokenStore)
#include "tst_scanner_token_store.moc"
