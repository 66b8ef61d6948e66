/*
 * Drives a ScannerApi client against a LocalBackend over real loopback sockets, checking both the
 * bytes the client sends and what it makes of the replies. Many tests follow one path: build a
 * Bed, sign in, open an offline session if scans are to be uploaded, queue a canned reply or fault
 * on the backend, then await the call and look at the value or the typed error. Time comes from a
 * FakeClock that the test moves by hand, so time-outs, expiries and holds are reached without
 * waiting for them. Where a call must stay pending while the test acts, it is wrapped in a
 * TaskProbe and watched with spinFor. A canned reply has to be queued before the request it is
 * meant for. Functions ending in _data supply the rows for the test of the same name.
 */
#include "data/scanner_api.h"

#include "core/admission_time_contract.h"
#include "core/guest_capture.h"
#include "core/backend_scan_result.h"
#include "core/request_failure.h"
#include "core/scan_hash.h"
#include "data/capture_crypto.h"
#include "data/lan_relay_proof.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/json_compare.h"
#include "support/local_backend.h"
#include "support/manifest_text.h"
#include "support/task_probe.h"
#include "support/test_identity.h"

#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTest>
#include <QThreadPool>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::LocalBackend;
using kr::test::TaskProbe;
using namespace std::chrono_literals;

// Lets the enum be a QTest column, which failureKinds_data uses. The macro specialises a template
// of Qt's, so it has to stand at global scope, outside the namespaces.
Q_DECLARE_METATYPE(kr::RequestFailureKind)

namespace {

// The ids are fixed texts so that expected paths and bodies can be written out literally and
// compared character by character.
constexpr char kEvent[] = "6f1c2a7e-3b4d-4c5e-8f90-a1b2c3d4e5f6";
constexpr char kSession[] = "0c9e8d7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr char kDevice[] = "d3c2b1a0-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
constexpr char kEmail[] = "ada@korimbet.test";

// Runs the task to its end and gives back the exception if it is an E or derives from it. Success
// and an exception of another type both yield nullopt, so a test has to check the result before
// reading it, or it would dereference an empty optional when the call unexpectedly succeeds.
template<typename E, typename T>
std::optional<E> failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const E &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// Gives the keys in the object's own iteration order, not sorted. Tests compare the list with an
// expected order, so a client that sends the right fields in another order fails them.
QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

// A listener whose accept queue is full: a further connection attempt gets no
// answer at all, so the client never connects.
class FullListener {
public:
    // Builds the blocked state in order: bind to a free loopback port, listen with the smallest
    // backlog, learn the port, then use up the queue with connections that nobody accepts.
    FullListener()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(_fd, 0);
        // The socket was bound to port 0, which asks the kernel to choose. Reading the address
        // back fills in the chosen port, which port() reports and the filler connections below
        // need as their target.
        socklen_t length = sizeof(address);
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length);
        _port = ntohs(address.sin_port);
        // The fillers take the queue's places before the client under test comes. They are
        // non-blocking because a connect to a full queue does not finish, and a blocking one would
        // hang this constructor.
        for (int &filler : _fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        }
    }
    ~FullListener()
    {
        for (int filler : _fillers)
            ::close(filler);
        ::close(_fd);
    }
    quint16 port() const { return _port; }

private:
    int _fd = -1;
    int _fillers[2] = {-1, -1};
    quint16 _port = 0;
};

// One backend, one client, one signed-in operator with an approved event.
struct Bed {
    // Members are built in this order and destroyed in reverse. The clock must exist before the
    // backend that is built from it, and the client, built last, goes before both.
    test::FakeClock clock;
    LocalBackend backend{clock};
    // Held by pointer for two reasons: the base URL is taken after the backend has started
    // listening, and some tests destroy the client with reset() while its requests are still
    // running.
    std::unique_ptr<ScannerApi> api;
    std::string userUuid;
    // The one valid ticket of the event, and the code that record() falls back on when a test
    // names no other.
    std::string ticketPayload = "KORIMBET:GATE-001";

    // Sets up the backend's data but leaves the client without a token, so that tests of passcodes
    // and token recovery can start signed out. Other tests call signIn() themselves.
    Bed()
    {
        backend.listen();
        // Comes after listen(), because the client keeps talking to the address it is given here.
        api = std::make_unique<ScannerApi>(backend.baseUrl(), clock);
        userUuid = backend.addOperator({.displayName = "Ada Door",
                                        .email = kEmail,
                                        .whatsappPhone = "+2348000000001",
                                        .roles = {"host", "co_host"}});
        backend.addEvent({.eventUuid = kEvent,
                          .name = "Gate night",
                          .startsAt = clock.now().addSeconds(3600),
                          .venueSummary = "Hall A"});
        backend.grantAccess(kEvent, userUuid);
        backend.putTicket(kEvent, {.payload = ticketPayload, .guestTicketUuid = "gt-001", .holderName = "Tolu A."});
    }

    // Takes a token straight from the backend and installs it, skipping the passcode exchange. No
    // request is sent, so tests may still expect received() to be empty afterwards. The token is
    // returned for those that reinstall it or hand it to another client.
    std::string signIn()
    {
        const std::string token = backend.issueToken(userUuid);
        api->setBearerToken(token);
        return token;
    }

    // Needs signIn() first. The backend answers an upload with 404 until this session exists. The
    // call is a request of its own, so it shows in received() but not in syncs().
    void openSession()
    {
        await(api->openOfflineSession(kDevice, kEvent, backend.manifestHash(kEvent), kSession));
    }

    // Builds one scan record from the current fake time. An empty payload means the Bed's own
    // ticket. Two records made without moving the clock differ just in their id, which is how
    // tests produce a second scan of the same ticket.
    Json record(const std::string &clientScanId, int version, const std::string &payload = {}) const
    {
        const std::string code = payload.empty() ? ticketPayload : payload;
        const std::string at = clock.nowUtc().toIso8601();
        Json r = Json::object();
        // These two fields mark a contract 1 record and are absent from a contract 0 record.
        // Admission and capture get the same time, which meets the client's rule that an admission
        // may not precede its capture.
        if (version == 1) {
            r["admission_time_contract_version"] = 1;
            r["check_in_at"] = at;
        }
        r["client_scan_id"] = clientScanId;
        r["intent"] = "admission";
        r["source"] = "camera";
        r["qr_payload"] = code;
        // The hash is taken from the same code as qr_payload, so the two agree whichever payload
        // the test picked.
        r["qr_payload_hash"] = scanPayloadHash(code);
        r["scanned_at"] = at;
        r["local_status"] = "accepted";
        r["device_id"] = kDevice;
        return r;
    }

    // The contract version is passed apart from the records and is not checked against them here.
    // That lets a test build an upload whose version contradicts its records and see the client
    // refuse it.
    ScannerApi::ScanUpload upload(std::vector<Json> scans, int version) const
    {
        return ScannerApi::ScanUpload{.contractVersion = version,
                                      .deviceId = kDevice,
                                      .eventUuid = kEvent,
                                      .leaderTerm = 3,
                                      .manifestHash = "hash-1",
                                      .scans = std::move(scans),
                                      .sessionUuid = kSession};
    }

    // Counts upload attempts that really reached the backend. Tests compare the size before and
    // after a call to tell a refusal made inside the client from one made by the backend.
    std::vector<LocalBackend::Received> syncs() const
    {
        return backend.receivedAt("POST", std::string("/v1/events/") + kEvent + "/offline-check-in/sync");
    }

    // Waits until the backend holds `count` requests unanswered, and lets the
    // client hear that its request went out.
    bool held(int count = 1)
    {
        const bool ok = test::spinFor([&] { return backend.heldRequestCount() == count; });
        // This waits in real time, since sockets do not follow the fake clock. Without it a test
        // could move the clock while the client still believes it is connecting, and the connect
        // time-out would fire in place of the reply time-out.
        QTest::qWait(30);
        return ok;
    }

    // A reply the backend sends instead of serving the next request to `path`.
    void answerNext(const QByteArray &method, const std::string &path, Json body, int status = 200)
    {
        // The body goes out as JSON. Tests that need text which is not JSON, or an exact number of
        // bytes, call failNext with rawBody themselves.
        backend.failNext({.method = method, .path = path, .status = status, .body = std::move(body)});
    }
};

} // namespace

// The object holds no state: tests build their own fixtures, so any one of them can run alone or
// in another order. A new test has to be declared among these slots, because Qt Test finds its
// tests and their _data functions through the slot list.
class TestScannerApi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signInWithPasscode();
    void passcodesAreSingleUseAndExpire();
    void sessionReply_data();
    void sessionReply();
    void verifyInstallsTokenBeforeCheckingTheRest();
    void logoutForgetsTokenOnlyOnSuccess();
    void emptyTokenRemovesHeader();
    void backendTimeFromReplies_data();
    void backendTimeFromReplies();
    void tokenEndComesWithTheSession();
    void eventsAndAccess();
    void eventListReply_data();
    void eventListReply();
    void capturePolicyUpdate();
    void offlineSessionBody();
    void uploadSendsSignedTypedResults_data();
    void uploadSendsSignedTypedResults();
    void backendVerdicts();
    void uploadChecksRecordsBeforeSending_data();
    void uploadChecksRecordsBeforeSending();
    void contractOneHold();
    void rejectionsThatSetNoHold_data();
    void rejectionsThatSetNoHold();
    void captureOperationReply_data();
    void captureOperationReply();
    void sessionStatusQuery();
    void guestCaptureRoundTrip();
    void fullManifest();
    void fullManifestReply_data();
    void fullManifestReply();
    void manifestReplyIsReadAsItsDocument_data();
    void manifestReplyIsReadAsItsDocument();
    void manifestDeltaPages();
    void manifestDeltaWaitsForChanges();
    void manifestDeltaReplyTime_data();
    void manifestDeltaReplyTime();
    void recoveryIsSingleFlight();
    void recoverySkipsPasscodePathsAndRecoveryTokens();
    void failedRecoveryKeepsHook();
    void tokenChangeDuringRecovery();
    void receiveTimeout();
    void replyOverItsBound_data();
    void replyOverItsBound();
    void uploadReplyWithoutResults_data();
    void uploadReplyWithoutResults();
    void retryAfterIsRead_data();
    void retryAfterIsRead();
    void connectTimeout();
    void cancellation();
    void cancelledBeforeSending();
    void closingTheClientEndsItsRequests_data();
    void closingTheClientEndsItsRequests();
    void closingTheClientWhileItsReplyIsParsed_data();
    void closingTheClientWhileItsReplyIsParsed();
    void failureKinds_data();
    void failureKinds();
    void pathSegmentsAreEncoded();
    void dotSegmentsAreRefused_data();
    void dotSegmentsAreRefused();
    void requestsAreTraced();
};

// ---- Sign-in ------------------------------------------------------------------------

void TestScannerApi::signInWithPasscode()
{
    Bed bed;
    // The spy is attached before the request, since it records just the signals emitted after it
    // exists.
    QSignalSpy sent(&bed.backend, &LocalBackend::passcodeIssued);
    await(bed.api->requestLoginToken(std::string(kEmail), std::nullopt));
    QCOMPARE(sent.size(), 1);
    const auto requests = bed.backend.receivedAt("POST", "/v1/scanner/auth/request-token");
    QCOMPARE(requests.size(), size_t(1));
    // Compares whole bytes, so the key order and the explicit null for the contact that was not
    // given are part of what is fixed here.
    QCOMPARE(requests[0].body, QByteArray("{\"email\":\"ada@korimbet.test\",\"whatsapp_phone\":null}"));
    QCOMPARE(requests[0].header("accept"), std::optional<std::string>("application/json"));

    const auto passcode = bed.backend.passcodeFor(kEmail);
    QVERIFY(passcode);
    // The second argument of the signal is the passcode, which must be the one the backend reports
    // for this address.
    QCOMPARE(sent[0][1].toString().toStdString(), *passcode);
    const AuthSession session = await(bed.api->verifyLoginToken(kEmail, *passcode));
    QCOMPARE(bed.backend.receivedAt("POST", "/v1/scanner/auth/verify-token")[0].body,
             QByteArray::fromStdString("{\"identifier\":\"ada@korimbet.test\",\"token\":\"" + *passcode + "\"}"));
    QCOMPARE(session.scannerUserId(), bed.userUuid);
    QCOMPARE(session.displayName(), std::string("Ada Door"));
    QCOMPARE(session.email(), std::string(kEmail));
    QCOMPARE(session.whatsappPhone(), std::optional<std::string>("+2348000000001"));
    // The role texts become enum values in the order the backend lists them: "host", "co_host"
    // gives host, coHost.
    QCOMPARE(session.roles(), (std::vector<AccountRole>{AccountRole::host, AccountRole::coHost}));
    QVERIFY(!session.isAdmin());
    QVERIFY(session.isValid(bed.clock));
    QVERIFY(bed.api->token());

    // The installed token is what the session read carries.
    const AuthSession again = await(bed.api->fetchSession());
    QCOMPARE(again, session);
    QCOMPARE(bed.backend.received().back().bearer(), bed.api->token());
}

