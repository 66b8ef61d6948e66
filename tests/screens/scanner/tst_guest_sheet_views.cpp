// The guest search sheet, the guest capture sheet and the match chooser with
// their real QML, driven by control keys, with screenshots in both themes.

#include "screens/scanner/guest_capture_sheet.h"
#include "screens/scanner/guest_search_sheet.h"

#include "support/await.h"
#include "support/scan_station.h"
#include "support/task_probe.h"
#include "support/view_harness.h"

#include <QQuickItem>

#include <algorithm>
#include <QtTest>

using namespace kr;
using namespace kr::test;

namespace {

// Holds 56 tickets: 1 to 51 match "Ada", one more than a page, and 52 to 56 are the five Hoppers.
// Tickets 2, 3 and 4 cover the special rows: checked in already, unassigned, and with both masked
// contacts.
OfflineManifest namedList()
{
    auto f = scanStationManifest(56);
    for (int n = 1; n <= 56; ++n) {
        auto t = f.tickets[size_t(n - 1)].fields();
        t.ticketHolderName = n <= 51 ? "Ada Lovelace " + std::to_string(n) : "Grace Hopper " + std::to_string(n);
        if (n == 2)
            t.initialCheckInTime = Timestamp::local(2026, 3, 14, 17, 30, 0);
        if (n == 3) {
            // The new name still begins with "Ada", so the search for it keeps its 51 matches.
            t.assigned = false;
            t.ticketHolderName = "Ada Unassigned";
        }
        if (n == 4) {
            t.maskedEmail = "a***@example.test";
            t.maskedPhone = "+234***567";
        }
        f.tickets[size_t(n - 1)] = TicketSnapshot(t);
    }
    return OfflineManifest(std::move(f));
}

UiPreferences themed(bool dark)
{
    UiPreferences preferences;
    preferences.appearance = dark ? UiPreferences::Appearance::dark : UiPreferences::Appearance::light;
    preferences.reducedMotion = true;
    return preferences;
}

// Scrolls the sheet's content so that the item is in view.
void scrollTo(ViewHarness &h, const QString &key)
{
    QQuickItem *item = h.waitFor(key);
    // A missing item is not reported here; the caller notices when its next step on that item
    // fails.
    if (!item)
        return;
    // Climbs to the nearest ancestor that can scroll, recognised by its contentY property and not
    // by its type. Without such an ancestor nothing moves.
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
        if (up->metaObject()->indexOfProperty("contentY") < 0)
            continue;
        auto *content = up->property("contentItem").value<QQuickItem *>();
        // Measured inside the scrolled content, so the position does not depend on how far the
        // sheet is scrolled already.
        const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
        const qreal most = std::max<qreal>(0, up->property("contentHeight").toReal() - up->height());
        // Puts the item's top at mid-height where the content allows it. With a view 600 high and
        // content of 1000, an item at 900 asks for 600 but gets 400, the furthest the content can
        // go; an item near the top gets 0.
        up->setProperty("contentY", std::clamp<qreal>(y - up->height() / 2, 0, most));
        h.settle();
        return;
    }
}

// Empties the field, then types `text` into it.
bool retype(ViewHarness &h, const QString &key, const QString &text)
{
    if (!h.click(key))
        return false;
    // Typing adds to what the field holds, as the capture test relies on when it completes an
    // address, so the old text is selected and deleted first.
    h.key(Qt::Key_A, Qt::ControlModifier);
    h.key(Qt::Key_Backspace);
    return h.type(key, text);
}

} // namespace

