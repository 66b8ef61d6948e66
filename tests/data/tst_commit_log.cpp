#include "data/local_database.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/temp_app_dir.h"

#include <QtTest>

using namespace kr;
using kr::test::await;

class TestCommitLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void recordsOneRowPerCommitIdentity_data();
    void recordsOneRowPerCommitIdentity();
    void failureRollsBackTheCallersTransaction();

private:
    kr::test::TempAppDir _dir;
    InMemorySecureStorage _storage;
    std::unique_ptr<LocalDatabase> _store;
    SqliteConnectionPtr _scope;
};

void TestCommitLog::initTestCase()
{
    _store = std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, _storage, false);
    await(_store->activateAccountScope("user-1"));
    _scope = await(_store->_scopeDatabase());
}

void TestCommitLog::cleanupTestCase()
{
    await(_store->close());
}

void TestCommitLog::recordsOneRowPerCommitIdentity_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("log");

    const QString unsignedA = R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"master_seq":1,"quantity":2})";
    const QString signedA = R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"master_seq":1,"quantity":2.0,"host_commit_proof":{"sig":"x"}})";
    const QString signedAOther = R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"master_seq":1,"quantity":3,"host_commit_proof":{"sig":"x"}})";
    const QString unsignedB = R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1})";
    const QString signedB = R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":2,"commit_sequence":1,"host_commit_proof":{"sig":"y"}})";

    QTest::newRow("no session") << R"({"client_scan_id":"a","commit_device_id":"d","commit_sequence":1})" << "" << "" << "";
    QTest::newRow("no device") << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":null,"commit_sequence":1})" << "" << "" << "";
    QTest::newRow("no sequence") << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d"})" << "" << "" << "";
    QTest::newRow("no term is term 0")
        << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":4})"
        << R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":4,"host_commit_proof":{}})"
        << ""
        << R"(s|d|0|4|a|{"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":4,"host_commit_proof":{}})";
    QTest::newRow("same unsigned twice") << unsignedA << unsignedA << "" << "s|d|2|1|a|" + unsignedA;
    QTest::newRow("signature added once") << unsignedA << signedA << "" << "s|d|2|1|a|" + signedA;
    QTest::newRow("unsigned after signed") << signedA << unsignedA << "" << "s|d|2|1|a|" + signedA;
    QTest::newRow("signed after signed keeps the first") << signedA << signedAOther << "" << "s|d|2|1|a|" + signedA;
    QTest::newRow("signature over other content")
        << unsignedA << signedAOther << "Signed commitment conflicts with retained history." << "s|d|2|1|a|" + unsignedA;
    QTest::newRow("second scan, unsigned")
        << unsignedA << unsignedB << "A commitment sequence cannot identify two scan attempts." << "s|d|2|1|a|" + unsignedA;
    QTest::newRow("second scan, signed")
        << unsignedA << signedB << "A commitment sequence cannot identify two scan attempts." << "s|d|2|1|a|" + unsignedA;
    QTest::newRow("another term is another identity")
        << unsignedA << R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":3,"commit_sequence":1})" << ""
        << "s|d|2|1|a|" + unsignedA +
               "\ns|d|3|1|b|" R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_leader_term":3,"commit_sequence":1})";
}

void TestCommitLog::recordsOneRowPerCommitIdentity()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, failure);
    QFETCH(QString, log);
    await(_scope->execute("DELETE FROM session_commit_log"));
    const auto record = [this](const QString &payload) {
        await(_scope->transaction([payload](SqlTransaction tx) {
            return LocalDatabase::_recordCommitment(tx, json::parse(payload.toStdString()));
        }));
    };
    record(first);
    QString failed;
    if (!second.isEmpty()) {
        try {
            record(second);
        } catch (const StateError &error) {
            failed = QString::fromStdString(error.message());
        }
    }
    QCOMPARE(failed, failure);
    QStringList rows;
    for (const auto &row : await(_scope->query("SELECT * FROM session_commit_log ORDER BY commit_leader_term"))) {
        QStringList cells;
        for (const auto &cell : row)
            cells << QString::fromStdString(cell.is_string() ? cell.get<std::string>() : cell.dump());
        rows << cells.join(QLatin1Char('|'));
    }
    QCOMPARE(rows.join(QLatin1Char('\n')), log);
}

void TestCommitLog::failureRollsBackTheCallersTransaction()
{
    await(_scope->execute("DELETE FROM session_commit_log"));
    const auto a = json::parse(R"({"client_scan_id":"a","session_uuid":"s","commit_device_id":"d","commit_sequence":1})");
    const auto b = json::parse(R"({"client_scan_id":"b","session_uuid":"s","commit_device_id":"d","commit_sequence":1})");
    const auto c = json::parse(R"({"client_scan_id":"c","session_uuid":"s","commit_device_id":"d","commit_sequence":2})");
    await(_scope->transaction([a](SqlTransaction tx) { return LocalDatabase::_recordCommitment(tx, a); }));
    QVERIFY_THROWS_EXCEPTION(StateError, await(_scope->transaction([b, c](SqlTransaction tx) -> QCoro::Task<void> {
                                 co_await LocalDatabase::_recordCommitment(tx, c);
                                 co_await LocalDatabase::_recordCommitment(tx, b);
                             })));
    QCOMPARE(await(_scope->queryFirst("SELECT group_concat(client_scan_id) AS ids FROM session_commit_log"))->at("ids"), Json("a"));
}

QTEST_GUILESS_MAIN(TestCommitLog)
#include "tst_commit_log.moc"