// Uses the phone number first and the e-mail address second, so both kinds of identifier go
// through request and verify. A spent code and an outdated one are answered alike, with 401 and
// the same code in the body.
void TestScannerApi::passcodesAreSingleUseAndExpire()
{
    Bed bed;
    await(bed.api->requestLoginToken(std::nullopt, std::string("+2348000000001")));
    const std::string code = *bed.backend.passcodeFor("+2348000000001");
    await(bed.api->verifyLoginToken("+2348000000001", code));
    const auto reused = failureOf<RequestError>(bed.api->verifyLoginToken("+2348000000001", code));
    QVERIFY(reused);
    QCOMPARE(reused->status(), std::optional<int>(401));
    QVERIFY(reused->body().find("invalid_or_expired_otp") != std::string::npos);

    await(bed.api->requestLoginToken(std::string(kEmail), std::nullopt));
    const std::string late = *bed.backend.passcodeFor(kEmail);
    // One second past the lifetime puts the code clearly beyond its end. No real time passes,
    // because the backend measures the lifetime on the Bed's clock.
    bed.clock.advance(LocalBackend::passcodeLifetime + 1s);
    const auto expired = failureOf<RequestError>(bed.api->verifyLoginToken(kEmail, late));
    QVERIFY(expired);
    QCOMPARE(expired->status(), std::optional<int>(401));
    QVERIFY(expired->body().find("invalid_or_expired_otp") != std::string::npos);
}

void TestScannerApi::sessionReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("userId"); // empty: the read fails
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<int>("roleCount");

    const QByteArray expiry = "\"expires_at\":\"2026-03-15T06:00:00.000Z\"";
    QTest::newRow("enveloped") << "{\"data\":{\"user_uuid\":\"u-1\",\"email\":\"a@b.c\",\"display_name\":\"Ada\"," + expiry + "}}"
                               << "u-1" << "a@b.c" << "Ada" << 0;
    QTest::newRow("no envelope") << "{\"user_uuid\":\"u-2\"," + expiry + "}" << "u-2" << "" << "Event operator" << 0;
    // The envelope is unwrapped when "data" is an object. Here it is a list, so the fields beside
    // it are read and the user is u-3.
    QTest::newRow("data is a list") << "{\"data\":[1],\"user_uuid\":\"u-3\"," + expiry + "}" << "u-3" << "" << "Event operator"
                                    << 0;
    // A blank user_uuid is still present, so it decides and the read fails. The reader does not
    // move on to scanner_user_id, although that holds a usable u-4.
    QTest::newRow("first present id decides") << "{\"user_uuid\":\"  \",\"scanner_user_id\":\"u-4\"," + expiry + "}" << ""
                                              << "" << "" << 0;
    QTest::newRow("trimmed scanner id") << "{\"scanner_user_id\":\"  u-5  \"," + expiry + "}" << "u-5" << "" << "Event operator"
                                        << 0;
    QTest::newRow("id not text") << "{\"user_uuid\":5," + expiry + "}" << "" << "" << "" << 0;
    // With no e-mail in the reply, the phone number stands in for it. Rows with neither expect an
    // empty e-mail.
    QTest::newRow("phone as e-mail") << "{\"user_uuid\":\"u-6\",\"whatsapp_phone\":\"+234\"," + expiry + "}" << "u-6" << "+234"
                                     << "Event operator" << 0;
    // Five entries give two roles. " Host " and "co-host" are recognised despite blanks, case and
    // the hyphen, "owner" and the number 3 are dropped, and the second "host" is a duplicate.
    QTest::newRow("roles read word by word")
        << "{\"user_uuid\":\"u-7\",\"roles\":[\" Host \",\"co-host\",\"owner\",3,\"host\"]," + expiry + "}" << "u-7" << ""
        << "Event operator" << 2;
    QTest::newRow("roles not a list") << "{\"user_uuid\":\"u-8\",\"roles\":\"host\"," + expiry + "}" << "u-8" << ""
                                      << "Event operator" << 0;
    // A session without a readable end is refused as a whole, even though its user id is good.
    QTest::newRow("no expiry") << QByteArray("{\"user_uuid\":\"u-9\"}") << "" << "" << "" << 0;
    QTest::newRow("bad expiry") << QByteArray("{\"user_uuid\":\"u-9\",\"expires_at\":\"soon\"}") << "" << "" << "" << 0;
}

void TestScannerApi::sessionReply()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, userId);
    Bed bed;
    bed.signIn();
    bed.answerNext("GET", "/v1/scanner/auth/session", json::parse(body.toStdString()));
    if (userId.isEmpty()) {
        const auto failure = failureOf<Error>(bed.api->fetchSession());
        QVERIFY(failure);
        QVERIFY(!dynamic_cast<const RequestError *>(&*failure));
        // The two rows with a bad id must give the message about the id. The rows that fail on
        // their expiry take another path, and their text is left open.
        if (body.contains("user_uuid\":\"  ") || body.contains("user_uuid\":5"))
            QCOMPARE(failure->message(), std::string(kInvalidUserUuidMessage));
        return;
    }
    const AuthSession session = await(bed.api->fetchSession());
    QCOMPARE(QString::fromStdString(session.scannerUserId()), userId);
    QTEST(QString::fromStdString(session.email()), "email");
    QTEST(QString::fromStdString(session.displayName()), "displayName");
    QTEST(int(session.roles().size()), "roleCount");
    // Every row that succeeds carries the same expiry, 06:00 UTC on 15 March 2026, so it is
    // written here and not as a column.
    QCOMPARE(session.expiresAt().toUtc(), Timestamp::utc(2026, 3, 15, 6));
}

void TestScannerApi::verifyInstallsTokenBeforeCheckingTheRest()
{
    Bed bed;
    // This reply has a user id and a token but no expiry. The token is installed before the expiry
    // is looked at, so the call fails and yet leaves the client holding tok-1. Callers cannot take
    // a failed verification to mean that nobody is signed in.
    bed.answerNext("POST", "/v1/scanner/auth/verify-token", Json{{"data", {{"user_uuid", "u-1"}, {"raruda_token", "tok-1"}}}});
    QVERIFY(failureOf<TypeError>(bed.api->verifyLoginToken("door@korimbet.test", "123456")));
    QCOMPARE(bed.api->token(), std::optional<std::string>("tok-1"));

    // Without a user id nothing is installed; the e-mail defaults to the identifier.
    bed.answerNext("POST", "/v1/scanner/auth/verify-token", Json{{"raruda_token", "tok-2"}});
    // Here the user id is missing, and that check comes before the token is installed. The client
    // therefore keeps tok-1 and tok-2 is dropped.
    QCOMPARE(failureOf<FormatError>(bed.api->verifyLoginToken("door@korimbet.test", "1"))->message(),
             std::string(kInvalidUserUuidMessage));
    QCOMPARE(bed.api->token(), std::optional<std::string>("tok-1"));
    bed.answerNext("POST", "/v1/scanner/auth/verify-token",
                   Json{{"user_uuid", "u-3"}, {"raruda_token", "tok-3"}, {"expires_at", "2026-03-15T06:00:00Z"}});
    QCOMPARE(await(bed.api->verifyLoginToken("door@korimbet.test", "1")).email(), std::string("door@korimbet.test"));
}

void TestScannerApi::logoutForgetsTokenOnlyOnSuccess()
{
    Bed bed;
    const std::string token = bed.signIn();
    // The fault applies to one request, so the second logout below is served by the backend
    // itself. A logout that failed must keep the token, since the backend may still honour it and
    // the caller may want to try again.
    bed.backend.failNext({.method = "POST", .path = "/v1/scanner/auth/logout", .status = 503});
    QVERIFY(failureOf<RequestError>(bed.api->logout()));
    QCOMPARE(bed.api->token(), std::optional<std::string>(token));

    await(bed.api->logout());
    QCOMPARE(bed.backend.received().back().body, QByteArray());
    QVERIFY(!bed.api->token());
    // The backend ended the token too.
    QCOMPARE(failureOf<RequestError>(bed.api->fetchSession({}, token))->status(), std::optional<int>(401));
}

void TestScannerApi::emptyTokenRemovesHeader()
{
    Bed bed;
    bed.signIn();
    await(bed.api->fetchEvents());
    QVERIFY(bed.backend.received().back().bearer());
    // An empty string counts as no token. If it were kept, the client would send an authorization
    // header with nothing in it, where the test expects no header at all.
    bed.api->setBearerToken(std::string());
    QVERIFY(!bed.api->token());
    QCOMPARE(failureOf<RequestError>(bed.api->fetchEvents())->status(), std::optional<int>(401));
    QVERIFY(!bed.backend.received().back().header("authorization"));
}

// The backend's time is the station's shifted by what successful replies to
// its own token showed, to the second the Date gives. A refusal teaches
// nothing; a jump needs agreeing replies, unless the backend's acceptance of
// the token refutes the station's own time (a station past the token's end).
void TestScannerApi::backendTimeFromReplies_data()
{
    QTest::addColumn<qint64>("stationAheadS");
    QTest::addColumn<int>("replies");
    QTest::addColumn<qint64>("offsetS");
    QTest::newRow("on time") << qint64(0) << 3 << qint64(0);
    QTest::newRow("2 h behind, one reply") << qint64(-2 * 3600) << 1 << qint64(0);
    // The same shift seen in three replies is believed, while the row above shows that one reply
    // is not enough.
    QTest::newRow("2 h behind, three replies") << qint64(-2 * 3600) << 3 << qint64(2 * 3600);
    // The token lasts 12 hours on the backend's clock. A station 13 hours ahead sees it as ended
    // for an hour already, yet the backend accepts it, so the station's time must be wrong and a
    // single reply suffices. The expected shift is -46799 s.
    QTest::newRow("13 h ahead, one reply") << qint64(13 * 3600) << 1 << qint64(-13 * 3600 + 1);
}

void TestScannerApi::backendTimeFromReplies()
{
    QFETCH(qint64, stationAheadS);
    QFETCH(int, replies);
    QFETCH(qint64, offsetS);
    test::FakeClock backendClock;
    LocalBackend backend(backendClock);
    QVERIFY(backend.listen());
    const std::string user = backend.addOperator({.displayName = "Ada Door", .email = kEmail});
    // Station and backend need clocks that can disagree, so this test builds its own pair. A Bed
    // gives one clock to both.
    test::FakeClock stationClock(backendClock.now().addSeconds(stationAheadS));
    ScannerApi api(backend.baseUrl(), stationClock);
    // Before any reply the backend's time is simply the station's, with no shift.
    QCOMPARE(api.backendClock().now(), stationClock.now());
    QSignalSpy moved(&api, &ScannerApi::backendTimeChanged);

    // Refusals teach nothing, whatever their Date says.
    QCOMPARE(failureOf<RequestError>(api.fetchEvents())->status(), std::optional<int>(401));
    api.setBearerToken("not-a-token", backendClock.now().addSeconds(3600));
    QCOMPARE(failureOf<RequestError>(api.fetchEvents())->status(), std::optional<int>(401));
    QCOMPARE(api.backendClock().offset(), std::chrono::microseconds(0));

    // Installs a token the backend accepts, with an end stated in backend time. Replies from here
    // on are successes and may be learnt from, unlike the two refusals above.
    api.setBearerToken(backend.issueToken(user), backendClock.now().addSeconds(12 * 3600));
    for (int i = 0; i < replies; ++i)
        await(api.fetchEvents());
    QCOMPARE(qint64(std::chrono::round<std::chrono::seconds>(api.backendClock().offset()).count()), offsetS);
    // The signal marks a change and not each reply: three replies that settle one shift raise it
    // once, and replies that leave the shift at zero raise none.
    QCOMPARE(moved.size(), offsetS == 0 ? 0 : 1);
    stationClock.advance(10min);
    // What is kept is a shift, not a moment, so the backend's time runs on with the station's
    // clock and needs no further reply after these ten minutes.
    QCOMPARE(api.backendClock().now(), stationClock.now().addMicros(api.backendClock().offset().count()));
}

