// The models of the guest capture review sheet and the guest policy sheet on
// a navigator without views. The policy sheet runs on a real controller
// against the local backend; the review sheet on operations of the test's
// own, since the backend's matches are rarely in the state a case needs.

#include "screens/scanner/guest_capture_review_sheet.h"
#include "screens/scanner/guest_capture_sheet.h"
#include "screens/scanner/guest_policy_sheet.h"

#include "core/errors.h"
#include "support/await.h"
#include "support/json_compare.h"
#include "support/screen_bed.h"
#include "support/sheet_screens.h"
#include "support/task_probe.h"
#include "ui/dialogs.h"

#include <QCoroSignal>
#include <QTest>

using namespace kr;
using namespace kr::test;

namespace {

// Operator texts compared word for word with the models' error(). A change of wording in the
// sheets has to be repeated here.
const QString kConflict = QStringLiteral("Another host changed this setting. Review it and save again.");
const QString kSaveFailed = QStringLiteral("The setting could not be confirmed. Try again when connected.");
const QString kPolicyLoadFailed = QStringLiteral("Connect and sign in as an owner or cohost to change this setting.");
const QString kReviewFailed = QStringLiteral(
    "Guest confirmation could not finish. The original scan and details are retained. Reconnect and try again.");

// Lets a held operation go on.
class Gate : public QObject {
    Q_OBJECT
public:
    // The signal is not remembered: only a coroutine already waiting on it goes on. Releasing
    // before refresh() has reached its wait would leave that refresh held for good.
    void release() { Q_EMIT released(); }
Q_SIGNALS:
    void released();
};

// The backend as the review sheet sees it: the pending captures, the answer
// a refresh gives, and the choices confirmed.
struct FakeReview {
    // The first row has a name and a ticket, the second neither, so the list has to show its
    // fallback texts for the second. Row index 0 is scan-1 and index 1 is scan-2, which the review
    // cases rely on.
    std::vector<Json> pending{
        Json{{"client_scan_id", "scan-1"}, {"ticket_name", "VIP"}, {"display", {{"full_name", "Ngozi Eze"}}}},
        json::parse(R"({"client_scan_id":"scan-2","display":{}})")};
    Json answer = json::parse(R"({"durable":false,"status":"capture_preview","candidates":[]})");
    // A settled answer or a confirmation takes the capture off the list.
    bool settles = false;
    // The load runs when the sheet opens, so this has to be set before then.
    bool loadFails = false;
    bool confirmFails = false;
    bool holdRefresh = false;
    Gate gate;
    // Scan ids in the order the refreshes began, including one that is still held at the gate.
    std::vector<std::string> refreshed;
    // Scan id and choice of each confirmation attempted, including those that then fail.
    std::vector<std::pair<std::string, Json>> confirmed;

    // Matches by id, not by position. A row without an id compares as an empty string, and an id
    // that is not listed changes nothing.
    void remove(const std::string &scanId)
    {
        std::erase_if(pending, [&](const Json &row) { return row.value("client_scan_id", std::string()) == scanId; });
    }

    // The sheet's copies of these functions may end with it while a wait
    // runs, so they only start the fake's own coroutines.
    GuestCaptureReviewOperations operations()
    {
        // A lambda that is itself a coroutine reads its captures through the closure, which is
        // gone if the sheet ends during a wait. Here the coroutine is a member function: its frame
        // holds a pointer to the fake and its own copy of the arguments. The fake must therefore
        // outlive both the sheet and any held refresh.
        return {
            .loadPending = [this](std::string) { return load(); },
            .refresh = [this](std::string, std::string scanId) { return refresh(std::move(scanId)); },
            .confirm = [this](std::string, std::string scanId, Json choice) {
                return confirm(std::move(scanId), std::move(choice));
            },
        };
    }

    // The throw happens inside a coroutine, so it reaches the sheet when it awaits the task, as a
    // refusal from a real load would, and not at the call.
    QCoro::Task<std::vector<Json>> load()
    {
        if (loadFails)
            throw StateError("Only an owner or cohost can review guest matches.");
        // A copy: the list stays for the next load.
        co_return std::vector<Json>(pending);
    }