// Each test opens one sheet in its own harness and keeps the sheet's task in a probe. The checks
// go both ways: what the view shows, and what the task finally returns.
class TestGuestSheetViews : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void searchSheet_data() { addThemeRows(); }

    // Typing a name shows its rows; a row that cannot be checked in does
    // nothing (an unassigned one says why it is grey), one that can closes
    // the sheet with it, and so does Enter when it is the only match.
    void searchSheet()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ScanStation station({.manifest = namedList(), .host = false});
        auto controller = station.makeController();
        ViewHarness h(themed(dark));
        TaskProbe<std::optional<GuestSearchMatch>> result(openGuestSearchSheet(&h.navigator(), controller.get()));
        QVERIFY(h.waitFor("guest_search_sheet"));
        QVERIFY(h.find("guest_search_hint"));
        QVERIFY(h.type("guest_search_field", "Ada"));
        QVERIFY(h.waitFor("guest_search_row_0"));
        QVERIFY(h.waitFor("guest_search_load_more"));
        QCOMPARE(textOf(h, "guest_search_count"), QStringLiteral("Showing 50+ matching tickets"));
        QVERIFY(!h.find("guest_search_hint"));
        h.screenshot("guest-search-" + theme);

        // "Ada Lovelace 2" was checked in before the list was made.
        QCOMPARE(h.find("guest_search_row_1")->isEnabled(), false);
        QVERIFY(!h.click("guest_search_row_1"));
        QVERIFY(!result.done());
        QVERIFY(!h.find("guest_search_reason_1"));
        // Only the unassigned ticket, in row 2, explains itself. The row already checked in and
        // the row that can be chosen have no reason line.
        QCOMPARE(textOf(h, "guest_search_reason_2"),
                 QStringLiteral("No guest is named on this ticket yet: scan its code to check it in."));
        QVERIFY(!h.find("guest_search_reason_0"));
        // The button lies below 50 rows and has to be scrolled into view before it can be clicked.
        scrollTo(h, "guest_search_load_more");
        h.screenshot("guest-search-more-" + theme);
        QVERIFY(h.click("guest_search_load_more"));
        // The next page arrives later, so the count is polled. It loses its plus sign at 51, and
        // the button goes with it.
        QTRY_COMPARE(textOf(h, "guest_search_count"), QStringLiteral("Showing 51 matching tickets"));
        QVERIFY(!h.find("guest_search_load_more"));

        scrollTo(h, "guest_search_field");
        // The two leading spaces must not spoil the search: it still finds the five Hoppers.
        QVERIFY(retype(h, "guest_search_field", "  Hopper"));
        QTRY_COMPARE(textOf(h, "guest_search_count"), QStringLiteral("Showing 5 matching tickets"));
        // Enter picks nothing among several.
        h.key(Qt::Key_Return);
        QVERIFY(h.settle());
        QVERIFY(!result.done());
        QVERIFY(retype(h, "guest_search_field", "Hopper 53"));
        // Enter acts on the matches shown, so the test waits for the single match before pressing
        // it. Pressed earlier, it would meet the five old rows and do nothing.
        QTRY_COMPARE(textOf(h, "guest_search_count"), QStringLiteral("Showing 1 matching tickets"));
        h.key(Qt::Key_Return);
        QVERIFY(h.settle());
        QTRY_VERIFY(result.done());
        QCOMPARE(result.value()->ticket.ticketHolderName(), std::string("Grace Hopper 53"));
        QVERIFY(!h.find("guest_search_sheet"));
    }

    void searchSheetWithoutMatches()
    {
        ScanStation station({.manifest = namedList(), .host = false});
        auto controller = station.makeController();
        ViewHarness h(themed(false));
        TaskProbe<std::optional<GuestSearchMatch>> result(openGuestSearchSheet(&h.navigator(), controller.get()));
        QVERIFY(h.waitFor("guest_search_sheet"));
        QVERIFY(h.type("guest_search_field", "Turing"));
        QVERIFY(h.waitFor("guest_search_empty"));
        // An empty answer shows its own message and no count. Escape then closes the sheet without
        // a result.
        QVERIFY(!h.find("guest_search_count"));
        h.key(Qt::Key_Escape);
        QVERIFY(h.settle());
        QTRY_VERIFY(result.done());
        QVERIFY(!result.value());
    }

    void captureSheet_data() { addThemeAndScaleRows(); }

    // A required form offers no skip, shows the validation's message under
    // the field it is about until that field is fixed, and answers with the
    // validated details. Seen at text scale 1.0 and 1.3.
    void captureSheet()
    {
        QFETCH(bool, dark);
        QFETCH(double, scale);
        // The name carries both theme and scale, so the screenshots of the different rows do not
        // overwrite each other.
        const QString theme = (dark ? "dark-" : "light-") + QString::number(scale);
        UiPreferences preferences = themed(dark);
        preferences.textScale = scale;
        ViewHarness h(preferences);
        // Starts from the unassigned third ticket and changes its name and note, which the sheet
        // shows above the fields. The snapshot is built from edited fields, hence the function
        // called on the spot.
        TicketSnapshot ticket([] {
            auto t = namedList().tickets()[2].fields();
            t.ticketName = "VIP Table for Two";
            t.note = "Seat near the stage";
            return t;
        }());
        TaskProbe<GuestCaptureDecision> decision(
            openGuestCaptureSheet(&h.navigator(), ticket, GuestCapturePolicy(GuestCaptureMode::required, 3)));
        QVERIFY(h.waitFor("guest_capture_sheet"));
        QCOMPARE(textOf(h, "guest_capture_ticket"), QStringLiteral("VIP Table for Two"));
        QCOMPARE(textOf(h, "guest_capture_note"), QStringLiteral("Seat near the stage"));
        QVERIFY(!h.find("guest_capture_skip"));
        QVERIFY(h.type("guest_capture_full_name", "Ada Guest"));
        QVERIFY(h.type("guest_capture_email", "ada@"));
        QVERIFY(h.click("guest_capture_check_in"));
        QVERIFY(h.waitFor("guest_capture_error"));
        QCOMPARE(textOf(h, "guest_capture_error"), QStringLiteral("Enter a valid email address."));
        // At its field: under the address, above the country.
        const auto topOf = [&](const char *name) { return h.find(name)->mapToScene({0, 0}).y(); };
        const qreal errorTop = topOf("guest_capture_error");
        // One pixel of overlap is allowed for rounding: with the field's top at 200 and a height
        // of 48, the message has to start below 247.
        QVERIFY(errorTop > topOf("guest_capture_email") + h.find("guest_capture_email")->height() - 1);
        QVERIFY(errorTop < topOf("guest_capture_country"));
        h.screenshot("guest-capture-" + theme);
        QVERIFY(!decision.done());

        // Fixed, it goes before the next attempt.
        QVERIFY(h.type("guest_capture_email", "example.test"));
        QVERIFY(h.settle());
        QVERIFY(!h.find("guest_capture_error"));
        // Without a "+" the number is read in the preselected country, Nigeria: the leading 0 goes
        // and +234 takes its place, giving +2348031234567.
        QVERIFY(h.type("guest_capture_whatsapp", "0803 123 4567"));
        // Enter in the number field is the "Check in" action.
        h.key(Qt::Key_Return);
        QVERIFY(h.settle());
        QTRY_VERIFY(decision.done());
        const auto answer = decision.value();
        QVERIFY(answer.contact);
        QCOMPARE(answer.contact->email(), std::string("ada@example.test"));
        QCOMPARE(answer.contact->whatsappPhone(), std::string("+2348031234567"));
    }

    void optionalCaptureSheetAsksBeforeDiscarding()
    {
        ViewHarness h(themed(false));
        TaskProbe<GuestCaptureDecision> decision(openGuestCaptureSheet(
            &h.navigator(), namedList().tickets()[2], GuestCapturePolicy(GuestCaptureMode::optional, 1)));
        QVERIFY(h.waitFor("guest_capture_sheet"));
        QCOMPARE(textOf(h, "guest_capture_instruction"),
                 QStringLiteral("Add the guest\u2019s name and contact details, or skip to check in."));
        QVERIFY(h.type("guest_capture_full_name", "Ada"));
        // The typed name is what brings up the question; an untouched form would be skipped at
        // once.
        QVERIFY(h.click("guest_capture_skip"));
        QVERIFY(h.waitFor("confirmation_dialog"));
        h.screenshot("guest-capture-discard-light");
        QVERIFY(h.click("dialog_confirm_button"));
        QVERIFY(h.settle());
        QTRY_VERIFY(decision.done());
        QVERIFY(!decision.value().cancelled);
        // Discarding drops the name but still lets the check-in go on, so the decision is not
        // cancelled and has no contact.
        QVERIFY(!decision.value().contact);
    }

    void matchChooser_data() { addThemeRows(); }

    void matchChooser()
    {
        QFETCH(bool, dark);
        ViewHarness h(themed(dark));
        // The confirmation is plain text here, while the model test uses an object.
        const Json answer = json::parse(R"({"candidates":[{"guest_uuid":"g-1","full_name":"Ada Guest",
            "masked_email":"a***@example.test","masked_phone":"+234***567"},{"guest_uuid":"g-2"}],
            "guest_confirmation":"proof-1"})");
        TaskProbe<std::optional<Json>> choice(showGuestMatchChooser(&h.navigator(), answer));
        QVERIFY(h.waitFor("guest_match_chooser"));
        // The button stays disabled until a row is selected, the view's counterpart to the model
        // ignoring an early confirm.
        QCOMPARE(h.find("guest_match_confirm")->isEnabled(), false);
        QVERIFY(h.click("guest_match_row_1"));
        QTRY_COMPARE(h.find("guest_match_confirm")->isEnabled(), true);
        h.screenshot(QStringLiteral("guest-match-") + (dark ? "dark" : "light"));
        QVERIFY(h.click("guest_match_confirm"));
        QVERIFY(h.settle());
        QTRY_VERIFY(choice.done());
        // The second candidate has nothing but an id and can be chosen all the same.
        QCOMPARE((*choice.value())["guest_uuid"].get<std::string>(), std::string("g-2"));
    }
};

// These tests load real QML, so they need an application object with a GUI.
QTEST_MAIN(TestGuestSheetViews)
#include "tst_guest_sheet_views.moc"