// The token's end comes with a sign-in and with every session read, and goes
// with the token.
void TestScannerApi::tokenEndComesWithTheSession()
{
    Bed bed;
    QVERIFY(!bed.api->tokenValidUntil());
    await(bed.api->requestLoginToken(std::string(kEmail), std::nullopt));
    const AuthSession session = await(bed.api->verifyLoginToken(kEmail, *bed.backend.passcodeFor(kEmail)));
    QCOMPARE(bed.api->tokenValidUntil(), std::optional(session.expiresAt()));
    // Installing the same token again without an end clears the end known so far. The session read
    // that follows brings it back.
    bed.api->setBearerToken(*bed.api->token(), std::nullopt);
    QVERIFY(!bed.api->tokenValidUntil());
    QCOMPARE(await(bed.api->fetchSession()).expiresAt(), session.expiresAt());
    QCOMPARE(bed.api->tokenValidUntil(), std::optional(session.expiresAt()));
    // A session read with another token says nothing of the installed one's.
    bed.api->setBearerToken(*bed.api->token(), std::nullopt);
    await(bed.api->fetchSession({}, bed.backend.issueToken(bed.userUuid)));
    QVERIFY(!bed.api->tokenValidUntil());
    // An end without a token means nothing, so it is ignored although one is given.
    bed.api->setBearerToken(std::nullopt, session.expiresAt());
    QVERIFY(!bed.api->tokenValidUntil());
}

// ---- Events -------------------------------------------------------------------------

void TestScannerApi::eventsAndAccess()
{
    Bed bed;
    bed.signIn();
    // The blank venue is deliberate: the client is to show "Venue pending" in its place. No access
    // is granted for this event, so its status starts as not requested.
    const std::string other = bed.backend.addEvent(
        {.name = "Dock party", .startsAt = bed.clock.now().addSeconds(7200), .venueSummary = " "});
    // Three events exist but two are expected below, as the private one is left out of the
    // operator's list.
    bed.backend.addEvent({.name = "Closed dinner", .startsAt = bed.clock.now(), .visibility = "PRIVATE"});

    const auto events = await(bed.api->fetchEvents());
    QCOMPARE(events.size(), size_t(2));
    QCOMPARE(events[0].eventUuid(), std::string(kEvent));
    QCOMPARE(events[0].rarudaStatus(), RarudaStatus::approved);
    QCOMPARE(events[0].effectiveRole(), EffectiveEventRole::host);
    QVERIFY(events[0].offlineReady());
    QCOMPARE(events[0].manifestHash(), std::optional<std::string>(bed.backend.manifestHash(kEvent)));
    QCOMPARE(events[1].eventUuid(), other);
    QCOMPARE(events[1].rarudaStatus(), RarudaStatus::notRequested);
    QCOMPARE(events[1].venueSummary(), std::string("Venue pending"));

    // The status moves on the backend too: the next event list reports the same event as pending.
    QCOMPARE(await(bed.api->requestEventRaruda(other)), RarudaStatus::pending);
    QCOMPARE(bed.backend.received().back().path, "/v1/scanner/events/" + other + "/raruda-requests");
    QCOMPARE(await(bed.api->fetchEvents())[1].rarudaStatus(), RarudaStatus::pending);

    const Json access = await(bed.api->fetchEventRaruda(kEvent));
    KR_COMPARE_JSON(access["can_manage_capture_policy"], Json(true));
    QCOMPARE(json::dump(access["capture_policy"]["mode"]), std::string("\"off\""));
    KR_COMPARE_JSON(await(bed.api->fetchEventRaruda(other))["can_manage_capture_policy"], Json(false));
}

void TestScannerApi::eventListReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("count"); // -1: the read fails
    QTest::addColumn<QString>("failure"); // with a count of -1
    // A reply without its list is no answer: it must not empty the station's.
    QTest::newRow("no data") << QByteArray("{\"events\":[]}") << -1 << "format";
    QTest::newRow("data not a list") << QByteArray("{\"data\":{\"a\":1}}") << -1 << "format";
    QTest::newRow("body is a list") << QByteArray("[{\"event_uuid\":\"e\"}]") << -1 << "format";
    // This row goes out as a single space. A blank reply with status 200 must fail with the same
    // message as a reply without its list, and must not be read as an empty list.
    QTest::newRow("empty body") << QByteArray() << -1 << "format";
    QTest::newRow("empty list") << QByteArray("{\"data\":[]}") << 0 << "";
    // One bad element fails the whole list. Skipping it would make an event vanish from the
    // station without a word.
    QTest::newRow("element not an object") << QByteArray("{\"data\":[7]}") << -1 << "type";
    QTest::newRow("element without a name") << QByteArray("{\"data\":[{\"event_uuid\":\"e\",\"starts_at\":\"2026-03-14T18:00:00Z\"}]}")
                                            << -1 << "type";
    QTest::newRow("two events")
        << QByteArray("{\"data\":[{\"event_uuid\":\"e1\",\"name\":\"A\",\"starts_at\":\"2026-03-14T18:00:00Z\"},"
                      "{\"event_uuid\":\"e2\",\"name\":\"B\",\"starts_at\":\"2026-03-15T18:00:00Z\"}]}")
        << 2 << "";
}

void TestScannerApi::eventListReply()
{
    QFETCH(QByteArray, body);
    QFETCH(int, count);
    QFETCH(QString, failure);
    Bed bed;
    bed.signIn();
    // Sent as it is: an empty body too.
    bed.backend.failNext({.path = "/v1/scanner/events", .status = 200, .rawBody = body.isEmpty() ? " " : body});
    if (failure == "format") {
        const auto error = failureOf<FormatError>(bed.api->fetchEvents());
        QVERIFY(error);
        QCOMPARE(error->message(), std::string(kEventListMissingMessage));
        return;
    }
    if (failure == "type") {
        QVERIFY(failureOf<TypeError>(bed.api->fetchEvents()));
        return;
    }
    QCOMPARE(int(await(bed.api->fetchEvents()).size()), count);
}

void TestScannerApi::capturePolicyUpdate()
{
    Bed bed;
    bed.signIn();
    // The 0 is the revision the caller last saw. The backend is at 0 too, so the change is applied
    // and the policy moves to revision 1. The operation id lets the backend recognise the same
    // change when it is sent again.
    await(bed.api->updateCapturePolicy(kEvent, {}, 0, "required", "op-1"));
    const auto patch = bed.backend.received().back();
    QCOMPARE(patch.method, QByteArray("PATCH"));
    QCOMPARE(patch.path, std::string("/v1/events/") + kEvent);
    QCOMPARE(patch.body,
             QByteArray("{\"operation_uuid\":\"op-1\",\"capture_policy\":{\"mode\":\"required\",\"expected_revision\":0}}"));
    const Json policy = await(bed.api->fetchEventRaruda(kEvent))["capture_policy"];
    KR_COMPARE_JSON(policy["mode"], Json("required"));
    KR_COMPARE_JSON(policy["revision"], Json(1));

    // A retry of the same change is answered as done; a stale revision is a 409.
    await(bed.api->updateCapturePolicy(kEvent, {}, 0, "required", "op-1"));
    const auto stale = failureOf<RequestError>(bed.api->updateCapturePolicy(kEvent, {}, 0, "off", "op-2"));
    QVERIFY(stale);
    QCOMPARE(stale->status(), std::optional<int>(409));
    QCOMPARE(stale->method(), std::string("PATCH"));
}

void TestScannerApi::offlineSessionBody()
{
    Bed bed;
    bed.signIn();
    QCOMPARE(await(bed.api->openOfflineSession(kDevice, kEvent, "hash-1", kSession)), std::string(kSession));
    const auto request = bed.backend.received().back();
    QCOMPARE(request.path, std::string("/v1/events/") + kEvent + "/offline-check-in/sessions");
    // The text is compared whole, so adding, dropping or reordering a capability changes this test
    // as well. The list tells the backend what this client can handle.
    const std::string expected = std::string("{\"manifest_hash\":\"hash-1\",\"device_id\":\"") + kDevice
                                 + "\",\"session_uuid\":\"" + kSession
                                 + "\",\"capabilities\":[\"admission-v3\",\"admission-time-v1\",\"manifest-delta\","
                                   "\"typed-receipts\",\"guest-capture-v1\",\"ticket-notes-v1\"]}";
    QCOMPARE(request.body.toStdString(), expected);
    QVERIFY(bed.backend.hasOfflineSession(kEvent, kSession));

    // The id that comes back has to be text. A number in its place fails the call, and the client
    // does not fall back on the id it sent.
    bed.answerNext("POST", request.path, Json{{"data", {{"session_uuid", 12}}}});
    QVERIFY(failureOf<TypeError>(bed.api->openOfflineSession(kDevice, kEvent, "hash-1", kSession)));
}

// ---- Uploads ---------------------------------------------------------------------------

void TestScannerApi::uploadSendsSignedTypedResults_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("contract 0") << 0;
    QTest::newRow("contract 1") << 1;
}

void TestScannerApi::uploadSendsSignedTypedResults()
{
    QFETCH(int, version);
    Bed bed;
    bed.signIn();
    bed.openSession();
    // The first two records scan the same ticket and the third a code the backend does not know.
    // That gives three different verdicts in one upload: accepted, already checked in, and unknown
    // ticket. They must come back in the order sent.
    const std::vector<Json> scans{bed.record("scan-1", version), bed.record("scan-2", version),
                                  bed.record("scan-3", version, "KORIMBET:NOBODY")};
    const Json reply = await(bed.api->uploadScans(bed.upload(scans, version)));

    const auto sent = bed.syncs();
    QCOMPARE(sent.size(), size_t(1));
    const Json body = sent[0].json();
    // The contracts name the session differently. Contract 0 sends the bare session_uuid, and
    // contract 1 an object with the uuid and the contract's name. The remaining keys and their
    // order are shared.
    const QStringList head = version == 0 ? QStringList{"session_uuid"} : QStringList{"session"};
    QCOMPARE(keysOf(body), (head + QStringList{"event_uuid", "manifest_hash", "leader_term", "device_id",
                                               "uploaded_by_device_id", "scans"}));
    if (version == 1)
        QCOMPARE(json::dump(body["session"]),
                 std::string("{\"uuid\":\"") + kSession + "\",\"contract\":\"admission-time-v1\"}");
    KR_COMPARE_JSON(body["leader_term"], Json(3));
    KR_COMPARE_JSON(body["uploaded_by_device_id"], Json(kDevice));
    QVERIFY(json::sameValue(body["scans"], Json(scans)));

    const Json &results = reply.at("results");
    QCOMPARE(results.size(), size_t(3));
    KR_COMPARE_JSON(results[0]["status"], Json("accepted"));
    KR_COMPARE_JSON(results[1]["status"], Json("already_checked_in"));
    KR_COMPARE_JSON(results[2]["status"], Json("unknown_ticket"));
    KR_COMPARE_JSON(results[2]["disposition"], Json("rejected"));
    if (version == 1)
        KR_COMPARE_JSON(results[0]["check_in_at"], scans[0]["check_in_at"]);
    // The signature covers the result without its own relay_proof field. Each result is therefore
    // stripped of it and compared, as dumped text, with the data that the proof yields. A change
    // to any other field would make the two differ.
    for (const Json &result : results) {
        QVERIFY(BackendScanResult::fromJson(result).durable());
        Json unsigned_ = result;
        unsigned_.erase("relay_proof");
        // The kind of proof and the session are part of the check, so a proof made for another
        // purpose or another session does not pass as the outcome of this scan.
        const auto data = await(verifyRelayProof(kEvent, result["relay_proof"], bed.backend.relayPublicKeyBase64(),
                                                 "server_outcome", std::string(kSession)));
        QVERIFY(data);
        QCOMPARE(json::dump(*data), json::dump(unsigned_));
    }
    QVERIFY(receiptMatchesAdmissionTime(Timestamp::tryParse(scans[0].value("check_in_at", "")), results[0], version));

    // Sent again, a scan gets the same answer.
    const Json again = await(bed.api->uploadScans(bed.upload({scans[0]}, version)));
    // The scan keeps its client_scan_id, so the backend repeats its first answer. It does not
    // report the ticket as already checked in, and the number of guests inside stays at 1. This is
    // what makes a retry after a lost reply harmless.
    QCOMPARE(json::dump(again["results"][0]), json::dump(results[0]));
    QCOMPARE(bed.backend.checkedInCount(kEvent), 1);
}

