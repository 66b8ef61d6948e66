// Guest details for an accepted, unassigned ticket while its read resolves:
// the page's form and match chooser as callbacks, sealing with the store's
// real capture crypto, the preview through the session with its 2 s limit,
// and every way the step can end, on virtual time.

#include "scan/scan_controller.h"

#include "core/scan_hash.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/scan_station.h"
#include "support/task_probe.h"
#include "support/test_identity.h"

#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

using Result = std::optional<ScanResultCardModel>;
// The code of ticket 5, the one that captureList() turns into an unassigned ticket.
constexpr const char *kUnassignedCode = "TICKET-5";

// A capture policy as the manifest carries it. Its revision is separate from the revision of the
// list, and a test can change either one alone.
Json policyOf(const std::string &mode, int64_t revision = 1)
{
    return Json{{"mode", mode}, {"revision", revision}};
}

// Twenty tickets, ticket 5 unassigned, with a policy and the event's key.
OfflineManifest captureList(const std::string &mode, std::function<void(OfflineManifest::Fields &)> change = {},
                            int64_t revision = 1)
{
    // The `revision` argument goes to the list only; the policy below keeps its own default of 1.
    // captureList("off", {}, 2) is therefore list revision 2 with policy revision 1.
    auto f = scanStationManifest(20, revision);
    // A snapshot is changed by taking its fields, editing them and building a new snapshot. Ticket
    // 5 sits at index 4.
    auto unassigned = f.tickets[4].fields();
    unassigned.assigned = false;
    unassigned.ticketHolderName = "";
    f.tickets[4] = TicketSnapshot(unassigned);
    f.capturePolicy = policyOf(mode);
    f.captureEncryptionKey = CaptureBackendKey("event-key-1", testRsaKey(5).toPublicKeyPem()).toJson();
    // The change runs last, so it can override what was set above, such as removing the encryption
    // key or replacing the policy.
    if (change)
        change(f);
    return OfflineManifest(std::move(f));
}

// The contact that the form enters by default. The tests compare the name and email on cards and
// in the decrypted record with these values.
GuestCaptureContact guest()
{
    return GuestCaptureContact::validated("ada.guest@example.test", "Ada Guest", "");
}

// The page's form: counts the requests and answers with `decide`, which may
// change the world first.
struct Form {
    // Counts how often the form was opened. It goes up before `meanwhile` runs, so a test sees the
    // request even while the form is still open.
    int asked = 0;
    // Awaited before deciding: what happens while the form is open.
    std::function<QCoro::Task<void>()> meanwhile;
    // Called once the form is answered. It is a plain function and cannot await; a change that
    // needs the store belongs in `meanwhile`.
    std::function<GuestCaptureDecision()> decide = [] { return GuestCaptureDecision::withDetails(guest()); };

    ScanController::RequestGuestCapture callback()
    {
        // The callback keeps a pointer to this Form, so the Form must stay in place and outlive
        // each read that was given the callback.
        return [this](TicketSnapshot, GuestCapturePolicy) -> QCoro::Task<GuestCaptureDecision> {
            ++asked;
            if (meanwhile)
                co_await meanwhile();
            co_return decide();
        };
    }
};

// The match chooser: records each preview it is shown and answers with `pick`. An empty `pick`,
// the default, means that the operator closed the chooser without choosing. Like Form, it must
// outlive the reads that use its callback.
struct Chooser {
    std::vector<Json> shown;
    std::optional<Json> pick;

    ScanController::ConfirmGuestMatch callback()
    {
        return [this](Json preview) -> QCoro::Task<std::optional<Json>> {
            shown.push_back(preview);
            // A copy: the returned value is moved out.
            co_return std::optional<Json>(pick);
        };
    }
};


} // namespace

