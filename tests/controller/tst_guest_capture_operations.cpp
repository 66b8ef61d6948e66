// An owner's work on a guest match that waits for confirmation, against the
// local backend: a guest's details captured at the door for an unassigned
// ticket, uploaded after the backend learned of a saved guest with the same
// e-mail address, so that the admission waits. Then the owner check, the
// refresh of the match, confirmations (also one whose answer was lost), the
// results that do not verify, and the relay of results settled elsewhere.

#include "controller/app_controller.h"

#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/json_compare.h"
#include "support/scan_store_fixtures.h"
#include "support/sync_station.h"
#include "support/task_probe.h"

#include <QTest>
#include <QUuid>

#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::SyncStation;
using namespace std::chrono_literals;

namespace {

constexpr char kOpenCode[] = "GALA-OPEN";
constexpr char kGuestEmail[] = "ngozi@example.test";

// The message of the task's failure, empty when it succeeds.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const Error &error) {
        return QString::fromStdString(error.message());
    }
    return {};
}

std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace

class TestGuestCaptureOperations : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<SyncStation> _bed;
    std::shared_ptr<ScanController> _scanner;
    std::string _scanId;
    std::string _guest;
    std::string _receiptUuid;

    AppController &controller() const { return _bed->station.controller(); }
    LocalDatabase &database() const { return _bed->station.database(); }
    const std::string &eventId() const { return _bed->eventUuid; }

    // Every guest-capture operation the backend received since the last clear, in order.
    std::vector<Json> operationsSent() const
    {
        std::vector<Json> sent;
        for (const auto &request : _bed->backend.receivedAt("POST", SyncStation::syncPath(eventId())))
            for (const Json &operation : request.json().value("capture_operations", Json::array()))
                sent.push_back(operation);
        return sent;
    }
    std::vector<Json> pendingMatches() const { return await(database().loadCapturesNeedingConfirmation(eventId())); }
    // "operation|state" of each stored capture operation.
    std::vector<std::string> storedOperations() const
    {
        return test::tableLines(await(database()._scopeDatabase()), "capture_operations", {"operation_uuid", "state"});
    }
    Json refresh() const { return await(controller().refreshCaptureMatch(eventId(), _scanId)); }
    Json choice(const Json &match) const
    {
        return Json{{"guest_uuid", _guest}, {"guest_confirmation", match.at("guest_confirmation")}};
    }
    QCoro::Task<void> confirm(Json fields) const { return controller().confirmExistingGuest(eventId(), _scanId, fields); }
    bool admitted() const
    {
        const Json row = _bed->scanRow(_scanId);
        return _bed->backend.checkedInCount(eventId()) == 1 && row["status"] == "accepted" && pendingMatches().empty();
    }

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<SyncStation>(_clock, 3);
        _bed->backend.setCaptureMode(eventId(), GuestCaptureMode::optional);
        _bed->backend.putTicket(eventId(), {.payload = kOpenCode, .guestTicketUuid = "", .issuedTicketUuid = "it-open",
                                          .holderName = "", .assigned = false});
        _bed->start();
        _clock.advance(0ms);
        _scanner = await(controller().prepareScanner(_bed->station.listedEvent(eventId())));

        // The door captures the guest's details; the backend knows no such guest yet.
        int chooserShown = 0;
        const auto card = await(_scanner->submit(
            kOpenCode, ScanSource::manualInput,
            [](TicketSnapshot, GuestCapturePolicy) -> QCoro::Task<GuestCaptureDecision> {
                co_return GuestCaptureDecision::withDetails(
                    GuestCaptureContact::validated(kGuestEmail, "Ngozi Eze", ""));
            },
            [&chooserShown](Json) -> QCoro::Task<std::optional<Json>> {
                ++chooserShown;
                co_return std::nullopt;
            }));
        QVERIFY(card);
        QVERIFY2(card->status() == ScanStatus::accepted && card->captureEnvelopeHash(), card->message().c_str());
        QCOMPARE(chooserShown, 0);
        _scanId = card->clientScanId();

        // Meanwhile a guest with that address was saved: the upload waits for an owner.
        _guest = _bed->backend.addGuest(eventId(), "Ngozi Eze", kGuestEmail);
        await(controller().syncEvent(EventSummary({.eventUuid = eventId(), .name = "Harbour Gala"})));
        const auto held = _bed->backend.scanResult(eventId(), _scanId);
        QVERIFY(held);
        KR_COMPARE_JSON((*held)["status"], "awaiting_guest_confirmation");
        _receiptUuid = (*held)["receipt_uuid"].get<std::string>();
        QCOMPARE(pendingMatches().size(), size_t(1));
        QCOMPARE(_bed->backend.checkedInCount(eventId()), 0);
        _bed->backend.clearReceived();
    }
    void cleanup()
    {
        if (_scanner)
            _scanner->dispose();
        _scanner.reset();
        _bed.reset();
    }

    void onlyAnOwnerOrCohostWorksOnMatches_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("message");
        QTest::newRow("host") << "host" << "";
        QTest::newRow("cohost") << "co_host" << "";
        QTest::newRow("checker") << "checker"
                                 << "Only an event owner or cohost can confirm guest matches.";
        QTest::newRow("access pending") << "pending"
                                        << "Only an event owner or cohost can confirm guest matches.";
        QTest::newRow("signed out") << "signed out"
                                    << "Sign in online as an owner or cohost to manage guest details.";
    }
    // The backend's word on the account's access decides, for the list and
    // for each operation; a refused station sends no operation.
    void onlyAnOwnerOrCohostWorksOnMatches()
    {
        QFETCH(QString, role);
        QFETCH(QString, message);
        if (role == "signed out")
            await(controller().logout());
        else if (role == "pending")
            _bed->backend.grantAccess(eventId(), _bed->userId, "pending", "host");
        else
            _bed->backend.grantAccess(eventId(), _bed->userId, "approved", role.toStdString());

        QCOMPARE(failureOf(controller().loadPendingGuestMatches(eventId())), message);
        if (message.isEmpty()) {
            const auto matches = await(controller().loadPendingGuestMatches(eventId()));
            QCOMPARE(matches.size(), size_t(1));
            KR_COMPARE_JSON(matches[0]["client_scan_id"], _scanId);
            return;
        }
        QCOMPARE(failureOf(controller().refreshCaptureMatch(eventId(), _scanId)), message);
        QCOMPARE(failureOf(confirm(Json{{"guest_uuid", _guest}, {"guest_confirmation", "any"}})), message);
        QVERIFY(operationsSent().empty());
        if (role != "signed out")
            QVERIFY(storedOperations().empty());
    }

    // A refresh asks the backend for the match as it stands now; its answer
    // is returned and nothing of the request is kept.
    void aRefreshGivesTheCurrentMatch()
    {
        const Json match = refresh();
        KR_COMPARE_JSON(match["status"], "awaiting_guest_confirmation");
        KR_COMPARE_JSON(match["durable"], true);
        KR_COMPARE_JSON(match["candidates"][0]["guest_uuid"], _guest);
        QVERIFY(match["guest_confirmation"].is_string());
        QVERIFY(match["relay_proof"].is_object());

        const auto sent = operationsSent();
        QCOMPARE(sent.size(), size_t(1));
        QCOMPARE(keysOf(sent[0]), (std::vector<std::string>{"operation_uuid", "type", "original_client_scan_id",
                                                            "issued_ticket_uuid", "original_receipt_uuid"}));
        KR_COMPARE_JSON(sent[0]["type"], "refresh_capture_match");
        KR_COMPARE_JSON(sent[0]["original_client_scan_id"], _scanId);
        KR_COMPARE_JSON(sent[0]["issued_ticket_uuid"], "it-open");
        KR_COMPARE_JSON(sent[0]["original_receipt_uuid"], _receiptUuid);
        QVERIFY(!QUuid::fromString(QString::fromStdString(sent[0]["operation_uuid"].get<std::string>())).isNull());
        KR_COMPARE_JSON(match["operation_uuid"], sent[0]["operation_uuid"]);
        // Each refresh is an operation of its own.
        const Json again = refresh();
        QVERIFY(again["operation_uuid"] != match["operation_uuid"]);

        QVERIFY(storedOperations().empty());
        QCOMPARE(pendingMatches().size(), size_t(1));
        QCOMPARE(_bed->backend.checkedInCount(eventId()), 0);
        // The list is caught up after a stored answer.
        QVERIFY(!_bed->backend.receivedAt("GET", "/v1/events/" + eventId() + "/offline-check-in/manifest").empty());
    }

    // A confirmation of the current match admits the guest; the operation is
    // kept until its durable result is stored.
    void aConfirmationAdmitsTheGuest()
    {
        const Json match = refresh();
        _bed->backend.clearReceived();
        await(confirm(choice(match)));
        QVERIFY(admitted());
        const auto sent = operationsSent();
        QCOMPARE(sent.size(), size_t(1));
        KR_COMPARE_JSON(sent[0]["type"], "confirm_existing_guest");
        KR_COMPARE_JSON(sent[0]["guest_uuid"], _guest);
        KR_COMPARE_JSON(sent[0]["guest_confirmation"], match["guest_confirmation"]);
        QCOMPARE(storedOperations(), std::vector<std::string>{sent[0]["operation_uuid"].get<std::string>() + "|delivered"});
        QVERIFY(await(database().loadPendingCaptureOperations(eventId())).empty());
        // Settled: there is nothing left to confirm.
        QCOMPARE(failureOf(controller().refreshCaptureMatch(eventId(), _scanId)),
                 QString("This guest match no longer needs confirmation."));
        QCOMPARE(failureOf(confirm(choice(match))), QString("This guest match no longer needs confirmation."));
    }

    // A choice made against an older match comes back not durable: the
    // operation leaves the pending ones and the owner refreshes.
    void aStaleChoiceAsksForARefresh()
    {
        const Json older = refresh();
        const Json current = refresh();
        _bed->backend.clearReceived();
        QCOMPARE(failureOf(confirm(choice(older))),
                 QString("Guest details changed. Refresh the match and confirm again."));
        const auto sent = operationsSent();
        QCOMPARE(sent.size(), size_t(1));
        QCOMPARE(storedOperations(),
                 std::vector<std::string>{sent[0]["operation_uuid"].get<std::string>() + "|needs_confirmation"});
        QCOMPARE(pendingMatches().size(), size_t(1));
        QCOMPARE(_bed->backend.checkedInCount(eventId()), 0);

        // It is not sent again: the next confirmation goes alone.
        _bed->backend.clearReceived();
        await(confirm(choice(current)));
        QCOMPARE(operationsSent().size(), size_t(1));
        QVERIFY(admitted());
    }

    // Signing out while the confirmation is on its way ends it without a
    // failure; the account's store keeps it pending and nothing settled.
    void aSignOutDuringAConfirmationEndsItQuietly()
    {
        const Json match = refresh();
        _bed->backend.failNext({.path = SyncStation::syncPath(eventId()), .delay = 2s});
        test::TaskProbe<void> confirming(confirm(choice(match)));
        QVERIFY(test::spinFor([&] { return _bed->backend.heldRequestCount() == 1; }));
        _scanner->dispose();
        _scanner.reset();
        await(controller().logout());
        _clock.advance(3s);
        QVERIFY(test::spinFor([&] { return confirming.done(); }));
        QVERIFY(!confirming.failed());

        _bed->station.signIn(SyncStation::email);
        QCOMPARE(await(database().loadPendingCaptureOperations(eventId())).size(), size_t(1));
        QVERIFY(await(database().loadCaptureOperationResults(eventId())).empty());
        QCOMPARE(pendingMatches().size(), size_t(1));
    }

    void anEarlierConfirmationGoesFirst_data()
    {
        QTest::addColumn<bool>("staleSinceThen");
        QTest::newRow("its answer was lost") << false;
        QTest::newRow("the match changed since") << true;
    }
    // A confirmation whose answer never came stays pending; the next
    // confirmation of the scan sends it again first. When that one settles
    // the scan, the new request is not sent.
    void anEarlierConfirmationGoesFirst()
    {
        QFETCH(bool, staleSinceThen);
        const Json match = refresh();
        // Every try of the request loses its answer.
        _bed->backend.failNext({.path = SyncStation::syncPath(eventId()), .dropConnection = true, .count = 100});
        _bed->backend.clearReceived();
        QVERIFY(!failureOf(confirm(choice(match))).isEmpty());
        _bed->backend.clearFaults();
        const std::string earlier = operationsSent().at(0)["operation_uuid"].get<std::string>();
        QCOMPARE(storedOperations(), std::vector<std::string>{earlier + "|pending"});

        Json fields = choice(match);
        if (staleSinceThen)
            fields = choice(refresh());
        _bed->backend.clearReceived();
        await(confirm(fields));
        QVERIFY(admitted());
        const auto sent = operationsSent();
        KR_COMPARE_JSON(sent.at(0)["operation_uuid"], earlier);
        if (!staleSinceThen) {
            QCOMPARE(sent.size(), size_t(1));
            QCOMPARE(storedOperations(), std::vector<std::string>{earlier + "|delivered"});
            return;
        }
        QCOMPARE(sent.size(), size_t(2));
        const std::string later = sent[1]["operation_uuid"].get<std::string>();
        KR_COMPARE_JSON(sent[1]["guest_confirmation"], fields["guest_confirmation"]);
        auto expected = std::vector<std::string>{earlier + "|needs_confirmation", later + "|delivered"};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(storedOperations(), expected);
    }

    void aResultThatDoesNotVerifyIsRefused_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("signed for another operation") << "other operation";
        QTest::newRow("signed by another key") << "other key";
        QTest::newRow("signed for another session") << "other session";
        QTest::newRow("without a proof") << "no proof";
    }
    // The relayed proof, not the reply around it, decides: a result it does
    // not prove is refused and nothing of it is stored.
    void aResultThatDoesNotVerifyIsRefused()
    {
        QFETCH(QString, answer);
        const Json otherProof = refresh()["relay_proof"];
        // What the backend really answered last, before the rewrite.
        auto genuine = std::make_shared<Json>();
        _bed->backend.rewriteCaptureOperationResults(
            [answer, otherProof, genuine, event = eventId(), session = _bed->sessionUuid,
             signer = &_bed->backend.relaySigner(), otherKey = std::make_shared<test::RelayTestSigner>()](
                Json result) -> std::optional<Json> {
                *genuine = result;
                Json data = result;
                data.erase("relay_proof");
                if (answer == "other operation")
                    result["relay_proof"] = otherProof;
                else if (answer == "other key")
                    result["relay_proof"] = otherKey->proof("capture_operation_result", event, data, session);
                else if (answer == "other session")
                    result["relay_proof"] =
                        signer->proof("capture_operation_result", event, data, std::string("another-session"));
                else
                    result.erase("relay_proof");
                return result;
            });
        const QString unverified("Guest match confirmation could not be verified.");
        QCOMPARE(failureOf(controller().refreshCaptureMatch(eventId(), _scanId)), unverified);
        // The backend settles the confirmation, but the station keeps the
        // operation pending until a result it can trust arrives.
        QCOMPARE(failureOf(confirm(choice(*genuine))), unverified);
        KR_COMPARE_JSON((*genuine)["status"], "accepted");
        QVERIFY(await(database().loadCaptureOperationResults(eventId())).empty());
        QCOMPARE(pendingMatches().size(), size_t(1));
        QCOMPARE(await(database().loadPendingCaptureOperations(eventId())).size(), size_t(1));

        // Once results verify again, the pending one is sent again and settles.
        _bed->backend.rewriteCaptureOperationResults({});
        _bed->backend.clearReceived();
        await(confirm(Json{{"guest_uuid", _guest}, {"guest_confirmation", "unused"}}));
        QCOMPARE(operationsSent().size(), size_t(1));
        QVERIFY(admitted());
    }

    // A match settled at another station of the session reaches this one
    // with the session's status after a catch-up, at most once every 15 s.
    void resultsSettledElsewhereAreRelayed()
    {
        const Json match = refresh();
        const std::string session = pendingMatches().at(0)["session_uuid"].get<std::string>();
        const std::string statusPath = "/v1/events/" + eventId() + "/offline-check-in/sessions/" + session + "/status";
        const auto asked = [&] { return _bed->backend.receivedAt("GET", statusPath); };
        _clock.advance(16s);
        _bed->backend.clearReceived();
        await(controller().catchUpManifest(true));
        QVERIFY(test::spinFor([&] { return asked().size() == 1; }));
        KR_COMPARE_JSON(Json(asked()[0].queryValue("capture_scan_ids").value_or("")), _scanId);
        QCOMPARE(pendingMatches().size(), size_t(1));

        // Another station of the session confirms the guest.
        const Json settled = await(_bed->station.api().submitCaptureOperation(
            {.contractVersion = 0,
             .deviceId = "door-b",
             .eventUuid = eventId(),
             .operation = Json{{"operation_uuid", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                               {"type", "confirm_existing_guest"},
                               {"original_client_scan_id", _scanId},
                               {"guest_uuid", _guest},
                               {"guest_confirmation", match["guest_confirmation"]}},
             .sessionUuid = session}));
        KR_COMPARE_JSON(settled["status"], "accepted");

        // Within 15 s of the last relay no other starts.
        _clock.advance(10s);
        await(controller().catchUpManifest(true));
        test::spinFor([] { return false; }, 200ms);
        QCOMPARE(asked().size(), size_t(1));
        QCOMPARE(pendingMatches().size(), size_t(1));

        _clock.advance(6s);
        await(controller().catchUpManifest(true));
        QVERIFY(test::spinFor([&] { return pendingMatches().empty(); }));
        QCOMPARE(asked().size(), size_t(2));
        QVERIFY(admitted());
        const auto stored = await(database().loadCaptureOperationResults(eventId()));
        QCOMPARE(stored.size(), size_t(1));
        KR_COMPARE_JSON(stored[0]["operation_uuid"], settled["operation_uuid"]);
    }
};

QTEST_GUILESS_MAIN(TestGuestCaptureOperations)
#include "tst_guest_capture_operations.moc"