void TestScannerApi::backendVerdicts()
{
    Bed bed;
    bed.signIn();
    // A second event of the same backend for which the operator has no access. It serves the 403
    // below and supplies a ticket that is real but belongs elsewhere.
    const std::string other = bed.backend.addEvent({.name = "Other", .startsAt = bed.clock.now()});
    bed.backend.putTicket(other, {.payload = "KORIMBET:ELSEWHERE", .guestTicketUuid = "gt-o", .holderName = "O"});

    // Uploads need an open session; manifests need approved access.
    QCOMPARE(failureOf<RequestError>(bed.api->uploadScans(bed.upload({bed.record("s-0", 0)}, 0)))->status(),
             std::optional<int>(404));
    QCOMPARE(failureOf<RequestError>(bed.api->fetchManifest(other))->status(), std::optional<int>(403));
    bed.openSession();

    // An observation of a valid ticket gets a final answer without admitting anyone, so the count
    // below stays 0.
    Json observation = bed.record("s-2", 0);
    observation["intent"] = "observation";
    const Json results = await(bed.api->uploadScans(
        bed.upload({bed.record("s-1", 0, "KORIMBET:ELSEWHERE"), observation}, 0)))["results"];
    KR_COMPARE_JSON(results[0]["status"], Json("wrong_event"));
    KR_COMPARE_JSON(results[1]["disposition"], Json("observation"));
    QVERIFY(BackendScanResult::fromJson(results[1]).durable());
    QCOMPARE(bed.backend.checkedInCount(kEvent), 0);

    // A reissued ticket and a removed one travel in the feed.
    const std::string cursor = bed.backend.currentCursor(kEvent);
    bed.backend.putTicket(kEvent, {.payload = "KORIMBET:NEW-7", .guestTicketUuid = "gt-7", .issuedTicketUuid = "it-7",
                                   .holderName = "Kemi"});
    // The same guest ticket under a new code. The feed carries both writes, with the new hash
    // second. The full list at the end holds one ticket: the Bed's own was removed, and the code
    // ending in NEW-7 gave way to NEW-7B.
    const std::string reissued = bed.backend.putTicket(
        kEvent, {.payload = "KORIMBET:NEW-7B", .guestTicketUuid = "gt-7", .issuedTicketUuid = "it-7", .holderName = "Kemi"});
    bed.backend.removeTicket(kEvent, scanPayloadHash(bed.ticketPayload));
    const Json page = await(bed.api->fetchManifestDelta(kEvent, {}, cursor, 0));
    QCOMPARE(page["tickets"].size(), size_t(2));
    KR_COMPARE_JSON(page["tickets"][1]["qr_payload_hash"], Json(reissued));
    KR_COMPARE_JSON(page["removed_payload_hashes"], Json::array({scanPayloadHash(bed.ticketPayload)}));
    QCOMPARE(await(bed.api->fetchManifest(kEvent)).tickets().size(), size_t(1));
}

void TestScannerApi::uploadChecksRecordsBeforeSending_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("message");
    QTest::newRow("mixed versions") << "mixed" << 0 << kHomogeneousUploadMessage;
    QTest::newRow("contract 1 records in a contract 0 upload") << "one" << 0 << kHomogeneousUploadMessage;
    // A version this client does not know is reported as a call to update and not as a mixed
    // upload, although this record also differs from the one beside it.
    QTest::newRow("unknown version") << "version 2" << 0 << "Update Korimbet Raruze to read this admission command.";
    // The version must be an integer. 1.0 equals 1 as a number but is refused, even in an upload
    // that declares contract 1.
    QTest::newRow("fractional version") << "version 1.0" << 1 << "Update Korimbet Raruze to read this admission command.";
    QTest::newRow("admission before capture") << "early" << 1
                                              << "The device clock changed before admission. Correct the clock and scan again.";
    // Without a capture time the order of the two moments cannot be shown, so the record is
    // treated like one admitted too early.
    QTest::newRow("no capture time") << "no scanned_at" << 1
                                     << "The device clock changed before admission. Correct the clock and scan again.";
    QTest::newRow("legacy record with admission time") << "legacy time" << 0 << "Unexpected legacy admission time.";
}

void TestScannerApi::uploadChecksRecordsBeforeSending()
{
    QFETCH(QString, change);
    QFETCH(int, version);
    QFETCH(QString, message);
    Bed bed;
    bed.signIn();
    bed.openSession();
    std::vector<Json> scans{bed.record("scan-1", version), bed.record("scan-2", version)};
    // Refers into the vector. That holds because the branches below assign to its elements and do
    // not add or remove any.
    Json &second = scans[1];
    if (change == "mixed")
        scans[0] = bed.record("scan-1", 1);
    else if (change == "one")
        second = bed.record("scan-2", 1);
    else if (change == "version 2")
        second["admission_time_contract_version"] = 2;
    else if (change == "version 1.0")
        second["admission_time_contract_version"] = 1.0;
    else if (change == "early")
        second["check_in_at"] = bed.clock.nowUtc().addSeconds(-1).toIso8601();
    else if (change == "no scanned_at")
        second.erase("scanned_at");
    else if (change == "legacy time")
        second["check_in_at"] = bed.clock.nowUtc().toIso8601();
    const auto failure = failureOf<FormatError>(bed.api->uploadScans(bed.upload(scans, version)));
    QVERIFY(failure);
    QCOMPARE(QString::fromStdString(failure->message()), message);
    // One bad record stops the whole upload before it leaves, with the good record beside it. The
    // check looks at uploads alone, because opening the session has already sent a request.
    QVERIFY(bed.syncs().empty());
}

void TestScannerApi::contractOneHold()
{
    Bed bed;
    const std::string token = bed.signIn();
    bed.openSession();
    // From here the backend behaves like one that does not know contract 1. The test then walks
    // through the hold this causes: set by the first refusal, ended by time, set again, and ended
    // by a new token.
    bed.backend.setAdmissionTimeContractSupported(false);

    // The older backend does not read the contract-1 session reference.
    const auto refused = failureOf<RequestError>(bed.api->uploadScans(bed.upload({bed.record("s-1", 1)}, 1)));
    QVERIFY(refused);
    QCOMPARE(refused->status(), std::optional<int>(400));
    QVERIFY(refused->body().find("invalid session_uuid") != std::string::npos);
    // The hold is an absolute moment on the station's clock, 300 s after the refusal. Until then
    // contract 1 requests fail inside the client.
    QCOMPARE(bed.api->admissionTimeUnsupportedUntil(), std::optional<Timestamp>(bed.clock.now().addSeconds(300)));
    QCOMPARE(bed.syncs().size(), size_t(1));

    // Held back without a request; contract 0 and other requests go on.
    const auto held = failureOf<AdmissionTimeBackendUnavailable>(bed.api->uploadScans(bed.upload({bed.record("s-2", 1)}, 1)));
    QVERIFY(held);
    QCOMPARE(held->message(), std::string("Admission times are queued until the backend supports this scanner version."));
    // Capture operations under contract 1 obey the same hold as uploads, so the number of requests
    // stays at 1.
    QVERIFY(failureOf<AdmissionTimeBackendUnavailable>(bed.api->submitCaptureOperation(
        {.contractVersion = 1, .deviceId = kDevice, .eventUuid = kEvent, .operation = {{"operation_uuid", "o"}},
         .sessionUuid = kSession})));
    QCOMPARE(bed.syncs().size(), size_t(1));
    await(bed.api->uploadScans(bed.upload({bed.record("s-3", 0)}, 0)));
    QCOMPARE(bed.syncs().size(), size_t(2));

    // The same token again keeps the hold; 300 s end it.
    bed.api->setBearerToken(token);
    QVERIFY(bed.api->admissionTimeUnsupportedUntil());
    // At 299 s the hold still stands, and the attempt made then does not lengthen it. One second
    // later, at exactly 300 s, the upload goes through. If held attempts renewed the hold, a
    // client that keeps retrying would not get out of it.
    bed.clock.advance(299s);
    QVERIFY(failureOf<AdmissionTimeBackendUnavailable>(bed.api->uploadScans(bed.upload({bed.record("s-4", 1)}, 1))));
    bed.clock.advance(1s);
    bed.backend.setAdmissionTimeContractSupported(true);
    await(bed.api->uploadScans(bed.upload({bed.record("s-5", 1)}, 1)));
    QCOMPARE(bed.syncs().size(), size_t(3));

    // Another token ends a hold at once.
    bed.backend.setAdmissionTimeContractSupported(false);
    QVERIFY(failureOf<RequestError>(bed.api->uploadScans(bed.upload({bed.record("s-6", 1)}, 1))));
    QVERIFY(bed.api->admissionTimeUnsupportedUntil());
    bed.api->setBearerToken(bed.backend.issueToken(bed.userUuid));
    QVERIFY(!bed.api->admissionTimeUnsupportedUntil());
    // A 400 with a status shows that this upload reached the backend. Under a hold it would have
    // failed inside the client, with the other exception type.
    QCOMPARE(failureOf<RequestError>(bed.api->uploadScans(bed.upload({bed.record("s-7", 1)}, 1)))->status(),
             std::optional<int>(400));
}

void TestScannerApi::rejectionsThatSetNoHold_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("holds");
    // The rows share one message, so they separate the two other conditions: the upload must be
    // contract 1 and the status 400. Changing either of them leaves no hold.
    QTest::newRow("contract 1, 400") << 1 << 400 << true;
    QTest::newRow("contract 0, 400") << 0 << 400 << false;
    QTest::newRow("contract 1, 409") << 1 << 409 << false;
    QTest::newRow("contract 1, 422") << 1 << 422 << false;
}

void TestScannerApi::rejectionsThatSetNoHold()
{
    QFETCH(int, version);
    QFETCH(int, status);
    QFETCH(bool, holds);
    Bed bed;
    bed.signIn();
    bed.openSession();
    // The wording is in capitals and differs from the refusal in contractOneHold, so the client
    // has to recognise this text too, whatever its case.
    bed.answerNext("POST", std::string("/v1/events/") + kEvent + "/offline-check-in/sync",
                   Json{{"code", "x"}, {"message", "UNSUPPORTED CONTRACT for this scanner"}}, status);
    const auto failure = failureOf<RequestError>(bed.api->uploadScans(bed.upload({bed.record("s-1", version)}, version)));
    QVERIFY(failure);
    QCOMPARE(failure->status(), std::optional<int>(status));
    QCOMPARE(bool(bed.api->admissionTimeUnsupportedUntil()), holds);
}

void TestScannerApi::captureOperationReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message"); // empty: the result comes back
    // The single good row. Its result sits in the "data" envelope, while several rows below put
    // the list at the top level, so both placements are read.
    QTest::newRow("one result") << QByteArray("{\"data\":{\"capture_operation_results\":[{\"operation_uuid\":\"op-1\",\"status\":\"x\"}]}}")
                                << "";
    QTest::newRow("no results") << QByteArray("{\"data\":{\"capture_operation_results\":[]}}") << kCaptureResultUnavailableMessage;
    // Both results name the right operation, but two answers to one operation are as unusable as
    // none, so the reply is refused.
    QTest::newRow("two results")
        << QByteArray("{\"capture_operation_results\":[{\"operation_uuid\":\"op-1\"},{\"operation_uuid\":\"op-1\"}]}")
        << kCaptureResultUnavailableMessage;
    QTest::newRow("not a list") << QByteArray("{\"capture_operation_results\":{\"operation_uuid\":\"op-1\"}}")
                                << kCaptureResultUnavailableMessage;
    QTest::newRow("element not an object") << QByteArray("{\"capture_operation_results\":[\"op-1\"]}")
                                           << kCaptureResultUnavailableMessage;
    // A well-formed result for another operation gets a message of its own. Handing it back would
    // settle the wrong operation.
    QTest::newRow("another operation") << QByteArray("{\"capture_operation_results\":[{\"operation_uuid\":\"op-2\"}]}")
                                       << kCaptureResultMismatchMessage;
}

void TestScannerApi::captureOperationReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    Bed bed;
    bed.signIn();
    const std::string path = std::string("/v1/events/") + kEvent + "/offline-check-in/sync";
    bed.answerNext("POST", path, json::parse(reply.toStdString()));
    const Json operation = {{"operation_uuid", "op-1"}, {"type", "refresh_capture_match"},
                            {"original_client_scan_id", "scan-1"}};
    auto task = bed.api->submitCaptureOperation({.contractVersion = 1, .deviceId = kDevice, .eventUuid = kEvent,
                                                 .operation = operation, .sessionUuid = kSession});
    if (message.isEmpty()) {
        KR_COMPARE_JSON(await(std::move(task))["status"], Json("x"));
    } else {
        const auto failure = failureOf<FormatError>(std::move(task));
        QVERIFY(failure);
        QCOMPARE(QString::fromStdString(failure->message()), message);
    }
    const Json body = bed.backend.received().back().json();
    // A capture operation uses the upload path with an empty list of scans. Unlike an upload it
    // carries neither manifest_hash nor leader_term. The body is checked after good and bad
    // replies alike, since it was sent before the reply was known.
    QCOMPARE(keysOf(body), (QStringList{"event_uuid", "session", "device_id", "uploaded_by_device_id", "scans",
                                        "capture_operations"}));
    KR_COMPARE_JSON(body["scans"], Json::array());
    QCOMPARE(json::dump(body["capture_operations"]), json::dump(Json::array({operation})));
}