// Each test builds its own ScanStation on a captureList() and submits the code of an unassigned
// ticket through a controller. What is sent for preview collects in station.captureOperations, and
// station.captureAnswer replaces the reply. Changes in the middle of a read come in through the
// Form's hooks, or through a TaskProbe when the test itself has to act while the read is pending.
class TestGuestDetails : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    // The details are sealed for the backend and for this station, previewed
    // and handed on; the listed card keeps no capture record.
    void detailsAreSealedPreviewedAndHandedOn()
    {
        // Contract version 1 is one this build can admit under; version 2 is refused before the
        // form, as aNewerContractRefusesBeforeTheForm() shows.
        ScanStation station({.manifest = captureList("required", [](auto &f) { f.admissionTimeContractVersion = 1; }),
                             .host = false});
        auto controller = station.makeController();
        Form form;
        const auto card = await(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(), {}));
        QVERIFY(card);
        QCOMPARE(form.asked, 1);
        QCOMPARE(card->status(), ScanStatus::accepted);
        QCOMPARE(card->ticketHolderName(), std::optional<std::string>("Ada Guest"));
        QVERIFY(card->captureEnvelopeHash());
        KR_COMPARE_JSON(*card->capturePolicy(), policyOf("required"));

        QCOMPARE(station.captureOperations.size(), size_t(1));
        const Json &preview = station.captureOperations[0];
        // The keys are compared as one list in their order, so a missing, an additional or a moved
        // field fails the test, which comparing single values would not notice.
        std::vector<std::string> keys;
        for (auto it = preview.begin(); it != preview.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"type", "admission_time_contract_version", "operation_uuid",
                                                 "original_client_scan_id", "issued_ticket_uuid", "capture_envelope",
                                                 "capture_policy"}));
        KR_COMPARE_JSON(preview["type"], "preview_capture");
        KR_COMPARE_JSON(preview["original_client_scan_id"], card->clientScanId());
        KR_COMPARE_JSON(preview["issued_ticket_uuid"], "issued-5");
        // The hash is computed again from the envelope that was sent. This ties the card to
        // exactly those sealed details and not just to some envelope.
        QCOMPARE(CaptureEnvelope::fromJson(preview["capture_envelope"]).hash(), *card->captureEnvelopeHash());

        // The station's own wrap opens to what the operator entered.
        QVERIFY(card->captureRecord());
        // Opening the record needs the card's own binding as well as the store's capture scope. A
        // card whose binding differed from the one used for sealing would not give the contact
        // back.
        const auto opened = await(station.database().captureCrypto().decryptContact(
            card->captureBinding(), CaptureRecord::fromJson(*card->captureRecord()),
            station.database().captureScope()));
        QCOMPARE(opened.fullName(), std::string("Ada Guest"));
        QCOMPARE(opened.email(), std::string("ada.guest@example.test"));

        // The returned card carries the capture record, its copy in the controller's list does
        // not. The envelope hash stays on both, so they can still be matched.
        const auto listed = controller->results();
        QCOMPARE(listed.size(), size_t(1));
        QVERIFY(!listed[0].captureRecord());
        QCOMPARE(listed[0].captureEnvelopeHash(), card->captureEnvelopeHash());
    }

    void decisions_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("decision");
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Sets the columns in one place. `meanwhile` names the change made while the form is open,
        // and an empty string means none.
        const auto row = [](const char *name, QString mode, QString decision, QString meanwhile, int status,
                            QString message) {
            QTest::newRow(name) << mode << decision << meanwhile << status << message;
        };
        // Stands for "no card at all". The test recognises it by status < 0, so it must not be the
        // number of a real ScanStatus.
        const int none = -1;
        row("cancelled", "optional", "cancel", "", none, "");
        // These two rows give the same answer, skip, and differ only in the policy at the moment
        // it is given: the holder is admitted under "optional" and refused once the list says
        // "required".
        row("skipped while optional", "optional", "skip", "", int(ScanStatus::accepted),
            "Valid unassigned ticket. Admit holder.");
        row("skipped, required meanwhile", "optional", "skip", "required", int(ScanStatus::processingFailed),
            "Guest details are now required. Scan again.");
        row("details, turned off meanwhile", "optional", "details", "off", int(ScanStatus::processingFailed),
            "Guest collection was turned off while this form was open. Scan the ticket again.");
        row("details, assigned meanwhile", "optional", "details", "assigned", int(ScanStatus::processingFailed),
            "This ticket was assigned while the form was open. Scan it again.");
        row("details, admitted elsewhere meanwhile", "optional", "details", "admitted",
            int(ScanStatus::alreadyCheckedIn), "Already checked in on this device/session.");
        row("details without the event's key", "required", "details", "no key", int(ScanStatus::processingFailed),
            "Guest collection security is unavailable. Refresh this event.");
    }

    // What the operator decides and what changed while the form was open.
    void decisions()
    {
        QFETCH(QString, mode);
        QFETCH(QString, decision);
        QFETCH(QString, meanwhile);
        QFETCH(int, status);
        QFETCH(QString, message);
        CrashReportSink sink;
        ScanStation station({.manifest = captureList(mode.toStdString()), .host = false});
        auto controller = station.makeController();
        Form form;
        // The list is replaced inside the answer, that is after the form was opened under the old
        // list and before the controller sees the decision. The outcome therefore shows that the
        // controller checks the decision against the current list.
        form.decide = [&] {
            if (meanwhile == "required" || meanwhile == "off")
                controller->updateManifest(captureList(meanwhile.toStdString(), {}, 2));
            else if (meanwhile == "assigned")
                controller->updateManifest(OfflineManifest(scanStationManifest(20, 2)));
            else if (meanwhile == "no key")
                controller->updateManifest(captureList(mode.toStdString(), [](auto &f) {
                    f.captureEncryptionKey = std::nullopt;
                }));
            if (decision == "cancel")
                return GuestCaptureDecision::cancel();
            if (decision == "skip")
                return GuestCaptureDecision::withoutDetails();
            return GuestCaptureDecision::withDetails(guest());
        };
        // Saving a scan has to be awaited, which `decide` cannot do, so this change goes through
        // the form's `meanwhile` hook. It is finished before the decision is returned.
        if (meanwhile == "admitted")
            form.meanwhile = [&]() -> QCoro::Task<void> {
                // The scan is written to the store as one of door-b, not through this controller.
                // The controller can learn of the admission only by asking the store again after
                // the form.
                co_await station.database().saveScan(bedScan("door-b-5", kUnassignedCode, station.clock().now(), "door-b"),
                                                     std::string(kUnassignedCode));
            };
        const Result card = await(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(), {}));
        QCOMPARE(form.asked, 1);
        // A cancelled form leaves no trace: neither a returned card nor one in the controller's
        // list.
        if (status < 0) {
            QVERIFY(!card);
            QVERIFY(controller->results().empty());
        } else {
            QVERIFY(card);
            QCOMPARE(int(card->status()), status);
            QCOMPARE(QString::fromStdString(card->message()), message);
            // This holds for each row that ends with a card, the accepted one too: a skipped form
            // admits the holder without an envelope.
            QVERIFY(!card->captureEnvelopeHash());
        }
        // Only sealed details are previewed; refusals of the step are not reported.
        QVERIFY(station.captureOperations.empty());
        QCOMPARE(sink.reportsUnder("resolve-scan"), size_t(0));
    }

    void previewAnswers_data()
    {
        // `answer` is the preview's reply as JSON text, except for "fail", which makes the host
        // throw, and "hang", which leaves the request unanswered.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("chooserShown");
        QTest::addColumn<int>("status");
        QTest::newRow("no candidates") << R"({"candidates":[]})" << false << int(ScanStatus::accepted);
        QTest::newRow("candidates missing") << R"({"match":"none"})" << false << int(ScanStatus::accepted);
        QTest::newRow("not a map") << R"([1,2])" << false << int(ScanStatus::accepted);
        QTest::newRow("failed") << "fail" << false << int(ScanStatus::accepted);
        QTest::newRow("no answer within 2 s") << "hang" << false << int(ScanStatus::accepted);
        // The one malformed reply here that fails the read. Missing candidates, a reply that is no
        // map, a failure and a timeout are all taken as "no match" and the guest is admitted.
        QTest::newRow("candidates not a list") << R"({"candidates":{"guest_uuid":"g-1"}})" << false
                                               << int(ScanStatus::processingFailed);
        QTest::newRow("a guest chosen") << R"({"candidates":[{"guest_uuid":"g-1","full_name":"Ada G."}],)"
                                           R"("guest_confirmation":"proof-1"})"
                                        << true << int(ScanStatus::accepted);
        QTest::newRow("chooser closed") << R"({"candidates":[{"guest_uuid":"g-1"}],"guest_confirmation":"p"})"
                                        << true << -1;
    }

    // The backend's preview never holds a read up for more than 2 s; its
    // candidates open the chooser.
    void previewAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(bool, chooserShown);
        QFETCH(int, status);
        CrashReportSink sink;
        ScanStation station({.manifest = captureList("optional"), .host = false});
        // It is not completed in this test, so a reply waiting on it stays pending until the
        // controller's own limit ends the wait.
        Completion<Json> never;
        station.captureAnswer = [answer, never](Json) -> QCoro::Task<Json> {
            if (answer == "fail")
                throw StateError("The host did not answer.");
            if (answer == "hang")
                co_return co_await never.wait();
            co_return json::parse(answer.toStdString());
        };
        auto controller = station.makeController();
        Form form;
        Chooser chooser;
        // Only this row chooses a guest. In "chooser closed" `pick` stays empty, which is the
        // operator's refusal.
        if (QString(QTest::currentDataTag()) == "a guest chosen")
            chooser.pick = Json{{"guest_uuid", "g-1"}, {"guest_confirmation", "proof-1"}};
        // A probe instead of await(): the read must stay pending while the test moves the clock.
        TaskProbe<Result> read(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(),
                                                  chooser.callback()));
        if (answer == "hang") {
            // The clock moves only after the preview was sent, so the limit is measured from
            // there. At 1900 ms the read must still wait; another 200 ms make 2100 ms, just past
            // the 2 s.
            QVERIFY(spinFor([&] { return station.captureOperations.size() == 1; }));
            station.fakeClock().advance(1900ms);
            // Virtual time does not run the event loop. These 20 ms of real time let a timer that
            // fired too early finish the read, so that the next check would notice.
            QTest::qWait(20);
            QVERIFY(!read.done());
            station.fakeClock().advance(200ms);
        }
        QVERIFY(spinFor([&] { return read.done(); }));
        const Result card = read.value();
        QCOMPARE(chooser.shown.size(), size_t(chooserShown ? 1 : 0));
        // The chooser gets the whole reply, with the confirmation beside the candidates, and not
        // just the list of guests.
        if (chooserShown)
            KR_COMPARE_JSON(chooser.shown[0], json::parse(answer.toStdString()));
        if (status < 0) {
            // Closing the chooser drops the read: no card, nothing stored.
            QVERIFY(!card);
            QVERIFY(controller->results().empty());
            QVERIFY(await(station.database().loadRecentScans(HostBed::eventUuid)).empty());
            return;
        }
        QVERIFY(card);
        QCOMPARE(int(card->status()), status);
        // A reply that breaks the preview's form is an unexpected failure: the operator gets a
        // general message and one crash report is made. The refusals in decisions() have their own
        // texts and are not reported.
        if (card->status() == ScanStatus::processingFailed) {
            QCOMPARE(card->message(), std::string("This ticket was not checked in. Scan it again."));
            QCOMPARE(sink.reportsUnder("resolve-scan"), size_t(1));
            return;
        }
        // Whatever became of the preview, an accepted card keeps its sealed details. The
        // confirmation is there only if a guest was chosen, and then it is the chooser's answer
        // unchanged.
        QVERIFY(card->captureEnvelopeHash());
        if (chooserShown)
            KR_COMPARE_JSON(*card->guestConfirmation(), *chooser.pick);
        else
            QVERIFY(!card->guestConfirmation());
    }

    // The name entered for an unassigned ticket is its holder on every later
    // card of that ticket: a repeat within the minute, the repeat after it,
    // a read a minute later, and the cards a page opened afterwards loads.
    // Each read is `seconds` after the one before.
    void theCapturedNameStaysOnLaterCards_data()
    {
        // Both lists run in step: statuses[n] is expected of the read that follows after
        // seconds[n]. {10, 10} reads at 10 s and 20 s after the admission, both within the minute,
        // while {61} falls just outside it.
        QTest::addColumn<QList<int>>("seconds");
        QTest::addColumn<QList<int>>("statuses");
        const int repeat = int(ScanStatus::duplicateOfflineScan);
        QTest::newRow("read again") << QList<int>{10} << QList<int>{repeat};
        QTest::newRow("read twice more") << QList<int>{10, 10} << QList<int>{repeat, repeat};
        QTest::newRow("a minute later") << QList<int>{61} << QList<int>{int(ScanStatus::alreadyCheckedIn)};
    }
    void theCapturedNameStaysOnLaterCards()
    {
        QFETCH(QList<int>, seconds);
        QFETCH(QList<int>, statuses);
        ScanStation station({.manifest = captureList("optional"), .host = false});
        auto controller = station.makeController();
        Form form;
        const Result first = await(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(), {}));
        QVERIFY(first);
        QCOMPARE(first->status(), ScanStatus::accepted);
        QCOMPARE(first->ticketHolderName(), std::optional<std::string>("Ada Guest"));
        for (qsizetype n = 0; n < seconds.size(); ++n) {
            station.fakeClock().advance(std::chrono::seconds(seconds[n]));
            // No form is passed for the later reads: the ticket is settled, so they must get along
            // without asking, and the name can only come from the first read.
            const Result later = await(controller->submit(kUnassignedCode, ScanSource::externalInput, {}, {}));
            QVERIFY(later);
            QCOMPARE(int(later->status()), statuses[n]);
            QCOMPARE(later->ticketHolderName(), std::optional<std::string>("Ada Guest"));
            // The card on the deck is checked beside the returned one, because the name must be on
            // what the operator sees as well.
            QCOMPARE(controller->visibleResults().front().ticketHolderName(), std::optional<std::string>("Ada Guest"));
        }
        // Still one request after all the reads: neither a repeat nor a read a minute later opened
        // the form again.
        QCOMPARE(form.asked, 1);
        // A second controller on the same station starts without the first one's cards, so what it
        // shows was loaded from the store. The check for an empty list keeps the loop below from
        // passing without having compared anything.
        auto reopened = station.makeController();
        await(reopened->loadResults());
        QVERIFY(!reopened->visibleResults().empty());
        for (const auto &card : reopened->visibleResults())
            QCOMPARE(card.ticketHolderName(), std::optional<std::string>("Ada Guest"));
    }

    // A list this build cannot admit under refuses the read before the
    // operator is asked for anything or anything is sealed.
    void aNewerContractRefusesBeforeTheForm()
    {
        ScanStation station(
            {.manifest = captureList("required", [](auto &f) { f.admissionTimeContractVersion = 2; }), .host = false});
        auto controller = station.makeController();
        Form form;
        const auto card = await(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(), {}));
        QCOMPARE(card->status(), ScanStatus::processingFailed);
        QCOMPARE(card->message(), std::string("Update Korimbet Raruze before admitting guests."));
        // A refusal that came only after the form would give the same card. These two counts show
        // that it came first.
        QCOMPARE(form.asked, 0);
        QVERIFY(station.captureOperations.empty());
    }

    // A ticket that only the store knows (the filter lets its code through,
    // the held list lacks it) is decided as the unassigned ticket it is.
    void aTicketFoundInTheStoreStillNeedsItsDetails()
    {
        // Two lists are needed: `held` goes to the controller and lacks the ticket, `stored` goes
        // to the station's store and has it.
        const OfflineManifest held = captureList("required");
        const std::string code = unlistedCodeThroughTheFilter(held);
        // An empty string means that no suitable code was found. The test would then prove
        // nothing, so it stops here.
        QVERIFY(!code.empty());
        const OfflineManifest stored = captureList("required", [&](auto &f) {
            // Ticket 21 follows the twenty of the list. It takes the hash of the code found above,
            // so a read of that code leads to this ticket in the store and to none in the held
            // list.
            auto extra = bedTicket(21).fields();
            extra.qrPayloadHash = scanPayloadHash(code);
            extra.assigned = false;
            f.tickets.push_back(TicketSnapshot(extra));
        });
        ScanStation station({.manifest = stored, .host = false});
        auto controller = station.makeController({}, held);
        Form form;
        // Skipping under "required" must be refused. Getting that refusal shows that the ticket
        // from the store went through the same policy check as a listed one.
        form.decide = [] { return GuestCaptureDecision::withoutDetails(); };
        const auto card = await(controller->submit(code, ScanSource::manualInput, form.callback(), {}));
        QCOMPARE(form.asked, 1);
        QCOMPARE(card->status(), ScanStatus::processingFailed);
        QCOMPARE(card->message(), std::string("Guest details are now required. Scan again."));
    }

    void aChangeBeforeTheHandOffStopsTheAdmission_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QString settingsChanged("Guest details settings changed. Scan this ticket again.");
        // The control row: the same steps without a change end in an admission, so the other rows
        // fail because of their change and not because of the delayed preview.
        QTest::newRow("nothing") << "" << int(ScanStatus::accepted) << "Valid unassigned ticket. Admit holder.";
        QTest::newRow("settings revised") << "revision" << int(ScanStatus::processingFailed) << settingsChanged;
        QTest::newRow("mode changed") << "mode" << int(ScanStatus::processingFailed) << settingsChanged;
        QTest::newRow("clock set back")
            << "clock" << int(ScanStatus::processingFailed)
            << "The device clock changed while collecting guest details. Correct the clock and scan again.";
    }
    // While the sealed details are previewed the settings or the clock
    // change: the admission stops before the hand-off and nothing is stored.
    void aChangeBeforeTheHandOffStopsTheAdmission()
    {
        QFETCH(QString, meanwhile);
        QFETCH(int, status);
        QFETCH(QString, message);
        CrashReportSink sink;
        const auto contractOne = [](auto &f) { f.admissionTimeContractVersion = 1; };
        ScanStation station({.manifest = captureList("optional", contractOne), .host = false});
        // Holds the preview open until the test completes it. The lambda has a copy, and
        // completing this one releases the wait on that copy.
        Completion<Json> answer;
        station.captureAnswer = [answer](Json) -> QCoro::Task<Json> { co_return co_await answer.wait(); };
        auto controller = station.makeController();
        Form form;
        TaskProbe<Result> read(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(), {}));
        // Once the preview is out, the details are already sealed. A change made from here on lies
        // between sealing and hand-off, which is the gap under test.
        QVERIFY(spinFor([&] { return station.captureOperations.size() == 1; }));
        // Sends list revision 2 with the given policy. The contract version is set again because
        // captureList() starts from a new manifest, and the policy set here replaces the
        // "optional" one passed as its mode.
        const auto policy = [&](const char *mode, int64_t revision) {
            controller->updateManifest(captureList(
                "optional",
                [&](auto &f) {
                    contractOne(f);
                    f.capturePolicy = policyOf(mode, revision);
                },
                2));
        };
        // Each branch changes one thing: the policy's revision with the same mode, the mode with
        // the same revision, or the wall clock, set back by 90 s. Any one of them must be enough
        // to stop the admission.
        if (meanwhile == "revision")
            policy("optional", 2);
        else if (meanwhile == "mode")
            policy("required", 1);
        else if (meanwhile == "clock")
            station.fakeClock().setWallTime(station.fakeClock().now().addSeconds(-90));
        // No candidates, so no chooser is needed and the read goes straight on to the hand-off,
        // where the change has to be noticed.
        answer.complete(Json{{"candidates", Json::array()}});
        QVERIFY(spinFor([&] { return read.done(); }));
        const Result card = read.value();
        QVERIFY(card);
        QCOMPARE(int(card->status()), status);
        QCOMPARE(QString::fromStdString(card->message()), message);
        QCOMPARE(sink.reportsUnder("resolve-scan"), size_t(0));
        const auto stored = await(station.database().loadRecentScans(HostBed::eventUuid));
        // One stored scan for the accepted row and none for the refused ones, whose card is shown
        // but not written to the store.
        QCOMPARE(stored.size(), size_t(status == int(ScanStatus::accepted) ? 1 : 0));
    }

    // The page or the account going away while the form is open abandons the
    // read: nothing is returned, sealed or stored.
    void leavingWhileTheFormIsOpen_data()
    {
        QTest::addColumn<bool>("dispose");
        QTest::newRow("controller disposed") << true;
        QTest::newRow("account scope changed") << false;
    }

    void leavingWhileTheFormIsOpen()
    {
        QFETCH(bool, dispose);
        ScanStation station({.manifest = captureList("optional"), .host = false});
        auto controller = station.makeController();
        Form form;
        // The details are returned even though the page or account has just gone. A dropped read
        // is therefore due to the leaving and cannot be mistaken for a cancelled form.
        form.decide = [&] {
            if (dispose)
                controller->dispose();
            else
                station.scopeCurrent = false;
            return GuestCaptureDecision::withDetails(guest());
        };
        // The read must still end, with no card, after its controller was disposed; if it stayed
        // pending the wait would not succeed.
        QVERIFY(!await(controller->submit(kUnassignedCode, ScanSource::camera, form.callback(), {})));
        QVERIFY(station.captureOperations.empty());
        QVERIFY(await(station.database().loadRecentScans(HostBed::eventUuid)).empty());
    }
};

QTEST_GUILESS_MAIN(TestGuestDetails)
#include "tst_guest_details.moc"