    QCoro::Task<Json> refresh(std::string scanId)
    {
        // Logged before the wait, so a test can see that the refresh has started while it is still
        // held.
        refreshed.push_back(scanId);
        if (holdRefresh)
            co_await qCoro(&gate, &Gate::released);
        // Runs after the gate, so the capture stays pending for as long as the refresh is held.
        if (settles)
            remove(scanId);
        co_return Json(answer);
    }

    // The order matters: the choice is recorded first, then the failure is thrown, and only a
    // confirmation that passes removes the capture. A failed one is thus visible in confirmed
    // while its row stays.
    QCoro::Task<void> confirm(std::string scanId, Json choice)
    {
        confirmed.emplace_back(scanId, choice);
        if (confirmFails)
            throw StateError("The guest details changed. Review the match again.");
        remove(scanId);
        co_return;
    }
};

// Turns a table cell into an expectation: an empty cell gives no value, meaning that no choice may
// be confirmed, and anything else has to be valid JSON or parse throws. The pointer must not be
// null, which constData() of a default QByteArray satisfies.
std::optional<Json> fromText(const char *text)
{
    return text[0] ? std::optional<Json>(json::parse(text)) : std::nullopt;
}

} // namespace

// Calls the models directly and reads their state, with SheetScreens supplying the navigator and
// the name of the top route. Policy cases go through signIn() and openPolicy() to the backend in
// _bed, and policySaves() shows what arrived there. Review cases need only a FakeReview, set up
// before the sheet opens. Both kinds let the event loop run with spinFor() until the model is
// idle, and take the probe's done() as the sign that the sheet has ended.
class TestGuestDecisionSheets : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenBed> _bed;
    // Id given by the backend in init(); the grants, the sheets and the injected failures all have
    // to name this same event.
    std::string _event;

    // The grant is stored before the station starts, so the sign-in already finds it. A status
    // other than approved signs the operator in without the right to change the rule.
    void signIn(std::string status = "approved", std::string role = "host")
    {
        _bed->backend.grantAccess(_event, _bed->operatorId, std::move(status), std::move(role));
        _bed->station.start();
        _bed->station.signIn(kOperatorEmail);
    }

    // The probe is built in the caller's optional so that the sheet's task outlives this helper.
    // Returns null when the policy sheet is not on top or its load does not end in time, so
    // callers check the result first. The model belongs to the open sheet and must not be used
    // once the probe is done.
    GuestPolicySheetModel *openPolicy(SheetScreens &screens, std::optional<TaskProbe<void>> &shown,
                                      GuestCapturePolicy current = {})
    {
        shown.emplace(openGuestPolicySheet(&screens.navigator, _bed->controller(), _event, std::move(current)));
        auto *model = screens.topModel<GuestPolicySheetModel>();
        if (model && !spinFor([&] { return !model->loading(); }))
            return nullptr;
        return model;
    }

    // The mode and expected revision of the policy saves the backend received.
    std::vector<Json> policySaves() const
    {
        std::vector<Json> saves;
        // The log holds every kind of request; the sheet's saves are the PATCH ones, kept in order
        // of arrival.
        for (const auto &request : _bed->backend.received()) {
            if (request.method == "PATCH")
                saves.push_back(request.json());
        }
        return saves;
    }