void TestScannerApi::sessionStatusQuery()
{
    Bed bed;
    bed.signIn();
    bed.openSession();
    std::vector<std::string> ids;
    // More ids than one query may carry. Of the 250, the first 200 are sent, scan-0 to scan-199,
    // and the last 50 are left out without an error, so a caller with more has to ask again.
    for (int i = 0; i < 250; ++i)
        ids.push_back("scan-" + std::to_string(i));
    const Json status = await(bed.api->fetchSessionStatus({}, ids, kEvent, kSession));
    KR_COMPARE_JSON(status["capture_operation_results"], Json::array());
    const auto request = bed.backend.received().back();
    QCOMPARE(request.path, std::string("/v1/events/") + kEvent + "/offline-check-in/sessions/" + kSession + "/status");
    const QStringList sent = QString::fromStdString(*request.queryValue("capture_scan_ids")).split(',');
    QCOMPARE(sent.size(), 200);
    QCOMPARE(sent.front(), QString("scan-0"));
    QCOMPARE(sent.back(), QString("scan-199"));

    await(bed.api->fetchSessionStatus({}, {}, kEvent, kSession));
    // With no ids the parameter is omitted altogether and not sent empty.
    QCOMPARE(bed.backend.received().back().query, std::string());
}

// Follows one unassigned ticket through its whole course: contact data sealed on the station, a
// preview of matching guests, an upload left pending, a refreshed match, a refused and an accepted
// confirmation, and the ticket finally carrying the guest. The steps depend on each other: later
// ones use receipts and confirmations from earlier answers.
void TestScannerApi::guestCaptureRoundTrip()
{
    Bed bed;
    bed.signIn();
    bed.openSession();
    // Set before the manifest is fetched, because the station takes the capture policy and the
    // encryption key from that manifest.
    bed.backend.setCaptureMode(kEvent, GuestCaptureMode::optional);
    bed.backend.putTicket(kEvent, {.payload = "KORIMBET:OPEN-9", .guestTicketUuid = "", .issuedTicketUuid = "it-9",
                                   .holderName = "Unassigned", .assigned = false});
    const std::string guest = bed.backend.addGuest(kEvent, "Ngozi Eze", "ngozi@example.test");
    const OfflineManifest manifest = await(bed.api->fetchManifest(kEvent));
    QVERIFY(manifest.captureEncryptionKey());
    const Json policy = manifest.capturePolicy();
    const int64_t revision = policy["revision"].get<int64_t>();

    // Sealed on the station for this scan, opened only by the backend.
    InMemorySecureStorage storage;
    CaptureCrypto crypto(storage, "http://backend.test");
    // Ties the sealed contact to this event, session, scan, ticket and policy revision. The upload
    // further down has to use the same scan-9 and it-9.
    const CaptureBinding binding{kEvent, kSession, "scan-9", "it-9", revision};
    // The contact differs from the stored guest in the case of the e-mail and in a doubled space
    // in the name. The preview is still expected to find that guest.
    CapturePrepared prepared = await(crypto.sealContact(CaptureBackendKey::fromJson(*manifest.captureEncryptionKey()),
                                                        binding,
                                                        GuestCaptureContact::validated("Ngozi@Example.test", "Ngozi  Eze", ""),
                                                        "scope-a"));
    // Wipes the prepared capture at once. The record with its sealed envelope is still read
    // afterwards, so the rest of the test works from the envelope alone.
    prepared.wipe();
    const Json envelope = prepared.record().captureEnvelope().toJson();
    const std::string envelopeHash = prepared.record().captureEnvelope().hash();
    const auto submit = [&](Json operation) {
        return await(bed.api->submitCaptureOperation({.contractVersion = 0, .deviceId = kDevice, .eventUuid = kEvent,
                                                      .operation = std::move(operation), .sessionUuid = kSession}));
    };
    // True when the proof verifies with the key from the manifest, has the stated kind, and signs
    // exactly the result without its proof. Answers to capture operations and verdicts on scans
    // use different kinds, so the caller names the one it expects.
    const auto proven = [&](const Json &result, const char *type) {
        Json data = result;
        data.erase("relay_proof");
        const auto checked = await(verifyRelayProof(kEvent, result["relay_proof"], manifest.trustedRelayPublicKey(),
                                                    type, std::string(kSession)));
        return checked && json::dump(*checked) == json::dump(data);
    };

    const Json preview = submit({{"type", "preview_capture"}, {"operation_uuid", "op-preview"},
                                 {"original_client_scan_id", "scan-9"}, {"issued_ticket_uuid", "it-9"},
                                 {"capture_envelope", envelope}, {"capture_policy", policy}});
    QVERIFY(proven(preview, "capture_operation_result"));
    KR_COMPARE_JSON(preview["status"], Json("capture_preview"));
    KR_COMPARE_JSON(preview["capture_envelope_hash"], Json(envelopeHash));
    KR_COMPARE_JSON(preview["candidates"][0]["guest_uuid"], Json(guest));

    // Uploaded without a choice, the admission waits for an owner.
    Json scan = bed.record("scan-9", 0, "KORIMBET:OPEN-9");
    scan["capture_policy"] = policy;
    scan["capture_envelope"] = envelope;
    scan["issued_ticket_uuid"] = "it-9";
    // The verdict is final as an answer, hence durable, but its disposition is pending_capture and
    // nobody is counted as admitted yet.
    const Json held = await(bed.api->uploadScans(bed.upload({scan}, 0)))["results"][0];
    QVERIFY(proven(held, "server_outcome"));
    const BackendScanResult verdict = BackendScanResult::fromJson(held);
    QVERIFY(verdict.durable());
    QCOMPARE(verdict.disposition(), std::optional<std::string>("pending_capture"));
    QCOMPARE(bed.backend.checkedInCount(kEvent), 0);

    const Json refreshed = submit({{"operation_uuid", "op-refresh"}, {"type", "refresh_capture_match"},
                                   {"original_client_scan_id", "scan-9"}, {"issued_ticket_uuid", "it-9"},
                                   {"original_receipt_uuid", held["receipt_uuid"]}});
    KR_COMPARE_JSON(refreshed["candidates"][0]["guest_uuid"], Json(guest));

    // A confirmation against an older match is refused without settling anything.
    const Json stale = submit({{"operation_uuid", "op-stale"}, {"type", "confirm_existing_guest"},
                               {"original_client_scan_id", "scan-9"}, {"guest_uuid", guest},
                               {"guest_confirmation", held["guest_confirmation"]}});
    KR_COMPARE_JSON(stale["durable"], Json(false));
    const Json confirmed = submit({{"operation_uuid", "op-confirm"}, {"type", "confirm_existing_guest"},
                                   {"original_client_scan_id", "scan-9"}, {"guest_uuid", guest},
                                   {"guest_confirmation", refreshed["guest_confirmation"]}});
    QVERIFY(proven(confirmed, "capture_operation_result"));
    KR_COMPARE_JSON(confirmed["status"], Json("accepted"));
    // The settled result points back to the receipt of the upload, which ties the confirmation to
    // the admission that was waiting. Only now does the count rise to 1.
    KR_COMPARE_JSON(confirmed["original_receipt_uuid"], held["receipt_uuid"]);
    QCOMPARE(bed.backend.checkedInCount(kEvent), 1);

    // Settled results come back with the session status, by scan.
    const Json status = await(bed.api->fetchSessionStatus({}, {"scan-9"}, kEvent, kSession));
    QCOMPARE(status["capture_operation_results"].size(), size_t(1));
    KR_COMPARE_JSON(status["capture_operation_results"][0], confirmed);
    QCOMPARE(await(bed.api->fetchSessionStatus({}, {"scan-1"}, kEvent, kSession))["capture_operation_results"].size(),
             size_t(0));

    // The ticket list now names the guest.
    const Json page = await(bed.api->fetchManifestDelta(kEvent, {}, *manifest.cursor(), 0));
    const Json &last = page["tickets"].back();
    KR_COMPARE_JSON(last["ticket_holder_name"], Json("Ngozi Eze"));
    KR_COMPARE_JSON(last["assigned"], Json(true));
    KR_COMPARE_JSON(last["guest_uuid"], Json(guest));
}

// ---- Manifest pages ----------------------------------------------------------------------

void TestScannerApi::fullManifest()
{
    Bed bed;
    bed.signIn();
    bed.backend.putTicket(kEvent, {.payload = "KORIMBET:GATE-002", .guestTicketUuid = "gt-002",
                                   .issuedTicketUuid = "it-002", .holderName = "Bayo", .quantity = 2});
    const OfflineManifest manifest = await(bed.api->fetchManifest(kEvent));
    // A full read is a request without any query, whereas a delta names its mode and cursor.
    QCOMPARE(bed.backend.received().back().query, std::string());
    QCOMPARE(manifest.eventUuid(), std::string(kEvent));
    QCOMPARE(manifest.eventName(), std::string("Gate night"));
    QCOMPARE(manifest.manifestHash(), bed.backend.manifestHash(kEvent));
    QCOMPARE(manifest.cursor(), std::optional<std::string>(bed.backend.currentCursor(kEvent)));
    QCOMPARE(manifest.trustedRelayPublicKey(), std::optional<std::string>(bed.backend.relayPublicKeyBase64()));
    QCOMPARE(manifest.tickets().size(), size_t(2));
    QCOMPARE(manifest.tickets()[1].qrPayloadHash(), scanPayloadHash("KORIMBET:GATE-002"));
    // The ticket has a guest ticket id and an issued ticket id. The admission key is the guest
    // ticket's.
    QCOMPARE(manifest.tickets()[1].admissionKey(), std::optional<std::string>("gt-002"));
    // The reply carries one proof for its page, and the client puts it into the manifest's list so
    // that the signed snapshot can be verified later.
    QCOMPARE(manifest.relayProofs().size(), size_t(1));
    const auto page = await(verifyRelayProof(kEvent, manifest.relayProofs()[0], manifest.trustedRelayPublicKey(),
                                             "manifest"));
    QVERIFY(page);
    KR_COMPARE_JSON((*page)["mode"], Json("snapshot"));
    QCOMPARE((*page)["tickets"].size(), size_t(2));
}

void TestScannerApi::fullManifestReply_data()
{
    QTest::addColumn<QString>("has_more");
    QTest::addColumn<QString>("proof");
    QTest::addColumn<int>("proofs"); // -1: the read fails with the incomplete-manifest text
    // A full manifest has to arrive in one piece. A page that announces more is refused, since
    // tickets beyond it would look unknown at the door.
    QTest::newRow("more pages") << "true" << "none" << -1;
    QTest::newRow("last page") << "false" << "object" << 1;
    QTest::newRow("proof not an object") << "absent" << "text" << 0;
    // The text "true" is not the boolean true, so it does not count as an announcement of more
    // pages.
    QTest::newRow("has_more as text") << "\"true\"" << "none" << 0;
}

void TestScannerApi::fullManifestReply()
{
    QFETCH(QString, has_more);
    QFETCH(QString, proof);
    QFETCH(int, proofs);
    Bed bed;
    bed.signIn();
    Json page = Json::object();
    page["event_uuid"] = kEvent;
    page["event_name"] = "Gate night";
    page["manifest_hash"] = "h";
    page["generated_at"] = "2026-03-14T17:00:00.000Z";
    // A list that the reply brings along must not survive. The proofs are built from the page's
    // own relay_proof, so the rows without a usable one expect an empty list and not this entry.
    page["relay_proofs"] = Json::array({Json{{"stale", true}}});
    if (has_more != "absent")
        page["has_more"] = json::parse(has_more.toStdString());
    if (proof == "object")
        page["relay_proof"] = Json{{"payload_base64", "e30="}, {"signature_base64", "AA=="}};
    else if (proof == "text")
        page["relay_proof"] = "signed";
    bed.answerNext("GET", std::string("/v1/events/") + kEvent + "/offline-check-in/manifest", Json{{"data", page}});
    if (proofs < 0) {
        QCOMPARE(failureOf<FormatError>(bed.api->fetchManifest(kEvent))->message(),
                 std::string(kIncompleteManifestMessage));
        return;
    }
    const OfflineManifest manifest = await(bed.api->fetchManifest(kEvent));
    QCOMPARE(int(manifest.relayProofs().size()), proofs);
    if (proofs == 1)
        KR_COMPARE_JSON(manifest.relayProofs()[0], page["relay_proof"]);
}

