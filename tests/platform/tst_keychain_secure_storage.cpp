// Secure storage against the real Secret Service of the test runner's keyring,
// and without any secret service at all.

#include "platform/keychain_secure_storage.h"
#include "support/await.h"

#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace kr;

namespace {

const char *childVariable = "KR_TEST_WITHOUT_SECRET_SERVICE";

SecureStorageOptions account(std::optional<std::string> name, bool dataProtection = false)
{
    SecureStorageOptions options;
    options.accountName = std::move(name);
    options.useDataProtectionKeychain = dataProtection;
    return options;
}

// Runs in the child: every operation must fail as a PlatformError.
void expectFailureWithoutService()
{
    KeychainSecureStorage storage(QStringLiteral("korimbet_raruze_test_no_service"));
    const auto expectPlatformError = [](auto operation, const char *what) {
        try {
            operation();
        } catch (const PlatformError &error) {
            if (error.code().empty() || error.message().empty())
                qFatal("%s failed without a code or message", what);
            qInfo("%s: %s %s", what, error.code().c_str(), error.message().c_str());
            return;
        }
        qFatal("%s did not fail without a secret service", what);
    };
    expectPlatformError([&] { test::await(storage.write("scanner_bearer_token", "secret-token", {})); }, "write");
    expectPlatformError([&] { (void)test::await(storage.read("scanner_bearer_token", {})); }, "read");
    expectPlatformError([&] { test::await(storage.remove("scanner_bearer_token", {})); }, "remove");
}

} // namespace

class TestKeychainSecureStorage : public QObject {
    Q_OBJECT

    std::unique_ptr<KeychainSecureStorage> _storage;

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet(childVariable))
            return;
        // A service of this run's own, so no earlier entry can answer.
        const auto suffix = QString::number(QRandomGenerator::global()->generate64(), 16);
        _storage = std::make_unique<KeychainSecureStorage>(QStringLiteral("korimbet_raruze_test_") + suffix);
    }

    void writeReadOverwriteRemove()
    {
        if (!_storage)
            QSKIP("child process");
        const std::string key = "scanner_bearer_token";
        const auto options = account("korimbet_raruda_auth:https://api.example.test");
        QCOMPARE(test::await(_storage->read(key, options)), std::nullopt);

        test::await(_storage->write(key, "first", options));
        QCOMPARE(test::await(_storage->read(key, options)), std::optional<std::string>("first"));
        test::await(_storage->write(key, "second", options));
        QCOMPARE(test::await(_storage->read(key, options)), std::optional<std::string>("second"));

        test::await(_storage->remove(key, options));
        QCOMPARE(test::await(_storage->read(key, options)), std::nullopt);
        // Removing what is not there is not a failure.
        test::await(_storage->remove(key, options));
    }

    void valuesKeepEveryByte_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("typographic") << QByteArray("Korimbet’s key — ok · …");
        QTest::newRow("pem lines") << QByteArray("-----BEGIN PRIVATE KEY-----\r\nMIIE\nvQIB\r\n-----END PRIVATE KEY-----\n");
        QTest::newRow("binary") << QByteArray("\x00\x01\xff\xfe trailing", 13);
    }

    void valuesKeepEveryByte()
    {
        if (!_storage)
            QSKIP("child process");
        QFETCH(QByteArray, value);
        const std::string key = std::string("value:") + QTest::currentDataTag();
        test::await(_storage->write(key, value.toStdString(), {}));
        QCOMPARE(test::await(_storage->read(key, {})), std::optional<std::string>(value.toStdString()));
        test::await(_storage->remove(key, {}));
    }

    void accountsAreSeparateEntries()
    {
        if (!_storage)
            QSKIP("child process");
        // The older default-account location and the current named ones must
        // never answer for each other.
        const std::string key = "lan_v3_identity:device";
        const std::vector<std::pair<SecureStorageOptions, std::string>> locations = {
            {account(std::nullopt), "default"},
            {account("korimbet_raruda_auth:https://a.example.test"), "named a"},
            {account("korimbet_raruda_auth:https://b.example.test"), "named b"},
            {account(""), "named empty"},
            {account(std::nullopt, true), "default, data protection"},
        };
        for (const auto &[options, value] : locations)
            test::await(_storage->write(key, value, options));
        for (const auto &[options, value] : locations)
            QCOMPARE(test::await(_storage->read(key, options)), std::optional<std::string>(value));

        test::await(_storage->remove(key, locations[0].first));
        QCOMPARE(test::await(_storage->read(key, locations[0].first)), std::nullopt);
        for (size_t i = 1; i < locations.size(); ++i) {
            QCOMPARE(test::await(_storage->read(key, locations[i].first)),
                     std::optional<std::string>(locations[i].second));
            test::await(_storage->remove(key, locations[i].first));
        }
    }

    void withoutSecretServiceFailsAndWritesNoFile()
    {
        if (qEnvironmentVariableIsSet(childVariable)) {
            expectFailureWithoutService();
            return;
        }
        // A fresh process: the bus address is read once, at first use.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus")));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));

        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("withoutSecretServiceFailsAndWritesNoFile")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());

        QStringList files;
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        QVERIFY2(files.isEmpty(), qPrintable(files.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestKeychainSecureStorage)
#include "tst_keychain_secure_storage.moc"