private Q_SLOTS:
    // Qt Test runs this before each data row as well as each function, so revisions, grants and
    // injected failures never carry over from one row to the next.
    void init()
    {
        _bed = std::make_unique<ScreenBed>();
        _event = _bed->backend.addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
    }
    void cleanup() { _bed.reset(); }

    // ---- Policy sheet ----------------------------------------------------------

    // Another host saved first: the save is refused, the sheet says so and
    // shows their mode, and the next save replaces their revision.
    void policyConflictReloadsTheCurrentRule()
    {
        signIn();
        SheetScreens screens;
        std::optional<TaskProbe<void>> shown;
        auto *model = openPolicy(screens, shown);
        QVERIFY(model);
        QCOMPARE(screens.top(), QStringLiteral("guest-capture-policy"));
        QVERIFY(model->canManage());
        QCOMPARE(model->selected(), QStringLiteral("off"));
        QVERIFY(model->error().isEmpty());
        // Only differences from this number are checked, so the test does not depend on where the
        // backend starts counting.
        const int64_t before = model->policy().revision();

        // Done after the sheet has loaded, which leaves the sheet with an outdated revision. With
        // a loaded revision of 4 the backend now stands at 5, and a save that expects 4 is
        // refused.
        _bed->backend.setCaptureMode(_event, GuestCaptureMode::optional);
        model->choose("required");
        model->save();
        // Holds directly after the call, before the event loop runs: save() marks itself as
        // running at once, which is what blocks a second press.
        QVERIFY(model->saving());
        QVERIFY(spinFor([&] { return !model->saving(); }));
        QCOMPARE(model->error(), kConflict);
        QCOMPARE(model->selected(), QStringLiteral("optional"));
        QCOMPARE(model->policy().revision(), before + 1);
        // The refused operation is dropped, not kept for a retry, because its expected revision
        // can no longer match. The next save gets an operation of its own.
        QVERIFY(!model->pendingOperation());
        QVERIFY(!shown->done());

        // Nothing is chosen again, so this saves the reloaded mode, optional, against the reloaded
        // revision. In the example above the two requests expect 4 and then 5.
        model->save();
        QVERIFY(spinFor([&] { return shown->done(); }));
        const auto saves = policySaves();
        QCOMPARE(saves.size(), size_t(2));
        KR_COMPARE_JSON(saves[0]["capture_policy"], (Json{{"mode", "required"}, {"expected_revision", before}}));
        KR_COMPARE_JSON(saves[1]["capture_policy"], (Json{{"mode", "optional"}, {"expected_revision", before + 1}}));
        QVERIFY(saves[0]["operation_uuid"] != saves[1]["operation_uuid"]);
        QCOMPARE(screens.top(), QStringLiteral("scanner"));
    }

    void aFailedSaveKeepsItsOperation_data()
    {
        QTest::addColumn<QString>("retried");
        QTest::addColumn<bool>("sameOperation");
        // Repeating the same choice reuses the operation's id, so both attempts count as one
        // change; a different choice is a different change and needs a new id.
        QTest::newRow("saved again unchanged") << "required" << true;
        QTest::newRow("switched before saving again") << "optional" << false;
    }

    void aFailedSaveKeepsItsOperation()
    {
        QFETCH(QString, retried);
        QFETCH(bool, sameOperation);
        signIn();
        SheetScreens screens;
        std::optional<TaskProbe<void>> shown;
        auto *model = openPolicy(screens, shown);
        QVERIFY(model);
        const int64_t revision = model->policy().revision();

        // Unlike a conflict, a 503 does not tell whether the change was taken, so the sheet keeps
        // the operation and the operator's choice and reloads nothing.
        _bed->backend.failNext({.method = "PATCH", .status = 503});
        model->choose("required");
        model->save();
        // Neither closing nor choosing while the save runs.
        model->close();
        model->choose("off");
        QCOMPARE(model->selected(), QStringLiteral("required"));
        QVERIFY(spinFor([&] { return !model->saving(); }));
        QVERIFY(!shown->done());
        QCOMPARE(model->error(), kSaveFailed);
        QVERIFY(model->pendingOperation());
        // Copied out, since the next save may replace the pending operation.
        const std::string first = model->pendingOperation()->operationUuid;

        model->choose(retried);
        model->save();
        // Checked before the event loop runs: starting the retry clears the old message and sets
        // the pending operation right away, so both can be read here without waiting.
        QVERIFY(model->error().isEmpty());
        QCOMPARE(model->pendingOperation()->operationUuid == first, sameOperation);
        // The revision is still the one loaded at the start, whether the operation was reused or
        // made anew, because nothing was reloaded after the failure.
        QCOMPARE(model->pendingOperation()->expectedRevision, revision);
        QVERIFY(spinFor([&] { return shown->done(); }));
        const auto saves = policySaves();
        // Only the last save is examined below, so the test does not rest on how many requests the
        // log holds.
        QVERIFY(!saves.empty());
        KR_COMPARE_JSON(saves.back()["capture_policy"], (Json{{"mode", retried.toStdString()},
                                                              {"expected_revision", revision}}));
        QCOMPARE(saves.back()["operation_uuid"] == Json(first), sameOperation);
    }

    void optionsLockedWithoutTheRight_data()
    {
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("error");
        QTest::newRow("owner offline") << "offline" << kPolicyLoadFailed;
        QTest::newRow("not signed in") << "signed out" << kPolicyLoadFailed;
        // Here the rule can be read but not changed, which is no error: locked() is true and
        // error() stays empty. The other two rows are the reverse.
        QTest::newRow("access not approved") << "pending" << QString();
    }

    // The sheet keeps the rule the page scans with when it cannot read the
    // backend's, and offers no way to save.
    void optionsLockedWithoutTheRight()
    {
        QFETCH(QString, station);
        QFETCH(QString, error);
        if (station == "signed out")
            _bed->station.start();
        else
            signIn(station == "pending" ? "pending" : "approved");
        // Only reads of this event's path fail, and only after the sign-in has gone through. The
        // count of 10 covers repeated reads, so that none of them succeeds.
        if (station == "offline") {
            _bed->backend.failNext(
                {.method = "GET", .path = "/v1/scanner/events/" + _event + "/raruda", .status = 503, .count = 10});
        }
        SheetScreens screens;
        std::optional<TaskProbe<void>> shown;
        // A rule unlike the backend's, which shows where the displayed one came from: Required
        // means the passed rule was kept, Off means the backend's was read.
        auto *model = openPolicy(screens, shown, GuestCapturePolicy(GuestCaptureMode::required, 3));
        QVERIFY(model);
        QVERIFY(!model->canManage());
        QCOMPARE(model->error(), error);
        QCOMPARE(model->locked(), error.isEmpty());
        QCOMPARE(model->selected(), station == "pending" ? QStringLiteral("off") : QStringLiteral("required"));
        const QString selected = model->selected();
        // The model itself has to refuse both calls, whatever the view disables; the unchanged
        // selection and the empty save list show that it did.
        model->choose("optional");
        model->save();
        QCOMPARE(model->selected(), selected);
        QVERIFY(!model->saving());
        QVERIFY(policySaves().empty());
        model->close();
        QVERIFY(spinFor([&] { return shown->done(); }));
    }

    // ---- Review sheet ------------------------------------------------------------

    void reviewListsThePendingCaptures_data()
    {
        QTest::addColumn<bool>("withCaptures");
        QTest::addColumn<bool>("loadFails");
        QTest::newRow("two captures") << true << false;
        QTest::newRow("none") << false << false;
        QTest::newRow("load refused") << true << true;
    }

    void reviewListsThePendingCaptures()
    {
        QFETCH(bool, withCaptures);
        QFETCH(bool, loadFails);
        FakeReview fake;
        if (!withCaptures)
            fake.pending.clear();
        fake.loadFails = loadFails;
        SheetScreens screens;
        TaskProbe<void> shown(openGuestCaptureReviewSheet(&screens.navigator, fake.operations(), _event));
        auto *model = screens.topModel<GuestCaptureReviewSheetModel>();
        QVERIFY(model);
        QCOMPARE(screens.top(), QStringLiteral("guest-capture-review"));
        QVERIFY(spinFor([&] { return !model->loading(); }));
        // In the refused row the captures exist but no rows are shown, and empty() must still be
        // false. A failed load must not look like a list with nothing left to review.
        QCOMPARE(model->empty(), !withCaptures);
        if (loadFails) {
            // The sheet shows its own text here, not the message of the exception thrown by
            // load().
            QCOMPARE(model->error(),
                     QStringLiteral("Connect and sign in as an owner or cohost to review guest matches."));
            QVERIFY(model->rows().isEmpty());
        } else if (withCaptures) {
            const auto rows = model->rows();
            QCOMPARE(rows.size(), qsizetype(2));
            QCOMPARE(rows[0].toMap()["title"].toString(), QStringLiteral("Ngozi Eze"));
            QCOMPARE(rows[0].toMap()["subtitle"].toString(), QStringLiteral("VIP \u00b7 Needs attention"));
            QCOMPARE(rows[1].toMap()["title"].toString(), QStringLiteral("Guest capture"));
            QCOMPARE(rows[1].toMap()["subtitle"].toString(), QStringLiteral("Ticket \u00b7 Needs attention"));
        }
        model->close();
        QVERIFY(spinFor([&] { return shown.done(); }));
    }

    // A refresh the backend has settled takes the row away without a question.
    void aSettledRefreshRemovesTheRow()
    {
        FakeReview fake;
        fake.settles = true;
        // Durable with a status that asks for nothing is final even when it is a rejection, so the
        // row goes and no error is shown.
        fake.answer = Json{{"durable", true}, {"status", "rejected"}};
        SheetScreens screens;
        TaskProbe<void> shown(openGuestCaptureReviewSheet(&screens.navigator, fake.operations(), _event));
        auto *model = screens.topModel<GuestCaptureReviewSheetModel>();
        QVERIFY(spinFor([&] { return !model->loading(); }));
        model->review(0);
        QVERIFY(spinFor([&] { return !model->busy(); }));
        QCOMPARE(screens.top(), QStringLiteral("guest-capture-review"));
        // Row 0 was turned into the right scan id and refreshed just once; with one of two
        // captures settled, one row remains.
        QCOMPARE(fake.refreshed, std::vector<std::string>{"scan-1"});
        QVERIFY(fake.confirmed.empty());
        QCOMPARE(model->error(), QString());
        QCOMPARE(model->rows().size(), qsizetype(1));
    }

    void reviewChoices_data()
    {
        // Columns: answer is the JSON the refresh returns; asked is the route of the question it
        // must open, empty for none; action is the operator's reply, yes or no; confirmed is the
        // choice that must reach confirm(), empty for none.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("confirmFails");
        QTest::addColumn<QByteArray>("confirmed");
        // A refresh that leaves the decision to the operator is a preview.
        const QByteArray none = R"({"durable":true,"status":"capture_preview","candidates":[],)"
                                R"("guest_confirmation":"conf-1"})";
        // One candidate is enough to open the match chooser in place of the question about a new
        // guest.
        const QByteArray matches = R"({"durable":false,"status":"capture_preview","candidates":)"
                                   R"([{"guest_uuid":"g-1","full_name":"Ngozi Eze"}],"guest_confirmation":"conf-2"})";
        // Has neither candidates nor a guest_confirmation. Unlike the empty list above, this asks
        // nothing and leaves the row as it was.
        const QByteArray preview = R"({"durable":false,"status":"capture_preview"})";
        // Carries back conf-1 from the answer it belongs to; each choice has to return the
        // guest_confirmation of its own refresh.
        const QByteArray newGuest = R"({"guest_uuid":"","guest_confirmation":"conf-1"})";
        QTest::newRow("new guest cancelled") << none << "confirm-new-captured-guest" << "no" << false << QByteArray();
        QTest::newRow("new guest confirmed") << none << "confirm-new-captured-guest" << "yes" << false << newGuest;
        // The choice is still expected here, since the fake records it before it fails.
        QTest::newRow("confirmation fails") << none << "confirm-new-captured-guest" << "yes" << true << newGuest;
        QTest::newRow("chooser closed") << matches << "confirm-captured-guest-match" << "no" << false << QByteArray();
        // The backend's final answer to a refresh that still needs a choice.
        const QByteArray awaiting = R"({"durable":true,"retryable":false,"status":"awaiting_guest_confirmation",)"
                                    R"("candidates":[{"guest_uuid":"g-1"}],"guest_confirmation":"conf-3"})";
        // Durable alone does not settle a capture: with this status the candidates still have to
        // be offered.
        QTest::newRow("still awaiting a choice") << awaiting << "confirm-captured-guest-match" << "yes" << false
                                                 << QByteArray(R"({"guest_uuid":"g-1","guest_confirmation":"conf-3"})");
        QTest::newRow("guest chosen") << matches << "confirm-captured-guest-match" << "yes" << false
                                      << QByteArray(R"({"guest_uuid":"g-1","guest_confirmation":"conf-2"})");
        QTest::newRow("no candidates to show") << preview << "" << "" << false << QByteArray();
    }

    void reviewChoices()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, asked);
        QFETCH(QString, action);
        QFETCH(bool, confirmFails);
        QFETCH(QByteArray, confirmed);
        FakeReview fake;
        fake.answer = json::parse(answer.toStdString());
        fake.confirmFails = confirmFails;
        SheetScreens screens;
        TaskProbe<void> shown(openGuestCaptureReviewSheet(&screens.navigator, fake.operations(), _event));
        auto *model = screens.topModel<GuestCaptureReviewSheetModel>();
        QVERIFY(spinFor([&] { return !model->loading(); }));
        // The second row, so the confirmation checked below must name scan-2; an index that was
        // ignored would show up as scan-1.
        model->review(1);
        if (!asked.isEmpty()) {
            // The question opens only after the refresh has answered, and the review stays busy
            // until the question is closed.
            QVERIFY(spinFor([&] { return screens.top() == asked; }));
            QVERIFY(model->busy());
            // topModel() tells the two questions apart: it gives a ConfirmationDialogModel only
            // when the dialog is on top, and otherwise the chooser is expected.
            if (auto *dialog = screens.topModel<ConfirmationDialogModel>()) {
                QCOMPARE(dialog->title(), QStringLiteral("Create this guest?"));
                QCOMPARE(dialog->confirmLabel(), QStringLiteral("Confirm guest"));
                dialog->answer(action == "yes");
            } else {
                auto *chooser = screens.topModel<GuestMatchChooserModel>();
                QVERIFY(chooser);
                if (action == "yes") {
                    // A guest has to be selected before confirming; index 0 is g-1 in the rows
                    // that reach this.
                    chooser->select(0);
                    chooser->confirm();
                } else {
                    // Ends the chooser without a choice, the counterpart of answering no in the
                    // dialog.
                    chooser->finish();
                }
            }
        }
        QVERIFY(spinFor([&] { return !model->busy(); }));
        QCOMPARE(screens.top(), QStringLiteral("guest-capture-review"));
        const auto expected = fromText(confirmed.constData());
        QCOMPARE(fake.confirmed.size(), size_t(expected ? 1 : 0));
        if (expected) {
            QCOMPARE(fake.confirmed[0].first, std::string("scan-2"));
            KR_COMPARE_JSON(fake.confirmed[0].second, *expected);
        }
        // The row goes only when a choice was made and accepted. A guest chosen leaves 1 row; a
        // cancelled question leaves 2 and no error; a failed confirmation leaves 2 with the error
        // set, so the operator can try again.
        const bool removed = expected && !confirmFails;
        QCOMPARE(model->rows().size(), qsizetype(removed ? 1 : 2));
        QCOMPARE(model->error(), confirmFails ? kReviewFailed : QString());
        // The sheet stays usable.
        model->close();
        QVERIFY(spinFor([&] { return shown.done(); }));
    }

    // While one review runs, the other rows and "Close" do nothing; a sheet
    // dismissed meanwhile is left alone when the answer comes.
    void oneReviewAtATime()
    {
        FakeReview fake;
        fake.holdRefresh = true;
        SheetScreens screens;
        TaskProbe<void> shown(openGuestCaptureReviewSheet(&screens.navigator, fake.operations(), _event));
        // A QPointer because the sheet is dismissed in the middle of this test, and it turns null
        // should the model be deleted with it.
        QPointer<GuestCaptureReviewSheetModel> model = screens.topModel<GuestCaptureReviewSheetModel>();
        QVERIFY(spinFor([&] { return !model->loading(); }));
        model->review(0);
        QVERIFY(model->busy());
        model->review(1);
        model->close();
        // Gives a wrongly started second refresh or close time to show itself before the checks.
        QTest::qWait(20);
        QCOMPARE(fake.refreshed, std::vector<std::string>{"scan-1"});
        QVERIFY(!shown.done());

        // Takes the sheet away through the navigator, since the model's own close() is refused
        // while a review runs.
        QVERIFY(screens.navigator.dismissTopPopup());
        QVERIFY(spinFor([&] { return shown.done(); }));
        // The refresh now returns to a review whose sheet is gone. It must neither open a question
        // over the scanner nor confirm anything.
        fake.gate.release();
        QTest::qWait(20);
        QCOMPARE(screens.top(), QStringLiteral("scanner"));
        QVERIFY(fake.confirmed.empty());
    }
};

// The moc include that follows has to stay, because both Gate and the test class declare Q_OBJECT
// in a .cpp file.
QTEST_MAIN(TestGuestDecisionSheets)
#include "tst_guest_decision_sheets.moc"