void TestScannerApi::manifestReplyIsReadAsItsDocument_data()
{
    // `page` is the manifest the reply carries; `body` places it ("@" is the
    // page, "#" a second page with other tickets); `read` is which of them the
    // reading must equal ("page", "other"), else the failure expected.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("read");
    QTest::newRow("in the envelope") << QByteArray(R"({"data":@})") << "page";
    QTest::newRow("bare") << QByteArray("@") << "page";
    QTest::newRow("envelope's tickets win") << QByteArray(R"({"tickets":[],"data":@})") << "page";
    QTest::newRow("data not an object") << QByteArray(R"({"data":[@]})") << "type";
    // Together with the row above, this shows that "data" wins whether it comes before or after a
    // list of tickets at the top level.
    QTest::newRow("envelope after tickets of the top") << QByteArray(R"({"data":#,"tickets":[{"a":1}]})") << "other";
    QTest::newRow("ticket not an object") << QByteArray(R"({"data":{"event_uuid":"e","tickets":[3]}})") << "type";
    QTest::newRow("ticket without its hash")
        << QByteArray(R"({"data":{"event_uuid":"e","tickets":[{"event_uuid":"e"}]}})") << "type";
    QTest::newRow("tickets not a list") << QByteArray(R"({"data":{"event_uuid":"e","tickets":{}}})") << "type";
    QTest::newRow("blank") << QByteArray(" \n") << "type";
    // The bad ticket comes before the break, yet the reply counts as not being JSON. A reader that
    // stopped at the first bad ticket would report the wrong kind of failure for a damaged
    // transfer.
    QTest::newRow("cut off after a bad ticket") << QByteArray(R"({"data":{"tickets":[3],"event_uuid":)") << "not JSON";
    QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << "not JSON";
}

void TestScannerApi::manifestReplyIsReadAsItsDocument()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, read);
    Bed bed;
    bed.signIn();
    const std::string page = test::manifestText(40);
    // The same header over other tickets: every hash of the list changes.
    std::string other = test::manifestText(3);
    // The 11 characters replaced are the opening of the list, from the first quote to the bracket.
    // One more ticket is put ahead of the existing ones. It ends in a comma, so the list must not
    // be empty or the text would stop being JSON.
    other.replace(other.find(R"("tickets":[)"), 11, R"("tickets":[{"event_uuid":"x","guest_ticket_uuid":"g","qr_payload_hash":"q","ticket_name":"n","ticket_holder_name":"h"},)");
    QByteArray reply = body;
    // The markers are replaced wherever they occur, the "@" first. Neither page text may therefore
    // contain a marker itself, or the reply would be spoilt.
    reply.replace("@", QByteArray::fromStdString(page));
    reply.replace("#", QByteArray::fromStdString(other));
    const std::string path = std::string("/v1/events/") + kEvent + "/offline-check-in/manifest";
    bed.backend.failNext({.method = "GET", .path = path, .status = 200, .rawBody = reply});
    if (read == "page" || read == "other") {
        // The yardstick is the plain way: parse the whole page, then build the manifest from it.
        // Whatever route the client takes through the reply, the result has to equal this one in
        // full and not just in its number of tickets.
        const OfflineManifest expected = OfflineManifest::fromJson(json::parse(read == "page" ? page : other));
        const OfflineManifest manifest = await(bed.api->fetchManifest(kEvent));
        QCOMPARE(manifest.tickets().size(), expected.tickets().size());
        QVERIFY(manifest == expected);
        return;
    }
    if (read == "type") {
        QVERIFY(failureOf<TypeError>(bed.api->fetchManifest(kEvent)));
        return;
    }
    const auto error = failureOf<RequestError>(bed.api->fetchManifest(kEvent));
    QVERIFY(error);
    QCOMPARE(error->kind(), RequestFailureKind::badResponse);
    QCOMPARE(error->status(), std::optional<int>(200));
    // The failure keeps the status 200 and the complete raw text, so a caller can still see what
    // came in place of a manifest.
    QCOMPARE(error->body(), reply.toStdString());
    QCOMPARE(error->message(), "GET " + path + " failed: the reply is not JSON");
}

void TestScannerApi::manifestDeltaPages()
{
    Bed bed;
    bed.signIn();
    // The cursor is read before the three tickets are added. With pages of two, the first page
    // holds two tickets and says there are more, and the second holds the remaining one.
    const std::string start = bed.backend.currentCursor(kEvent);
    bed.backend.setDeltaPageSize(2);
    for (int i = 0; i < 3; ++i)
        bed.backend.putTicket(kEvent, {.payload = "KORIMBET:EXTRA-" + std::to_string(i),
                                       .guestTicketUuid = "gt-x" + std::to_string(i), .holderName = "Guest"});

    const Json first = await(bed.api->fetchManifestDelta(kEvent, {}, start, 0));
    // A wait of 0 is left out of the query. The backend then answers at once.
    QCOMPARE(bed.backend.received().back().query, "mode=delta&cursor=" + start);
    KR_COMPARE_JSON(first["mode"], Json("delta"));
    KR_COMPARE_JSON(first["has_more"], Json(true));
    QCOMPARE(first["tickets"].size(), size_t(2));
    // The hash describes the complete list, so it is absent until the last page, where the station
    // can compare its merged list with it.
    QVERIFY(!first.contains("manifest_hash"));
    Json signedData = first;
    signedData.erase("relay_proof");
    const auto proven =
        await(verifyRelayProof(kEvent, first["relay_proof"], bed.backend.relayPublicKeyBase64(), "manifest"));
    QVERIFY(proven);
    QCOMPARE(json::dump(*proven), json::dump(signedData));

    // The cursor of the first page is where the second one starts. Using the old start again would
    // bring the same two tickets back.
    const Json last = await(bed.api->fetchManifestDelta(kEvent, {}, first["cursor"].get<std::string>(), 0));
    KR_COMPARE_JSON(last["has_more"], Json(false));
    QCOMPARE(last["tickets"].size(), size_t(1));
    KR_COMPARE_JSON(last["cursor"], Json(bed.backend.currentCursor(kEvent)));
    KR_COMPARE_JSON(last["manifest_hash"], Json(bed.backend.manifestHash(kEvent)));

    // A cursor the backend no longer knows is a 409 for the caller.
    bed.backend.compactChanges(kEvent);
    const auto gone = failureOf<RequestError>(bed.api->fetchManifestDelta(kEvent, {}, start, 0));
    QVERIFY(gone);
    QCOMPARE(gone->status(), std::optional<int>(409));
    QCOMPARE(gone->kind(), RequestFailureKind::badResponse);
}

void TestScannerApi::manifestDeltaWaitsForChanges()
{
    Bed bed;
    bed.signIn();
    const std::string cursor = bed.backend.currentCursor(kEvent);
    // The probe keeps the request running without blocking the test, which has to change the
    // ticket list while the backend is still holding its answer.
    TaskProbe<Json> page(bed.api->fetchManifestDelta(kEvent, {}, cursor, 15));
    QVERIFY(bed.held());
    QCOMPARE(bed.backend.received().back().query, "mode=delta&cursor=" + cursor + "&wait_seconds=15");
    bed.clock.advance(5s);
    QVERIFY(!page.done());
    // The new ticket ends the wait at once. The clock stands at 5 of the 15 seconds, so it was not
    // the end of the wait that brought the page.
    bed.backend.putTicket(kEvent, {.payload = "KORIMBET:LATE", .guestTicketUuid = "gt-late", .holderName = "Late"});
    QVERIFY(test::spinFor([&] { return page.done(); }));
    KR_COMPARE_JSON(page.value()["tickets"][0]["guest_ticket_uuid"], Json("gt-late"));

    // With nothing new the backend answers an empty page when the wait is over.
    TaskProbe<Json> quiet(bed.api->fetchManifestDelta(kEvent, {}, page.value()["cursor"].get<std::string>(), 15));
    QVERIFY(bed.held());
    bed.clock.advance(15s);
    QVERIFY(test::spinFor([&] { return quiet.done(); }));
    KR_COMPARE_JSON(quiet.value()["tickets"], Json::array());
}

void TestScannerApi::manifestDeltaReplyTime_data()
{
    QTest::addColumn<int>("wait");
    QTest::addColumn<int>("allowed");
    // The time allowed for a reply is 15 s plus the wait that was asked for: 0 gives 15 and 15
    // gives 30. With a fixed limit of 15 s a quiet long poll would fail just as the backend was
    // about to answer.
    QTest::newRow("no wait") << 0 << 15;
    QTest::newRow("15 s wait") << 15 << 30;
}

void TestScannerApi::manifestDeltaReplyTime()
{
    QFETCH(int, wait);
    QFETCH(int, allowed);
    Bed bed;
    bed.signIn();
    // An hour is far beyond either limit, so the client's own timer has to end the request.
    bed.backend.failNext({.path = std::string("/v1/events/") + kEvent + "/offline-check-in/manifest", .delay = 1h});
    TaskProbe<Json> page(bed.api->fetchManifestDelta(kEvent, {}, bed.backend.currentCursor(kEvent), wait));
    QVERIFY(bed.held());
    // Probes both sides of the limit: for 15 s the request is pending at 14.9 s and over at 15.1
    // s. The short real wait in between gives a timer that fires too early the chance to show
    // itself.
    bed.clock.advance(std::chrono::seconds(allowed) - 100ms);
    QTest::qWait(20);
    QVERIFY(!page.done());
    bed.clock.advance(200ms);
    QVERIFY(test::spinFor([&] { return page.done(); }));
    try {
        page.value();
        QFAIL("the page arrived");
    } catch (const RequestError &error) {
        QCOMPARE(error.kind(), RequestFailureKind::receiveTimeout);
    }
}

// ---- Token recovery --------------------------------------------------------------------

namespace {

// A recovery hook that yields a token once it is let go.
struct Recovery : QObject {
    Q_OBJECT
public:
    int calls = 0;
    std::optional<std::string> token;
    std::optional<std::string> failure;
    std::vector<CancelToken> tokens;

    // The returned function captures this object, so the object must be alive while a recovery is
    // waiting.
    ScannerApi::TokenRecovery hook()
    {
        return [this](CancelToken cancel) -> QCoro::Task<std::string> {
            ++calls;
            tokens.push_back(cancel);
            // Suspends until release(). The failure and the token are read after this point, so a
            // test may still set them while requests wait. A failure takes precedence over a
            // token.
            co_await qCoro(this, &Recovery::released);
            if (failure)
                throw ScannerTokenRecoveryRequired(*failure);
            const std::string found = *token;
            co_return found;
        };
    }
    void release() { Q_EMIT released(); }
Q_SIGNALS:
    void released();
};

} // namespace

void TestScannerApi::recoveryIsSingleFlight()
{
    Bed bed;
    Recovery recovery;
    recovery.token = bed.backend.issueToken(bed.userUuid);
    // No token is installed, so the first request that needs one starts the hook. The two that
    // follow find a recovery running and join it.
    bed.api->setTokenRecovery(recovery.hook());
    CancelToken first;
    TaskProbe<std::vector<EventSummary>> a(bed.api->fetchEvents(first));
    TaskProbe<Json> b(bed.api->fetchEventRaruda(kEvent));
    TaskProbe<AuthSession> c(bed.api->fetchSession());
    QTest::qWait(20);
    QCOMPARE(recovery.calls, 1);
    // The hook gets the cancel token of the request that started it, not those of the requests
    // that joined.
    QVERIFY(recovery.tokens[0] == first);
    QVERIFY(bed.api->isTokenRecoveryInFlight());
    // Requests wait for the token before they are sent. Otherwise they would reach the backend
    // without one and be refused with 401.
    QVERIFY(bed.backend.received().empty());

    recovery.release();
    QVERIFY(test::spinFor([&] { return a.done() && b.done() && c.done(); }));
    QCOMPARE(a.value().size(), size_t(1));
    KR_COMPARE_JSON(b.value()["status"], Json("approved"));
    QCOMPARE(c.value().scannerUserId(), bed.userUuid);
    QCOMPARE(bed.backend.received().size(), size_t(3));
    for (const auto &request : bed.backend.received())
        QCOMPARE(request.bearer(), recovery.token);
    QCOMPARE(bed.api->token(), recovery.token);
    // A successful recovery installs the token and uses up the hook, so the later request goes
    // straight out and calls stays at 1.
    QVERIFY(!bed.api->hasTokenRecovery());
    QVERIFY(!bed.api->isTokenRecoveryInFlight());

    await(bed.api->fetchEvents());
    QCOMPARE(recovery.calls, 1);
}

