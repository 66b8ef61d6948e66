// The guest capture review sheet and the guest policy sheet with their real
// QML, driven by control keys, with screenshots in both themes.

#include "screens/scanner/guest_capture_review_sheet.h"
#include "screens/scanner/guest_policy_sheet.h"

#include "support/await.h"
#include "support/screen_bed.h"
#include "support/task_probe.h"
#include "support/view_harness.h"

#include <QQuickItem>
#include <QtTest>

using namespace kr;
using namespace kr::test;

namespace {

// An item that is not in the scene counts as not enabled. A negated check therefore also holds
// when the key matches nothing, so pair it with another check when the item's presence matters.
bool enabled(ViewHarness &h, const QString &key)
{
    auto *item = h.find(key);
    return item && item->isEnabled();
}

} // namespace

// Each case opens a sheet through its open function and keeps the returned task in a TaskProbe,
// clicks its way through the QML, and takes shown.done() as proof that the sheet has ended. The
// policy cases run on a ScreenBed with a local backend, whose received requests show what was
// saved; the review case hands the sheet three small coroutines instead.
class TestGuestDecisionSheetViews : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void policySheet_data() { addThemeRows(); }

    // An owner picks Required and saves; the sheet closes once the backend
    // took the change.
    void policySheet()
    {
        QFETCH(bool, dark);
        ScreenBed bed;
        const std::string event = bed.backend.addEvent({.name = "Harbour Gala"});
        // The right to change the rule comes from an approved co_host grant, in place before the
        // operator signs in.
        bed.backend.grantAccess(event, bed.operatorId, "approved", "co_host");
        // Starts the event on a mode other than the one picked later, so that choosing Required is
        // a real change.
        bed.backend.setCaptureMode(event, GuestCaptureMode::optional);
        bed.station.start();
        bed.station.signIn(kOperatorEmail);
        ViewHarness h(appearancePreferences(dark), bed.clock);
        TaskProbe<void> shown(openGuestPolicySheet(&h.navigator(), bed.controller(), event, {}));
        QVERIFY(h.waitFor("guest_policy_sheet"));
        // Polled because the sheet is on screen before its Save can be used; clicking earlier
        // would do nothing.
        QTRY_VERIFY(enabled(h, "guest_policy_save"));
        QCOMPARE(textOf(h, "guest_policy_title"), QStringLiteral("Guest details for unassigned tickets"));
        QVERIFY(!h.find("guest_policy_locked"));
        QVERIFY(h.click("guest_policy_option_required"));
        // Reading the model makes sure the click on the option has taken effect before Save is
        // pressed. The pointer belongs to the open sheet and is not used after it closes.
        auto *model = qobject_cast<GuestPolicySheetModel *>(h.navigator().top()->model());
        QTRY_COMPARE(model->selected(), QStringLiteral("required"));
        h.screenshot(QStringLiteral("guest-policy-") + (dark ? "dark" : "light"));
        QVERIFY(h.click("guest_policy_save"));
        QTRY_VERIFY(shown.done());
        // The task can end before the view has finished removing the sheet, so the window is left
        // to settle before the item is looked up.
        QVERIFY(h.settle());
        QVERIFY(!h.find("guest_policy_sheet"));
        std::vector<Json> saves;
        // Signing in and loading the rule send requests too; only the PATCH ones are saves, and
        // exactly one is expected.
        for (const auto &request : bed.backend.received()) {
            if (request.method == "PATCH")
                saves.push_back(request.json());
        }
        QCOMPARE(saves.size(), size_t(1));
        QCOMPARE(saves[0]["capture_policy"]["mode"].get<std::string>(), std::string("required"));
    }

    // Without a connection the options are locked and there is no Save.
    void lockedPolicySheet()
    {
        // No event is added and nobody signs in, so the sheet has only the policy passed to it,
        // Required at revision 2, and must explain why it cannot be changed.
        ScreenBed bed;
        bed.station.start();
        ViewHarness h(appearancePreferences(false), bed.clock);
        TaskProbe<void> shown(openGuestPolicySheet(&h.navigator(), bed.controller(), "event-1",
                                                   GuestCapturePolicy(GuestCaptureMode::required, 2)));
        QVERIFY(h.waitFor("guest_policy_error"));
        QCOMPARE(textOf(h, "guest_policy_error"),
                 QStringLiteral("Connect and sign in as an owner or cohost to change this setting."));
        QVERIFY(!h.find("guest_policy_save"));
        QVERIFY(!enabled(h, "guest_policy_option_off"));
        h.screenshot(QStringLiteral("guest-policy-locked-light"));
        // Close has to work even when the options are locked, or the operator could not leave the
        // sheet.
        QVERIFY(h.click("guest_policy_close"));
        QTRY_VERIFY(shown.done());
    }

    void reviewSheet_data() { addThemeRows(); }

    // A row with nothing to match asks before it creates the guest; Cancel
    // leaves the row.
    void reviewSheet()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        int refreshes = 0;
        // The counter is captured by reference, so it has to be declared before the sheet and live
        // as long as the operations can run.
        GuestCaptureReviewOperations operations{
            .loadPending = [](std::string) -> QCoro::Task<std::vector<Json>> {
                // The second capture has no display details; it is row 1 and the one reviewed
                // below.
                co_return std::vector<Json>{
                    Json{{"client_scan_id", "scan-1"}, {"ticket_name", "VIP Table for Two"},
                         {"display", {{"full_name", "Ngozi Eze"}}}},
                    Json{{"client_scan_id", "scan-2"}, {"ticket_name", "General admission"}}};
            },
            .refresh = [&refreshes](std::string, std::string) -> QCoro::Task<Json> {
                ++refreshes;
                // The candidate list is empty but a guest_confirmation is given, which makes the
                // sheet ask about creating a guest rather than offer a choice of matches.
                co_return json::parse(R"({"durable":true,"status":"capture_preview","candidates":[],)"
                                      R"("guest_confirmation":"conf-1"})");
            },
            .confirm = [](std::string, std::string, Json) -> QCoro::Task<void> { co_return; },
        };
        ViewHarness h(appearancePreferences(dark));
        TaskProbe<void> shown(openGuestCaptureReviewSheet(&h.navigator(), operations, "event-1"));
        QVERIFY(h.waitFor("guest_capture_review_row_1"));
        QVERIFY(!h.find("guest_capture_review_empty"));
        QVERIFY(!h.find("guest_capture_review_progress"));
        h.screenshot("guest-capture-review-" + theme);

        QVERIFY(h.click("guest_capture_review_row_1"));
        QVERIFY(h.waitFor("confirmation_dialog"));
        QCOMPARE(textOf(h, "dialog_text"),
                 QStringLiteral("No saved guest now matches these contacts. Confirm to bind the captured details "
                                "and complete the recorded check-in."));
        // The review is still running while its question is open, so the sheet underneath must not
        // be closable.
        QVERIFY(!enabled(h, "guest_capture_review_close"));
        h.screenshot("guest-capture-review-create-" + theme);
        QVERIFY(h.click("dialog_cancel_button"));
        QVERIFY(h.settle());
        // Close comes back only once the review has taken in the cancelled answer, which can be
        // later than the dialog's disappearance.
        QTRY_VERIFY(enabled(h, "guest_capture_review_close"));
        // Cancelling must not start a second refresh, and the row must still be there for another
        // try.
        QCOMPARE(refreshes, 1);
        QVERIFY(h.find("guest_capture_review_row_1"));
        QVERIFY(h.click("guest_capture_review_close"));
        QTRY_VERIFY(shown.done());
    }
};

QTEST_MAIN(TestGuestDecisionSheetViews)
#include "tst_guest_decision_sheet_views.moc"