void TestScannerApi::recoverySkipsPasscodePathsAndRecoveryTokens()
{
    Bed bed;
    Recovery recovery;
    bed.api->setTokenRecovery(recovery.hook());
    // Asking for a passcode and verifying it are how a token is obtained, so they must not wait
    // for one. A session read with a token of its own needs no recovery either. The count of 0
    // covers all three.
    await(bed.api->requestLoginToken(std::string(kEmail), std::nullopt));
    const std::string token = bed.backend.issueToken(bed.userUuid);
    QCOMPARE(await(bed.api->fetchSession({}, token)).scannerUserId(), bed.userUuid);
    QCOMPARE(bed.backend.received().back().bearer(), std::optional<std::string>(token));
    await(bed.api->verifyLoginToken(kEmail, *bed.backend.passcodeFor(kEmail)));
    QCOMPARE(recovery.calls, 0);
    // Signing in installs a token, which drops the hook.
    QVERIFY(!bed.api->hasTokenRecovery());
}

void TestScannerApi::failedRecoveryKeepsHook()
{
    Bed bed;
    Recovery recovery;
    recovery.failure = "Sign in again to restore this Mac\u2019s connection. Saved scans are retained.";
    bed.api->setTokenRecovery(recovery.hook());
    TaskProbe<std::vector<EventSummary>> a(bed.api->fetchEvents());
    TaskProbe<std::vector<EventSummary>> b(bed.api->fetchEvents());
    TaskProbe<Json> c(bed.api->fetchEventRaruda(kEvent));
    QTest::qWait(20);
    recovery.release();
    QVERIFY(test::spinFor([&] { return a.done() && b.done() && c.done(); }));
    // Requests that shared the recovery also share its failure. Each gets a RequestError with the
    // hook's own message, the original exception as its cause, and no response, because nothing
    // was sent.
    for (const std::exception_ptr &failure : {a.error(), b.error(), c.error()}) {
        try {
            std::rethrow_exception(failure);
        } catch (const RequestError &error) {
            QVERIFY(error.isCausedBy<ScannerTokenRecoveryRequired>());
            QCOMPARE(error.message(), *recovery.failure);
            QCOMPARE(error.kind(), RequestFailureKind::unknown);
            QVERIFY(!error.hasResponse());
        }
    }
    QCOMPARE(recovery.calls, 1);
    QVERIFY(bed.backend.received().empty());
    // Unlike success, failure leaves the hook in place. Without it the client would have no way to
    // get a token on the next request.
    QVERIFY(bed.api->hasTokenRecovery());
    QVERIFY(!bed.api->isTokenRecoveryInFlight());

    // The next request tries again.
    recovery.failure.reset();
    recovery.token = bed.backend.issueToken(bed.userUuid);
    TaskProbe<std::vector<EventSummary>> d(bed.api->fetchEvents());
    QTest::qWait(20);
    QCOMPARE(recovery.calls, 2);
    recovery.release();
    QVERIFY(test::spinFor([&] { return d.done(); }));
    QCOMPARE(d.value().size(), size_t(1));
}

void TestScannerApi::tokenChangeDuringRecovery()
{
    Bed bed;
    Recovery recovery;
    recovery.token = bed.backend.issueToken(bed.userUuid);
    bed.api->setTokenRecovery(recovery.hook());
    TaskProbe<std::vector<EventSummary>> a(bed.api->fetchEvents());
    TaskProbe<std::vector<EventSummary>> b(bed.api->fetchEvents());
    QTest::qWait(20);
    const std::string other = bed.backend.issueToken(bed.userUuid);
    // Another token arrives while the recovery is still waiting. The recovered one is then
    // discarded, and the waiting requests fail without being sent, as they were begun for an
    // account that may no longer be the current one.
    bed.api->setBearerToken(other);
    recovery.release();
    QVERIFY(test::spinFor([&] { return a.done() && b.done(); }));
    for (const std::exception_ptr &failure : {a.error(), b.error()}) {
        try {
            std::rethrow_exception(failure);
        } catch (const RequestError &error) {
            QCOMPARE(error.message(), std::string(kAccountChangedDuringRecoveryMessage));
            QCOMPARE(error.path(), std::string("/v1/scanner/events"));
        }
    }
    QVERIFY(bed.backend.received().empty());
    QCOMPARE(bed.api->token(), std::optional<std::string>(other));
}

// ---- Time-outs, cancellation, failures --------------------------------------------------

namespace {

// One request of a kind, its value dropped.
QCoro::Task<void> requestOf(Bed *bed, QString which)
{
    if (which == "events")
        co_await bed->api->fetchEvents();
    else if (which == "upload")
        co_await bed->api->uploadScans(bed->upload({bed->record("scan-1", 0)}, 0));
    else if (which == "manifest")
        co_await bed->api->fetchManifest(kEvent);
    else if (which == "page")
        co_await bed->api->fetchManifestDelta(kEvent, {}, bed->backend.currentCursor(kEvent), 15);
}

// "manifest" and "page" share one path and differ in their query alone, so both reach the last
// line.
std::string pathOf(const QString &which)
{
    if (which == "events")
        return "/v1/scanner/events";
    if (which == "upload")
        return std::string("/v1/events/") + kEvent + "/offline-check-in/sync";
    return std::string("/v1/events/") + kEvent + "/offline-check-in/manifest";
}

// The counterpart of failureOf for a probe: reading the value throws what the request threw. The
// probe should have finished first. Success and other exceptions both give nullopt.
template<typename T>
std::optional<RequestError> requestFailureOf(const TaskProbe<T> &probe)
{
    try {
        probe.value();
    } catch (const RequestError &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

void TestScannerApi::receiveTimeout()
{
    Bed bed;
    bed.signIn();
    // The delay of one minute exceeds the 20 s the client allows. The request is still pending
    // after 19 s and fails when the next second is added.
    bed.backend.failNext({.path = "/v1/scanner/events", .delay = 1min});
    TaskProbe<std::vector<EventSummary>> events(bed.api->fetchEvents());
    QVERIFY(bed.held());
    // Connected at once: the connect time-out is over and only the reply is timed.
    bed.clock.advance(19s);
    QTest::qWait(20);
    QVERIFY(!events.done());
    bed.clock.advance(1s);
    QVERIFY(test::spinFor([&] { return events.done(); }));
    try {
        events.value();
        QFAIL("the events arrived");
    } catch (const RequestError &error) {
        QCOMPARE(error.kind(), RequestFailureKind::receiveTimeout);
        QCOMPARE(error.method(), std::string("GET"));
        QCOMPARE(error.path(), std::string("/v1/scanner/events"));
        QVERIFY(!error.hasResponse());
        QCOMPARE(error.message(), std::string("GET /v1/scanner/events failed: the reply timed out"));
    }
}

void TestScannerApi::replyOverItsBound_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("extra");
    // The rows lie on both sides of each limit: a reply of exactly the limit is read, and one more
    // byte is refused. Uploads have a limit of their own, so each is tested with its constant.
    QTest::newRow("events at the bound") << "events" << ScannerApi::replyLimit << qint64(0);
    QTest::newRow("events over the bound") << "events" << ScannerApi::replyLimit << qint64(1);
    QTest::newRow("upload at the bound") << "upload" << ScannerApi::syncReplyLimit << qint64(0);
    QTest::newRow("upload over the bound") << "upload" << ScannerApi::syncReplyLimit << qint64(1);
}

void TestScannerApi::replyOverItsBound()
{
    QFETCH(QString, which);
    QFETCH(qint64, limit);
    QFETCH(qint64, extra);
    Bed bed;
    bed.signIn();
    if (which == "upload")
        bed.openSession();
    const QByteArray reply = which == "events" ? "{\"data\":[]}" : "{\"data\":{\"results\":[]}}";
    // Blanks after the JSON bring the reply to exactly limit + extra bytes. It stays valid, so
    // nothing but its size can fail it. For the 11 bytes of {"data":[]} and an extra of 1, limit -
    // 10 blanks are added.
    bed.backend.failNext({.path = pathOf(which), .status = 200, .rawBody = reply + QByteArray(limit + extra - reply.size(), ' ')});
    TaskProbe<void> request(requestOf(&bed, which));
    // The longer real time is for moving and reading a reply of this size. The fake clock stands
    // still, so the client's own time-outs do not interfere.
    QVERIFY(test::spinFor([&] { return request.done(); }, 30s));
    if (extra == 0) {
        QVERIFY(!request.failed());
        return;
    }
    const auto error = requestFailureOf(request);
    QVERIFY(error);
    QCOMPARE(error->kind(), RequestFailureKind::badResponse);
    QVERIFY(error->isCausedBy<FormatError>());
    QCOMPARE(error->status(), std::optional<int>(200));
    // Only that request failed: the next one is answered.
    TaskProbe<void> next(requestOf(&bed, which));
    QVERIFY(test::spinFor([&] { return next.done(); }));
    QVERIFY(!next.failed());
}

void TestScannerApi::uploadReplyWithoutResults_data()
{
    QTest::addColumn<QByteArray>("body");
    // A reply with status 200 that lacks a list of results is an error. Taken as an empty answer,
    // it would hide that no scan of the upload got a verdict.
    QTest::newRow("no results") << QByteArray(R"({"data":{"accepted":1}})");
    QTest::newRow("results not a list") << QByteArray(R"({"data":{"results":{"a":1}}})");
    QTest::newRow("empty body") << QByteArray(" ");
}

void TestScannerApi::uploadReplyWithoutResults()
{
    QFETCH(QByteArray, body);
    Bed bed;
    bed.signIn();
    bed.openSession();
    bed.backend.failNext({.path = pathOf("upload"), .status = 200, .rawBody = body});
    const auto error = failureOf<FormatError>(bed.api->uploadScans(bed.upload({bed.record("scan-1", 0)}, 0)));
    QVERIFY(error);
    QCOMPARE(error->message(), std::string(kSyncResultsMissingMessage));
}

void TestScannerApi::retryAfterIsRead_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("wait"); // -1: none
    QTest::newRow("429 in seconds") << 429 << QByteArray("120") << 120;
    QTest::newRow("503 in seconds") << 503 << QByteArray(" 30 ") << 30;
    // Taken against the reply's own Date, whatever this station's clock says.
    QTest::newRow("503 as a date") << 503 << QByteArray("+90s") << 90;
    // A value that cannot be read, or a negative one, counts as no request to wait and does not
    // replace the error itself.
    QTest::newRow("429 unreadable") << 429 << QByteArray("soon") << -1;
    QTest::newRow("429 negative") << 429 << QByteArray("-5") << -1;
    // The same header that counts for 429 is ignored with status 500.
    QTest::newRow("500 asks nothing") << 500 << QByteArray("120") << -1;
}

void TestScannerApi::retryAfterIsRead()
{
    QFETCH(int, status);
    QFETCH(QByteArray, header);
    QFETCH(int, wait);
    Bed bed;
    bed.signIn();
    // "+90s" is a marker in the row, not a header value. The date depends on the Bed's clock and
    // so is made here, 90 seconds ahead of it, in the form HTTP uses.
    if (header == "+90s")
        header = QByteArray::fromStdString(httpDate(bed.clock.now().addSeconds(90)));
    bed.backend.failNext({.path = "/v1/scanner/events", .status = status, .headers = {{"Retry-After", header}}});
    // Stays empty if the request unexpectedly succeeds, so the comparison of the status below
    // fails then as well.
    std::optional<int> answered;
    std::optional<std::chrono::seconds> asked;
    try {
        await(bed.api->fetchEvents());
    } catch (const RequestError &error) {
        answered = error.status();
        asked = retryAfterOf(error);
    }
    QCOMPARE(answered, std::optional<int>(status));
    QCOMPARE(asked, wait < 0 ? std::nullopt : std::optional<std::chrono::seconds>(wait));
}

void TestScannerApi::connectTimeout()
{
    test::FakeClock clock;
    FullListener listener;
    // Builds a client of its own without a token, as its base address is the blocked listener and
    // no backend takes part.
    ScannerApi api(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(listener.port())), clock);
    TaskProbe<std::vector<EventSummary>> events(api.fetchEvents());
    // Gives the connection attempt real time to start before the clock moves. The limit is 10 s:
    // still pending after 9, failed after 10, with a kind that differs from a reply that is late.
    QTest::qWait(50);
    clock.advance(9s);
    QTest::qWait(20);
    QVERIFY(!events.done());
    clock.advance(1s);
    QVERIFY(test::spinFor([&] { return events.done(); }));
    try {
        events.value();
        QFAIL("the events arrived");
    } catch (const RequestError &error) {
        QCOMPARE(error.kind(), RequestFailureKind::connectionTimeout);
        QCOMPARE(error.message(), std::string("GET /v1/scanner/events failed: the connection timed out"));
    }
}

void TestScannerApi::cancellation()
{
    Bed bed;
    bed.signIn();
    bed.backend.failNext({.path = "/v1/scanner/events", .delay = 1min});
    CancelToken token;
    TaskProbe<std::vector<EventSummary>> events(bed.api->fetchEvents(token));
    QVERIFY(bed.held());
    // The text given here becomes the message of the error that the waiting caller receives.
    token.cancel("The account or scanner session changed.");
    QVERIFY(test::spinFor([&] { return events.done(); }));
    try {
        events.value();
        QFAIL("the events arrived");
    } catch (const RequestError &error) {
        QVERIFY(error.isCancelled());
        QCOMPARE(error.message(), std::string("The account or scanner session changed."));
        QCOMPARE(error.path(), std::string("/v1/scanner/events"));
    }
    // A cancel is no time-out, even once the time has passed.
    bed.clock.advance(30s);
    // Cancelling ends one request and leaves the client signed in.
    QCOMPARE(bed.api->token().has_value(), true);
}

void TestScannerApi::cancelledBeforeSending()
{
    Bed bed;
    bed.signIn();
    CancelToken token;
    token.cancel("Stopped.");
    const auto failure = failureOf<RequestError>(bed.api->fetchEvents(token));
    QVERIFY(failure && failure->isCancelled());
    QCOMPARE(failure->message(), std::string("Stopped."));
    // A token that was cancelled beforehand stops the request inside the client. Nothing reaches
    // the backend, so nothing can have taken effect there.
    QVERIFY(bed.backend.received().empty());
}

void TestScannerApi::closingTheClientEndsItsRequests_data()
{
    QTest::addColumn<QString>("which");
    // Its head sent, its body trickling.
    QTest::addColumn<bool>("midBody");
    QTest::newRow("events, unanswered") << "events" << false;
    QTest::newRow("manifest, unanswered") << "manifest" << false;
    QTest::newRow("manifest, body under way") << "manifest" << true;
    QTest::newRow("upload, body under way") << "upload" << true;
    QTest::newRow("page, body under way") << "page" << true;
}

// Large replies move on a thread of their own; closing the client ends
// those as it ends the others, as cancelled.
void TestScannerApi::closingTheClientEndsItsRequests()
{
    QFETCH(QString, which);
    QFETCH(bool, midBody);
    Bed bed;
    bed.signIn();
    if (which == "upload")
        bed.openSession();
    // Trickling over an hour leaves the reply begun but incomplete, which catches the client in
    // the middle of receiving a body. The other branch stops it before any answer.
    if (midBody)
        bed.backend.failNext({.path = pathOf(which), .status = 200, .rawBody = "{\"data\":{}}", .trickle = 1h});
    else
        bed.backend.failNext({.path = pathOf(which), .delay = 1min});
    TaskProbe<void> request(requestOf(&bed, which));
    QVERIFY(bed.held());
    QVERIFY(!request.done());
    // Destroys the client under a suspended request. The request must still finish, with a
    // cancelled error, or whoever awaits it would wait for good.
    bed.api.reset();
    QVERIFY(test::spinFor([&] { return request.done(); }));
    const auto error = requestFailureOf(request);
    QVERIFY(error);
    QVERIFY(error->isCancelled());
}

void TestScannerApi::closingTheClientWhileItsReplyIsParsed_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("manifest") << "manifest";
    QTest::newRow("events") << "events";
}

// The body is parsed on a worker; the client goes while that runs, and the
// request ends as cancelled once the parse is over, touching nothing of it.
void TestScannerApi::closingTheClientWhileItsReplyIsParsed()
{
    QFETCH(QString, which);
    Bed bed;
    bed.signIn();
    QByteArray body;
    if (which == "manifest") {
        body = QByteArray::fromStdString(test::manifestText(60000, true));
    } else {
        // Just under the bound: a long list of numbers, slow to parse.
        body = "{\"data\":[";
        // Each round adds 18 bytes and the last one starts at least 33 below the limit, so the
        // body is at most 15 below it when the loop ends. The closing text adds 4, which leaves it
        // within the limit. The empty list in that text follows the last comma and keeps the JSON
        // valid.
        while (body.size() < ScannerApi::replyLimit - 32)
            body += "[1.5,2.5,3.5,4.5],";
        body += "[]]}";
    }
    bed.backend.failNext({.path = pathOf(which), .status = 200, .rawBody = body});
    TaskProbe<void> request(requestOf(&bed, which));
    // A busy thread in the global pool is the sign that parsing has begun. The second condition
    // ends the wait if the request is already over, and the check below then fails because the
    // moment was missed.
    QVERIFY(test::spinFor([&] { return QThreadPool::globalInstance()->activeThreadCount() > 0 || request.done(); }, 30s));
    QVERIFY(!request.done());
    bed.api.reset();
    QVERIFY(test::spinFor([&] { return request.done(); }, 30s));
    const auto error = requestFailureOf(request);
    QVERIFY(error);
    QVERIFY(error->isCancelled());
    // The message tells this ending apart from a cancel by the caller, whose own text would stand
    // here.
    QCOMPARE(error->message(), std::string("The backend client was closed."));
}

void TestScannerApi::failureKinds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<RequestFailureKind>("kind");
    QTest::addColumn<int>("status"); // -1: no response
    QTest::newRow("server error") << "500" << RequestFailureKind::badResponse << 500;
    QTest::newRow("not found") << "404" << RequestFailureKind::badResponse << 404;
    QTest::newRow("reply not JSON") << "text" << RequestFailureKind::badResponse << 200;
    QTest::newRow("dropped connection") << "drop" << RequestFailureKind::connectionError << -1;
    QTest::newRow("refused connection") << "refused" << RequestFailureKind::connectionError << -1;
    QTest::newRow("TLS to a plain server") << "tls" << RequestFailureKind::badCertificate << -1;
}

void TestScannerApi::failureKinds()
{
    QFETCH(QString, how);
    QFETCH(RequestFailureKind, kind);
    QFETCH(int, status);
    Bed bed;
    const std::string token = bed.signIn();
    QUrl base = bed.backend.baseUrl();
    if (how == "500")
        bed.backend.failNext({.path = "/v1/scanner/events", .status = 500,
                              .body = Json{{"code", "boom"}, {"message", "Broken."}}});
    else if (how == "404")
        base.setPath("/missing");
    else if (how == "drop")
        // The network layer sends a request again once when its connection drops.
        bed.backend.failNext({.path = "/v1/scanner/events", .dropConnection = true, .count = 5});
    else if (how == "text")
        bed.backend.failNext({.path = "/v1/scanner/events", .status = 200, .rawBody = "<html>busy</html>"});
    else if (how == "refused") {
        // Listens for a moment to be given a free port. The server is destroyed at the end of this
        // block, so the client then connects to a port where nothing listens.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        base.setPort(probe.serverPort());
    }
    // A TLS server whose certificate nobody trusts.
    LocalBackend tls(bed.clock);
    if (how == "tls") {
        // The TLS library judges certificates by the system's time and not by the fake clock.
        // Dates around the real present keep the certificate current, so that the missing trust is
        // what fails.
        const Timestamp now = Clock::system().now();
        const LanIdentity identity = test::makeLanIdentity(now.addSeconds(-3600), now.addSeconds(86400));
        tls.sslSetup(QSslCertificate(QByteArray::fromStdString(identity.certificatePem())),
                     QSslKey(QByteArray::fromStdString(identity.privateKeyPem()), QSsl::Rsa));
        // The certificate is set before listening starts. The port is filled in afterwards from
        // listen(), since the URL taken here comes from before the server has one.
        base = tls.baseUrl();
        base.setPort(tls.listen());
        base.setScheme("https");
    }
    // The base address differs from case to case, so each gets a client of its own, given the
    // token that the Bed's backend issued.
    ScannerApi api(base, bed.clock);
    api.setBearerToken(token);
    const auto failure = failureOf<RequestError>(api.fetchEvents());
    QVERIFY(failure);
    QCOMPARE(failure->kind(), kind);
    QCOMPARE(failure->method(), std::string("GET"));
    QCOMPARE(failure->status(), status < 0 ? std::nullopt : std::optional<int>(status));
    if (how == "500")
        QCOMPARE(failure->body(), std::string("{\"code\":\"boom\",\"message\":\"Broken.\"}"));
    if (how == "text")
        QCOMPARE(failure->body(), std::string("<html>busy</html>"));
    if (how == "404")
        QCOMPARE(failure->path(), std::string("/v1/scanner/events"));
}

// ---- Paths -------------------------------------------------------------------------------

void TestScannerApi::pathSegmentsAreEncoded()
{
    Bed bed;
    bed.signIn();
    // Ids from pairing codes and peers stay one segment each.
    const std::string event = "ev/../x?y#z%";
    bed.backend.addEvent({.eventUuid = event, .name = "Odd", .startsAt = bed.clock.now()});
    bed.backend.grantAccess(event, bed.userUuid);
    const std::string session = "s/1";
    QCOMPARE(await(bed.api->openOfflineSession(kDevice, event, "h", session)), session);
    QCOMPARE(bed.backend.received().back().path, std::string("/v1/events/ev%2F..%2Fx%3Fy%23z%25/offline-check-in/sessions"));
    await(bed.api->fetchSessionStatus({}, {"a,b"}, event, session));
    QCOMPARE(bed.backend.received().back().path,
             std::string("/v1/events/ev%2F..%2Fx%3Fy%23z%25/offline-check-in/sessions/s%2F1/status"));
    QCOMPARE(bed.backend.received().back().queryValue("capture_scan_ids"), std::optional<std::string>("a,b"));
    // The backend reads the encoded path back to the very same id, so nothing is lost or encoded
    // twice on the way.
    KR_COMPARE_JSON(await(bed.api->fetchEventRaruda(event))["event_uuid"], Json(event));

    // Ordinary UUIDs go as they are.
    bed.openSession();
    await(bed.api->fetchSessionStatus({}, {}, kEvent, kSession));
    QCOMPARE(bed.backend.received().back().path,
             std::string("/v1/events/") + kEvent + "/offline-check-in/sessions/" + kSession + "/status");
}

void TestScannerApi::dotSegmentsAreRefused_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("session");
    // A segment of dots alone cannot be protected by encoding, since %2E means the same as a dot
    // in a URL. Resolving ".." would remove the segment before it and address something else, so
    // such an id is refused before sending.
    QTest::newRow("event ..") << ".." << kSession;
    QTest::newRow("event .") << "." << kSession;
    // An empty id would leave two slashes in a row and no event in the path.
    QTest::newRow("empty event") << "" << kSession;
    QTest::newRow("session ..") << kEvent << "..";
}

void TestScannerApi::dotSegmentsAreRefused()
{
    QFETCH(QString, event);
    QFETCH(QString, session);
    Bed bed;
    bed.signIn();
    QVERIFY(failureOf<ArgumentError>(
        bed.api->fetchSessionStatus({}, {}, event.toStdString(), session.toStdString())));
    QVERIFY(bed.backend.received().empty());
}

void TestScannerApi::requestsAreTraced()
{
    Bed bed;
    bed.signIn();
    CrashReportOptions options = test::CrashReportSink::defaultOptions();
    // The trace header goes to addresses on this list, so the backend's own address has to be on
    // it for the check below.
    options.tracePropagationTargets = {bed.backend.baseUrl().toString().toStdString()};
    // Set up before the requests, as it has to be in place when they run in order to collect what
    // they report.
    test::CrashReportSink sink(bed.clock, options);
    await(bed.api->fetchEvents());
    QVERIFY(bed.backend.received().back().header("traceparent"));
    bed.backend.failNext({.path = "/v1/scanner/events", .status = 500});
    QVERIFY(failureOf<RequestError>(bed.api->fetchEvents()));
    // Failed requests leave a breadcrumb, never an error event.
    QVERIFY(sink.errors().empty());
    const auto &crumbs = sink.client().scope().breadcrumbs();
    // The successful request and the failed one each leave a breadcrumb, the failed one last.
    QCOMPARE(crumbs.size(), size_t(2));
    QCOMPARE(crumbs.back().category, std::string("http"));
    KR_COMPARE_JSON(crumbs.back().data["status_code"], Json(500));
    KR_COMPARE_JSON(crumbs.back().data["method"], Json("GET"));
}

// Runs the tests with a core application and no GUI, which gives the sockets and timers their
// event loop. The include below is needed because classes with Q_OBJECT are defined in this source
// and not in a header.
QTEST_GUILESS_MAIN(TestScannerApi)
#include "tst_scanner_api.moc"
