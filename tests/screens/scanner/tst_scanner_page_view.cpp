// The scanner page's real QML over a station hosting its event: it opens on
// "External" with the scanner field focused; a click on the deck does not
// swallow the next keyboard-scanner read; camera frames of listed tickets,
// rendered as QR codes and decoded by the real reader through the preview's
// video sink, are admitted and shown on the deck; the status bar's details
// sheet; the menu with its feedback note, and Sync with its snack bar; after
// every control of the page the next keyboard-scanner read still lands; a
// dismissal or clear-all the store refuses; each status as its result card
// shows it; a page opened after reads across a clock set back shows them
// newest first; the station-level messages of a clock off the backend's and
// of a failing disk. Screenshots in light and dark land in the build tree.

#include "screens/scanner/scanner_page_model.h"
#include "screens/scanner/scan_feedback_deck.h"
#include "platform/fake_app_lifecycle.h"
#include "support/await.h"
#include "support/failing_disk.h"
#include "support/host_bed.h"
#include "support/recording_feedback_player.h"
#include "support/scan_station.h"
#include "support/sync_station.h"
#include "support/test_camera.h"
#include "support/view_harness.h"
#include "ui/qml_module.h"

#include <QFont>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <algorithm>
#include <functional>

#include <string_view>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// The name of the control with the keyboard focus (its nearest named item).
QString focusedControl(const ViewHarness &harness)
{
    for (QQuickItem *item = harness.window()->activeFocusItem(); item; item = item->parentItem()) {
        if (!item->objectName().isEmpty())
            return item->objectName();
    }
    return {};
}

// Presses Tab until the control has the focus; false when it is never reached.
bool tabTo(ViewHarness &harness, const QString &control)
{
    for (int n = 0; n < 30; ++n) {
        if (focusedControl(harness) == control)
            return true;
        harness.key(Qt::Key_Tab);
        if (!harness.settle())
            return false;
    }
    qWarning() << "Tab never reached" << control;
    return false;
}

struct ViewBedOptions {
    // The event's list; none: the station's own.
    std::optional<OfflineManifest> manifest{};
    // How far the backend's clock is ahead of this station's, as its replies
    // taught the station.
    std::chrono::microseconds backendAhead{0};
};

OfflineManifest listUnderContract(int admissionContract)
{
    auto fields = scanStationManifest(20);
    fields.admissionTimeContractVersion = admissionContract;
    return OfflineManifest(std::move(fields));
}

struct ViewBed {
    // `earlier`: reads made before this page opened, by a controller of
    // their own; the page's controller then loads them from the store.
    explicit ViewBed(UiPreferences preferences = {}, std::function<void(ScanStation &)> earlier = {},
                     ViewBedOptions options = {})
        : station(earlier ? ScanStationOptions{.manifest = options.manifest.value_or(listUnderContract(0))}
                          : ScanStationOptions{.manifest = options.manifest.value_or(listUnderContract(0)),
                                               .clock = &Clock::system()}),
          harness(preferences), cameras(Clock::system())
    {
        if (earlier)
            earlier(station);
        controller = station.makeController();
        if (earlier)
            await(controller->loadResults());
        await(controller->refreshAttendanceSummary(true));
        auto playerOwned = std::make_unique<RecordingFeedbackPlayer>();
        player = playerOwned.get();
        ScannerPageModel::Dependencies dependencies{
            .event = EventSummary({.eventUuid = HostBed::eventUuid, .name = "Summer Gala — Main entrance"}),
            .scanController = controller,
            .appController = nullptr,
            .ui = harness.ui().services(),
            .reader = cameras.create(CameraFacing::back),
            .feedbackPlayer = std::move(playerOwned),
            .lifecycle = &lifecycle,
            .clock = station.clock(),
            .reporting = {.reportHandledError =
                              [this](std::exception_ptr, const std::string &operation, const Json &) {
                                  reported.push_back(operation);
                              },
                          .addActionBreadcrumb = {}},
        };
        ScannerPageSync sync;
        sync.syncEvent = [this](EventSummary) -> QCoro::Task<SyncOutcome> {
            if (const auto hold = holdSync)
                co_await hold->wait();
            co_return SyncOutcome(SyncOutcome::Fields{});
        };
        sync.refreshPendingScanCount = [this]() -> QCoro::Task<int64_t> { co_return pending; };
        sync.scheduleSync = [](std::string, std::chrono::milliseconds) {};
        sync.coordinator = [this] { return &station.coordinator(); };
        sync.backendTimeOffset = [ahead = options.backendAhead] { return ahead; };
        dependencies.sync = sync;
        auto model = std::make_unique<ScannerPageModel>(std::move(dependencies));
        page = model.get();
        harness.navigator().open(RouteRequest::page("scanner", qmlFile("screens/scanner/ScannerPage.qml"),
                                                    std::move(model)));
        harness.window()->requestActivate();
    }

    QQuickItem *field() const { return harness.find("scanner_input_field"); }
    // As a keyboard scanner types: the characters at once, then Enter;
    // `gap` apart as a person types.
    void typeCode(const QString &code, int gap = 0)
    {
        for (const QChar c : code) {
            QTest::keyClick(harness.window(), c.toLatin1());
            QTest::qWait(gap);
        }
        QTest::keyClick(harness.window(), Qt::Key_Return);
    }

    // The page shown with the field focused and one read ended on the deck:
    // its tone played, not only its verdict shown.
    bool showOneRead()
    {
        if (!harness.waitFor("scanner_page") || !QTest::qWaitFor([&] { return field()->hasActiveFocus(); }))
            return false;
        typeCode("TICKET-1");
        return QTest::qWaitFor([&] { return page->deck()->count() == 1 && player->played.size() == 1; }) &&
               harness.settle();
    }

    // One step of a table: "click:<key>", "wait:<key>", "tab:<key>" (Tab
    // until that control has the focus), "escape", "front card", "owed" (the
    // close flow finds a scan owed), "synced" (Sync has ended), "dismissed"
    // (the deck is empty once the store has the dismissal). False when it
    // could not be done.
    bool runStep(const QString &step)
    {
        bool done = true;
        if (step.startsWith("click:")) {
            done = harness.waitFor(step.mid(6)) && harness.click(step.mid(6));
        } else if (step.startsWith("wait:")) {
            done = harness.waitFor(step.mid(5));
        } else if (step.startsWith("tab:")) {
            done = tabTo(harness, step.mid(4));
        } else if (step == "escape") {
            harness.key(Qt::Key_Escape);
        } else if (step == "front card") {
            const QString front = "scan-feedback-foreground-" + page->deck()->cards().front().toMap()["id"].toString();
            done = harness.waitFor(front) && harness.click(front);
        } else if (step == "owed") {
            pending = 1;
        } else if (step == "synced") {
            done = QTest::qWaitFor([&] { return !page->syncing(); });
        } else if (step == "dismissed") {
            done = QTest::qWaitFor([&] { return page->deck()->count() == 0; });
        }
        return done && harness.settle();
    }

    ScanStation station;
    ViewHarness harness;
    TestCameraScannerFactory cameras;
    FakeAppLifecycle lifecycle;
    std::shared_ptr<ScanController> controller;
    RecordingFeedbackPlayer *player = nullptr;
    ScannerPageModel *page = nullptr;
    // Scans the close flow finds still owed.
    int64_t pending = 0;
    // Set: the sync answers once it is settled, as a backend that hangs.
    std::optional<Completion<bool>> holdSync;
    // The operations of the failures the page reported.
    std::vector<std::string> reported;
};

// One result card of the real QML, drawn alone over the window for `card`.
std::unique_ptr<QQuickItem> showCard(ViewHarness &harness, const ScanResultCardModel &card)
{
    QQmlComponent component(&harness.ui().engine(), qmlFile("screens/scanner/ScanResultCard.qml"));
    auto *item = qobject_cast<QQuickItem *>(component.createWithInitialProperties(
        {{"card", scanResultCardView(card)}, {"x", 20}, {"y", 20}, {"z", 100}, {"width", 480}, {"height", 150}}));
    if (!item)
        return {};
    item->setParentItem(harness.window()->contentItem());
    return std::unique_ptr<QQuickItem>(item);
}

// The status bar's chips by their label texts, in their order.
QList<std::pair<QString, QQuickItem *>> chipsOf(const ViewHarness &harness)
{
    QList<std::pair<QString, QQuickItem *>> chips;
    for (int i = 0; QQuickItem *chip = harness.find("status_chip_" + QString::number(i)); ++i) {
        for (QQuickItem *child : chip->childItems())
            if (const QVariant text = child->property("text"); text.isValid())
                chips.append({text.toString(), chip});
    }
    return chips;
}

QStringList chipTexts(const ViewHarness &harness)
{
    QStringList texts;
    for (const auto &[text, chip] : chipsOf(harness))
        texts << text;
    return texts;
}

} // namespace

class TestScannerPageView : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    // Opened on "External" with the field focused; a keyboard scanner's code
    // is one card; a click on the deck, and the next code still lands.
    void clickOnTheDeckThenType()
    {
        ViewBed bed;
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QVERIFY(bed.harness.find("scan_results_placeholder"));
        QTRY_VERIFY(bed.field()->hasActiveFocus());

        bed.typeCode("TICKET-1");
        QTRY_VERIFY(bed.harness.find("scan-feedback-deck"));
        QTRY_COMPARE(bed.page->deck()->count(), 1);
        QTRY_COMPARE(bed.player->played, (std::vector<std::string>{"accepted"}));
        QCOMPARE(bed.field()->property("text").toString(), QString());

        const QString front = "scan-feedback-foreground-" + bed.page->deck()->cards().front().toMap()["id"].toString();
        QVERIFY(bed.harness.waitFor(front));
        QVERIFY(bed.harness.click(front));
        QTRY_VERIFY(bed.harness.find("scan-feedback-deck")->hasActiveFocus());
        bed.typeCode("TICKET-2");
        QTRY_COMPARE(bed.page->deck()->count(), 2);
        QTRY_COMPARE(bed.player->played, (std::vector<std::string>{"accepted", "accepted"}));
        QTRY_VERIFY(bed.field()->hasActiveFocus());

        // The dismiss control gives the focus back to the field too.
        QVERIFY(bed.harness.click("scan-feedback-dismiss-foreground"));
        QTRY_COMPARE(bed.page->deck()->count(), 1);
        QTRY_VERIFY(bed.field()->hasActiveFocus());
    }

    // A keyboard scanner's code (characters faster than a person types,
    // ended by Enter) is read wherever the keys land while the page is open:
    // on either tab, on a control Tab reached (whose Enter it does not
    // press), under the pairing page, over a dialog. Typed into a field of a
    // sheet, the Parts' keys go there: a notice says it was not taken. What
    // a person types slowly where no field takes it is left alone.
    // Steps as ViewBed::runStep does them.
    void aWedgeReadIsNeverLost_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("gap"); // between the keys, in ms
        QTest::addColumn<QString>("outcome"); // "read", "notice" or "nothing"
        QTest::addColumn<QString>("shownOn"); // the control still shown afterwards
        QTest::newRow("camera tab") << QStringList{"click:scanner_tab_camera"} << 0 << "read" << "";
        QTest::newRow("pairing page") << QStringList{"click:scanner_add_device_button", "wait:pairing_page"} << 0
                                      << "read" << "pairing_page";
        QTest::newRow("a button Tab reached") << QStringList{"tab:scanner_sync_button"} << 0 << "read" << "";
        QTest::newRow("the feedback note's button")
            << QStringList{"click:scanner_menu_button", "wait:scanner_menu_feedback_info",
                           "click:scanner_menu_feedback_info", "wait:dialog_confirm_button"}
            << 0 << "read" << "dialog_confirm_button";
        QTest::newRow("guest search field")
            << QStringList{"click:scanner_find_guest_button", "wait:guest_search_sheet"} << 0 << "notice"
            << "guest_search_sheet";
        QTest::newRow("typed slowly on the camera tab") << QStringList{"click:scanner_tab_camera"} << 120
                                                        << "nothing" << "";
    }
    void aWedgeReadIsNeverLost()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, gap);
        QFETCH(QString, outcome);
        QFETCH(QString, shownOn);
        ViewBed bed;
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QTRY_VERIFY(bed.field()->hasActiveFocus());
        for (const QString &step : steps)
            QVERIFY2(bed.runStep(step), qPrintable(step));
        QVERIFY(!bed.page->syncing());
        const auto screen = bed.harness.navigator().top();
        bed.typeCode("TICKET-7", gap);
        if (outcome == "read") {
            QTRY_COMPARE(bed.page->deck()->count(), 1);
            QCOMPARE(bed.page->deck()->results().front().source(), ScanSource::externalInput);
            QTRY_COMPARE(bed.player->played, (std::vector<std::string>{"accepted"}));
            QCOMPARE(bed.page->deck()->results().front().ticketHolderName(), std::optional<std::string>("Holder 7"));
        } else {
            QTest::qWait(300);
            QCOMPARE(bed.page->deck()->count(), 0);
            const std::vector<std::string> errorTone{"invalidTicket"};
            QCOMPARE(bed.player->played, outcome == "notice" ? errorTone : std::vector<std::string>{});
        }
        if (outcome == "notice") {
            QVERIFY(bed.harness.waitFor("snack_bar_text"));
            QCOMPARE(textOf(bed.harness, "snack_bar_text"),
                     QStringLiteral("Scan not taken: the scanner typed into a field of the open sheet. Close it, then scan again."));
            bed.harness.screenshot("scanner-wedge-read-not-taken");
        }
        // Its Enter pressed nothing: the page or sheet it landed on is still open.
        QVERIFY(!bed.page->syncing());
        QCOMPARE(bed.harness.navigator().top(), screen);
        if (!shownOn.isEmpty())
            QVERIFY2(bed.harness.find(shownOn), qPrintable(shownOn));
        if (shownOn == "pairing_page")
            bed.harness.screenshot("scanner-wedge-read-under-pairing");
    }

    // Tab visits every control of the page once, top to bottom after the
    // scanner field, each with its focus ring, and comes back to the field;
    // Shift+Tab goes the other way. Seen at text scale 1.0 and 1.3.
    void tabReachesEveryControl_data() { addThemeAndScaleRows(); }
    void tabReachesEveryControl()
    {
        QFETCH(bool, dark);
        QFETCH(double, scale);
        UiPreferences preferences = appearancePreferences(dark);
        preferences.textScale = scale;
        ViewBed bed(preferences);
        QVERIFY(bed.showOneRead());
        const QStringList order{"manual_input_field", "manual_input_submit", "scan-feedback-deck",
                                "scan-feedback-clear-all", "scan-feedback-dismiss-foreground", "scanner_status_bar",
                                "back_button", "scanner_find_guest_button", "scanner_add_device_button",
                                "scanner_sync_button", "scanner_menu_button", "scanner_tab_external",
                                "scanner_tab_camera", "scanner_input_field"};
        // Each control reached, and those of them that showed no ring.
        QStringList visited, noRing;
        // Shift+Tab arrives as Backtab.
        const auto visit = [&](Qt::KeyboardModifiers modifiers) {
            visited.clear();
            for (qsizetype n = 0; n < order.size(); ++n) {
                bed.harness.key(modifiers == Qt::NoModifier ? Qt::Key_Tab : Qt::Key_Backtab, modifiers);
                bed.harness.settle();
                const QString name = focusedControl(bed.harness);
                visited << name;
                if (!bed.harness.find(name + "_focus_ring"))
                    noRing << name;
                if (modifiers == Qt::NoModifier && (name == "scanner_status_bar" || name == "scanner_tab_camera"))
                    bed.harness.screenshot(QStringLiteral("scanner-focus-%1-%2-%3")
                                               .arg(name, dark ? "dark" : "light", QString::number(scale)));
            }
        };
        visit(Qt::NoModifier);
        QCOMPARE(visited, order);
        QStringList backwards(order.crbegin() + 1, order.crend());
        backwards << order.back();
        visit(Qt::ShiftModifier);
        QCOMPARE(visited, backwards);
        QCOMPARE(noRing, QStringList());
    }

    // A control reached by Tab does its work on Enter and on Space, as a
    // click would: the tabs, the app bar's actions, the menu (opened with
    // its first entry focused), the deck's controls, the send button and the
    // status bar's details; Escape closes the pairing page.
    void keysPressTheFocusedControl_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("effect");
        for (const int key : {int(Qt::Key_Return), int(Qt::Key_Space)}) {
            const char *name = key == Qt::Key_Return ? "Enter" : "Space";
            const auto row = [&](const char *what, const char *control, const char *effect) {
                QTest::addRow("%s, %s", what, name) << control << key << effect;
            };
            row("camera tab", "scanner_tab_camera", "camera tab");
            row("sync", "scanner_sync_button", "synced");
            row("menu", "scanner_menu_button", "menu");
            row("clear all", "scan-feedback-clear-all", "no cards");
            row("dismiss", "scan-feedback-dismiss-foreground", "no cards");
            row("send", "manual_input_submit", "manual read");
            row("status bar", "scanner_status_bar", "details");
            row("add device", "scanner_add_device_button", "pairing");
        }
    }
    void keysPressTheFocusedControl()
    {
        QFETCH(QString, control);
        QFETCH(int, key);
        QFETCH(QString, effect);
        ViewBed bed;
        QVERIFY(bed.showOneRead());
        if (effect == "manual read")
            QVERIFY(bed.harness.type("manual_input_field", "TICKET-2"));
        QVERIFY(tabTo(bed.harness, control));
        bed.harness.key(Qt::Key(key));
        QVERIFY(bed.harness.settle());
        if (effect == "camera tab") {
            QTRY_COMPARE(bed.page->tabIndex(), 1);
        } else if (effect == "synced") {
            QVERIFY(bed.harness.waitFor("snack_bar_text"));
        } else if (effect == "menu") {
            QVERIFY(bed.harness.waitFor("scanner_menu_guest_details"));
            QTRY_COMPARE(focusedControl(bed.harness), QStringLiteral("scanner_menu_guest_details"));
            QVERIFY(bed.harness.find("scanner_menu_guest_details_focus_ring"));
            bed.harness.key(Qt::Key_Down);
            bed.harness.key(Qt::Key_Down);
            QTRY_COMPARE(focusedControl(bed.harness), QStringLiteral("scanner_menu_feedback_info"));
            bed.harness.key(Qt::Key(key));
            QVERIFY(bed.harness.waitFor("confirmation_dialog"));
            QCOMPARE(bed.harness.navigator().top()->name(), QString::fromLatin1(ScannerPageModel::feedbackInfoRoute));
        } else if (effect == "no cards") {
            QTRY_COMPARE(bed.page->deck()->count(), 0);
        } else if (effect == "manual read") {
            QTRY_COMPARE(bed.page->deck()->count(), 2);
            QCOMPARE(bed.page->deck()->results().front().source(), ScanSource::manualInput);
        } else if (effect == "details") {
            QVERIFY(bed.harness.waitFor("attendance_details_sheet"));
        } else if (effect == "pairing") {
            QVERIFY(bed.harness.waitFor("pairing_page"));
            QTRY_COMPARE(focusedControl(bed.harness).isEmpty(), false);
            // A way back: Escape, as the back arrow.
            bed.harness.key(Qt::Key_Escape);
            QVERIFY(bed.harness.settle());
            QTRY_VERIFY(!bed.harness.find("pairing_page"));
            QTRY_VERIFY(bed.field()->hasActiveFocus());
        }
    }

    // A button's tooltip shows while the pointer rests on it and goes once it
    // is pressed, so that it never covers what the press opened (the menu's
    // first entry); it comes back after the pointer left and returned.
    void aTooltipGoesOnceItsButtonIsPressed()
    {
        ViewBed bed;
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QQuickItem *button = bed.harness.find("scanner_menu_button");
        QVERIFY(button);
        // Hover as on a desktop: the offscreen platform asks for none.
        button->setProperty("hoverEnabled", true);
        const QPoint over = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        const QPoint away = over + QPoint(0, 300);
        QTest::mouseMove(bed.harness.window(), away);
        QTest::mouseMove(bed.harness.window(), over);
        QVERIFY(bed.harness.waitFor("scanner_menu_button_tooltip"));
        QVERIFY(bed.harness.click("scanner_menu_button"));
        QVERIFY(bed.harness.waitFor("scanner_menu_guest_details"));
        QTest::qWait(800);
        QVERIFY(!bed.harness.find("scanner_menu_button_tooltip"));
        bed.harness.screenshot("scanner-menu-open-no-tooltip");
        bed.harness.key(Qt::Key_Escape);
        QVERIFY(bed.harness.settle());
        QTest::mouseMove(bed.harness.window(), away);
        QTest::mouseMove(bed.harness.window(), over);
        QVERIFY(bed.harness.waitFor("scanner_menu_button_tooltip"));
    }

    // On the pairing page the back arrow, reached by Tab, closes it on Enter.
    void enterPressesThePairingPagesBackArrow()
    {
        ViewBed bed;
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QVERIFY(bed.harness.click("scanner_add_device_button"));
        QVERIFY(bed.harness.waitFor("pairing_page"));
        QVERIFY(tabTo(bed.harness, "back_button"));
        QVERIFY(bed.harness.find("back_button_focus_ring"));
        bed.harness.screenshot("pairing-back-focused");
        bed.harness.key(Qt::Key_Return);
        QVERIFY(bed.harness.settle());
        QTRY_VERIFY(!bed.harness.find("pairing_page"));
        QVERIFY(bed.harness.find("scanner_page"));
    }

    // A read changes the status bar's counts in the rows it already has, and
    // news of the engine that no card shows leaves the deck's view alone.
    void aReadRedoesOnlyWhatChanged()
    {
        ViewBed bed;
        QVERIFY(bed.harness.waitFor("scanner_page"));
        bed.typeCode("TICKET-1");
        QTRY_COMPARE(bed.player->played, (std::vector<std::string>{"accepted"}));
        QPointer<QQuickItem> checkedIn = bed.harness.waitFor("status_metric_value_1");
        QPointer<QQuickItem> chip = bed.harness.waitFor("status_chip_0");
        QVERIFY(checkedIn && chip);
        QTRY_COMPARE(checkedIn->property("text").toString(), QStringLiteral("1"));

        bed.typeCode("TICKET-2");
        QTRY_COMPARE(bed.player->played, (std::vector<std::string>{"accepted", "accepted"}));
        QTRY_COMPARE(bed.page->deck()->count(), 2);
        QTRY_VERIFY(checkedIn && checkedIn->property("text").toString() == QStringLiteral("2"));
        QVERIFY(chip);
        QCOMPARE(bed.harness.find("status_metric_value_1"), checkedIn.data());

        QSignalSpy cards(bed.page->deck(), &ScanFeedbackDeck::cardsChanged);
        QSignalSpy front(bed.page->deck(), &ScanFeedbackDeck::selectedIndexChanged);
        QSignalSpy engine(bed.controller.get(), &ScanController::changed);
        await(bed.controller->refreshAttendanceSummary(true));
        QTRY_VERIFY(engine.count() > 0);
        QCOMPARE(cards.count(), 0);
        QCOMPARE(front.count(), 0);
        QVERIFY(checkedIn && chip);
    }

    // Whatever control of the page the operator used, the keyboard focus is
    // back in the scanner field when it is done: the next code + Enter is
    // read. Steps as ViewBed::runStep does them.
    void theNextReadLandsAfterEachControl_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("sync") << QStringList{"click:scanner_sync_button", "synced"};
        QTest::newRow("find guest")
            << QStringList{"click:scanner_find_guest_button", "wait:guest_search_sheet", "escape"};
        QTest::newRow("menu dismissed") << QStringList{"click:scanner_menu_button", "wait:scanner_menu", "escape"};
        QTest::newRow("menu guest details")
            << QStringList{"click:scanner_menu_button", "wait:scanner_menu_guest_details",
                           "click:scanner_menu_guest_details"};
        QTest::newRow("menu guest review")
            << QStringList{"click:scanner_menu_button", "wait:scanner_menu_guest_review",
                           "click:scanner_menu_guest_review"};
        QTest::newRow("menu feedback info")
            << QStringList{"click:scanner_menu_button", "wait:scanner_menu_feedback_info",
                           "click:scanner_menu_feedback_info", "wait:confirmation_dialog", "click:dialog_confirm_button"};
        QTest::newRow("status bar and its sheet")
            << QStringList{"click:scanner_status_bar", "wait:attendance_details_sheet", "escape"};
        QTest::newRow("tabs") << QStringList{"click:scanner_tab_camera", "click:scanner_tab_external"};
        QTest::newRow("deck card") << QStringList{"front card"};
        QTest::newRow("deck dismiss") << QStringList{"click:scan-feedback-dismiss-foreground", "dismissed"};
        QTest::newRow("back, then stay")
            << QStringList{"owed", "click:back_button", "wait:confirmation_dialog", "click:dialog_cancel_button"};
    }
    void theNextReadLandsAfterEachControl()
    {
        QFETCH(QStringList, steps);
        ViewBed bed;
        // A card with its verdict on the deck first, for the deck's own
        // controls (a loading card that is dismissed comes back with its verdict).
        QVERIFY(bed.showOneRead());

        for (const QString &step : steps)
            QVERIFY2(bed.runStep(step), qPrintable(step));
        const int before = bed.page->deck()->count();
        bed.typeCode("TICKET-2");
        QTRY_COMPARE(bed.page->deck()->count(), before + 1);
        QTRY_COMPARE(bed.page->deck()->results().front().ticketHolderName(), std::optional<std::string>("Holder 2"));
        QTRY_VERIFY(bed.field()->hasActiveFocus());
    }

    // Back with a scan owed and a backend that does not answer: the page
    // says at once that it is sending; Back again stops waiting and asks.
    void closingWhileSendingSaysSo_data() { addThemeRows(); }
    void closingWhileSendingSaysSo()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ViewBed bed(appearancePreferences(dark));
        bed.pending = 2;
        bed.holdSync = Completion<bool>();
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QVERIFY(bed.harness.click("back_button"));
        QVERIFY(bed.harness.waitFor("scanner_closing_status"));
        QCOMPARE(textOf(bed.harness, "scanner_closing_status_text"),
                 QStringLiteral("Sending 2 check-ins before closing… Back again stops waiting."));
        bed.harness.screenshot("scanner-closing-sending-" + theme);
        QVERIFY(bed.harness.click("back_button"));
        QVERIFY(bed.harness.waitFor("confirmation_dialog"));
        QVERIFY(!bed.harness.find("scanner_closing_status"));
        bed.harness.screenshot("scanner-closing-warning-" + theme);
        QVERIFY(bed.harness.click("dialog_confirm_button"));
        QTRY_VERIFY(!bed.harness.find("scanner_page"));
        bed.holdSync->complete(true);
    }

    // Camera frames of listed tickets through the real reader and the
    // preview's sink: each is admitted once and shown on the deck.
    void cameraFramesOfListedTicketsAreAdmitted_data() { addThemeRows(); }
    void cameraFramesOfListedTicketsAreAdmitted()
    {
        QFETCH(bool, dark);
        UiPreferences preferences;
        preferences.appearance = dark ? UiPreferences::Appearance::dark : UiPreferences::Appearance::light;
        ViewBed bed(preferences);
        QVERIFY(bed.harness.waitFor("scanner_page"));
        bed.harness.screenshot(dark ? "scanner-external-empty-dark" : "scanner-external-empty-light");
        QVERIFY(bed.harness.click("scanner_tab_camera"));
        QTRY_VERIFY(bed.cameras.lastCamera() && bed.cameras.lastCamera()->isRunning());
        TestCamera *camera = bed.cameras.lastCamera();
        QTRY_VERIFY(camera->sink());

        for (const std::string code : {"TICKET-3", "TICKET-4"}) {
            camera->showCode(code);
            const int before = bed.page->deck()->count();
            // A code held in front of the camera for several frames is one read.
            for (int frame = 0; frame < 3; ++frame) {
                QVERIFY(camera->deliverFrame());
                QTest::qWait(50);
            }
            QTRY_COMPARE(bed.page->deck()->count(), before + 1);
            QTRY_COMPARE(bed.page->deck()->results().front().status(), ScanStatus::accepted);
            // Past the hold before the next code.
            QTest::qWait(450);
        }
        QCOMPARE(bed.player->played, (std::vector<std::string>{"accepted", "accepted"}));
        QCOMPARE(bed.page->deck()->results().front().ticketHolderName(), std::optional<std::string>("Holder 4"));
        QVERIFY(bed.harness.settle());
        QTest::qWait(300);
        bed.harness.screenshot(dark ? "scanner-camera-dark" : "scanner-camera-light");

        // The front camera with the screen as its light: the window turns white.
        CameraInputController *input = bed.page->camera();
        QTRY_VERIFY(input->controlsEnabled());
        QVERIFY(bed.harness.click("camera_switch_button"));
        QTRY_COMPARE(input->facingLabel(), QStringLiteral("Front"));
        QCOMPARE(input->lightLabel(), QStringLiteral("Screen light off"));
        QVERIFY(bed.harness.click("camera_light_button"));
        QTRY_VERIFY(input->screenLightActive());
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot(dark ? "scanner-screen-light-dark" : "scanner-screen-light-light");
        camera = bed.cameras.lastCamera();

        QVERIFY(bed.harness.click("scanner_tab_external"));
        QTRY_VERIFY(!camera->isRunning());
        QTRY_VERIFY(bed.field()->hasActiveFocus());
        QTest::qWait(300);
        bed.harness.screenshot(dark ? "scanner-external-dark" : "scanner-external-light");

        // The status bar's details sheet.
        QVERIFY(bed.harness.click("scanner_status_bar"));
        QVERIFY(bed.harness.waitFor("attendance_details_sheet"));
        QVERIFY(bed.page->statusBar()->detailsOpen());
        bed.harness.screenshot(dark ? "scanner-details-dark" : "scanner-details-light");
        bed.harness.key(Qt::Key_Escape);
        QVERIFY(bed.harness.settle());
        QTRY_VERIFY(!bed.page->statusBar()->detailsOpen());
        QTRY_VERIFY(bed.field()->hasActiveFocus());
    }

    // The menu's entries in order; the feedback note with its one button;
    // Sync's summary in the snack bar.
    void menuFeedbackInfoAndSync_data() { addThemeRows(); }
    void menuFeedbackInfoAndSync()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ViewBed bed(appearancePreferences(dark));
        QVERIFY(bed.harness.waitFor("scanner_page"));
        // The station hosts its event's session: stations can be added.
        QVERIFY(bed.harness.find("scanner_add_device_button")->isEnabled());
        QVERIFY(bed.harness.click("scanner_menu_button"));
        QVERIFY(bed.harness.waitFor("scanner_menu_feedback_info"));
        const QStringList keys{"scanner_menu_guest_details", "scanner_menu_guest_review", "scanner_menu_feedback_info"};
        qreal above = -1;
        for (const QString &key : keys) {
            QQuickItem *entry = bed.harness.find(key);
            QVERIFY2(entry, qPrintable(key));
            const qreal y = entry->mapToScene({0, 0}).y();
            QVERIFY(y > above);
            above = y;
        }
        QVERIFY(bed.harness.settle());
        QTest::qWait(250);
        bed.harness.screenshot("scanner-menu-" + theme);
        QVERIFY(bed.harness.click("scanner_menu_feedback_info"));
        QVERIFY(bed.harness.waitFor("confirmation_dialog"));
        QCOMPARE(bed.harness.navigator().top()->name(), QString::fromLatin1(ScannerPageModel::feedbackInfoRoute));
        QVERIFY(!bed.harness.find("dialog_cancel_button"));
        QVERIFY(bed.page->inputPaused());
        bed.harness.screenshot("scanner-feedback-info-" + theme);
        QVERIFY(bed.harness.click("dialog_confirm_button"));
        QVERIFY(bed.harness.settle());
        QTRY_VERIFY(!bed.page->inputPaused());

        QVERIFY(bed.harness.click("scanner_sync_button"));
        QVERIFY(bed.harness.waitFor("snack_bar_text"));
        QCOMPARE(bed.harness.find("snack_bar_text")->property("text").toString(),
                 QStringLiteral("All check-ins are up to date."));
        QTRY_VERIFY(!bed.page->syncing());
        // Above the status bar, not over its chips.
        QQuickItem *snackBar = bed.harness.find("snack_bar");
        QQuickItem *statusBar = bed.harness.find("scanner_status_bar");
        QVERIFY(snackBar && statusBar);
        QVERIFY2(snackBar->mapToScene({0, snackBar->height()}).y() <= statusBar->mapToScene({0, 0}).y(),
                 qPrintable(QStringLiteral("snack bar bottom %1, status bar top %2")
                                .arg(snackBar->mapToScene({0, snackBar->height()}).y())
                                .arg(statusBar->mapToScene({0, 0}).y())));
        // Taken once the bar has come in: its text fades in with it.
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot("scanner-sync-" + theme);
    }

    // The host of a session that has had another door, with no LAN address:
    // its admissions wait for a host, and the bar, its details and Sync say
    // so and why; the chip that counts a scan the backend refused opens the
    // list of such scans, each with why.
    void whatWaitsAndWhatNeedsAttention_data() { addThemeRows(); }
    void whatWaitsAndWhatNeedsAttention()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        FakeClock clock(Timestamp::local(2026, 3, 14, 18, 0, 0));
        SyncStation sync(clock);
        sync.start();
        AppController &app = sync.station.controller();
        await(sync.station.database().saveTrustedDevices(
            sync.sessionUuid, Json::array({Json{{"device_id", "door-2"}, {"certificate_fingerprint", std::string(64, 'a')}}})));
        await(app.coordinator()->hostSession(sync.userId, 1, sync.manifest, std::string("Door A"), sync.sessionUuid));
        QCOMPARE(app.coordinator()->hostWait(), LocalSessionCoordinator::HostWait::noSessionNetwork);
        sync.storeScanRow({{"client_scan_id", "refused-1"},
                           {"payload_hash", SyncStation::ticketHash(9)},
                           {"status", "syncConflict"},
                           {"authority", "serverReceipt"},
                           {"sync_status", "synced"},
                           {"ticket_holder_name", "Guest 9"},
                           {"ticket_name", "General admission"},
                           {"message", "Server review required: ticket_revoked"},
                           {"captured_at", clock.now().toIso8601()},
                           {"resolved_at", clock.now().toIso8601()}});
        const EventSummary event = sync.station.listedEvent(sync.eventUuid);
        std::shared_ptr<ScanController> controller = await(app.prepareScanner(event));

        ViewHarness harness(appearancePreferences(dark));
        TestCameraScannerFactory cameras(Clock::system());
        FakeAppLifecycle lifecycle;
        harness.navigator().open(RouteRequest::page(
            "scanner", qmlFile("screens/scanner/ScannerPage.qml"),
            std::make_unique<ScannerPageModel>(ScannerPageModel::Dependencies{
                .event = event,
                .scanController = controller,
                .appController = &app,
                .ui = harness.ui().services(),
                .reader = cameras.create(CameraFacing::back),
                .feedbackPlayer = std::make_unique<RecordingFeedbackPlayer>(),
                .lifecycle = &lifecycle,
                .clock = clock})));
        harness.window()->requestActivate();
        QVERIFY(harness.waitFor("scanner_input_field"));

        QVERIFY(harness.type("scanner_input_field", QString::fromStdString(SyncStation::ticketPayload(1))));
        harness.key(Qt::Key_Return);
        QTRY_COMPARE(controller->awaitingHost(), int64_t(1));
        QTRY_VERIFY2(chipTexts(harness).contains("Waiting for host 1"), qPrintable(chipTexts(harness).join(" | ")));
        QVERIFY(chipTexts(harness).contains("Needs attention 1"));
        QVERIFY(chipTexts(harness).contains("Backend online"));
        QVERIFY(harness.settle());
        harness.screenshot("scanner-waiting-for-host-" + theme);

        // The chip that counts the refused scan opens their list.
        QQuickItem *attention = nullptr;
        for (const auto &[text, chip] : chipsOf(harness))
            if (text == QLatin1String("Needs attention 1"))
                attention = chip;
        QVERIFY(attention);
        QVERIFY(harness.click(attention));
        QVERIFY(harness.waitFor("needs_attention_sheet"));
        QVERIFY(harness.waitFor("needs_attention_reason_0"));
        QCOMPARE(textOf(harness, "needs_attention_reason_0"), QStringLiteral("Server review required: ticket_revoked"));
        QCOMPARE(textOf(harness, "needs_attention_summary"), QStringLiteral("1 scan needs attention."));
        QVERIFY(harness.settle());
        harness.screenshot("scanner-needs-attention-" + theme);
        QVERIFY(harness.click("needs_attention_close"));
        QVERIFY(harness.settle());

        // Anywhere else on the bar: the details, with what waits for a host and why.
        QQuickItem *bar = harness.find("scanner_status_bar");
        QVERIFY(harness.click(bar, QPointF(bar->width() / 2, 24)));
        QVERIFY(harness.waitFor("attendance_details_sheet"));
        QString waiting;
        for (int i = 0; harness.find("detail_line_" + QString::number(i)); ++i) {
            if (textOf(harness, "detail_value_" + QString::number(i)).contains("session network"))
                waiting = textOf(harness, "detail_value_" + QString::number(i));
        }
        QCOMPARE(waiting, QStringLiteral("1 · This station has no session network (Wi-Fi or Ethernet)"));
        QVERIFY(harness.settle());
        harness.screenshot("scanner-details-waiting-for-host-" + theme);
        harness.navigator().pop();
        QVERIFY(harness.settle());

        // Sync says the same, last: its snack bar would lie over the sheets.
        QVERIFY(harness.click("scanner_sync_button"));
        QVERIFY(harness.waitFor("snack_bar_text"));
        QCOMPARE(textOf(harness, "snack_bar_text"),
                 QStringLiteral("1 check-in still waiting. 1 waits for a session host: this station has no session "
                                "network (Wi-Fi or Ethernet)."));
        QVERIFY(harness.settle());
        harness.screenshot("scanner-sync-waiting-for-host-" + theme);
    }

    // A code the ticket list does not know: its card says what was read, a
    // long one cut in the middle, in the theme's error colours.
    void unknownCodeShowsWhatWasRead_data() { addThemeRows(); }
    void unknownCodeShowsWhatWasRead()
    {
        QFETCH(bool, dark);
        ViewBed bed(appearancePreferences(dark));
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QTRY_VERIFY(bed.field()->hasActiveFocus());
        // The field's name stays in sight while a code is typed into it.
        QVERIFY(!bed.harness.find("scanner_input_field_label"));
        for (const char c : std::string_view("FOREIGN-0123456789-ABCDEFGHIJ-KLMNOP"))
            QTest::keyClick(bed.harness.window(), c);
        QCOMPARE(textOf(bed.harness, "scanner_input_field_label"), QStringLiteral("Scanner input"));
        bed.harness.screenshot(QStringLiteral("scanner-typing-") + (dark ? "dark" : "light"));
        QTest::keyClick(bed.harness.window(), Qt::Key_Return);
        QTRY_COMPARE(bed.page->deck()->count(), 1);
        const QVariantMap card = bed.page->deck()->cards().front().toMap();
        QTRY_COMPARE(bed.page->deck()->cards().front().toMap()["title"].toString(), QStringLiteral("Unknown ticket"));
        QCOMPARE(textOf(bed.harness, "scan_card_read"), QStringLiteral("Read: FOREIGN-0123456789-A…GHIJ-KLMNOP"));
        QQuickItem *front = bed.harness.waitFor("scan-feedback-foreground-" + card["id"].toString());
        QVERIFY(front);
        const QColor fill = front->property("fillColor").value<QColor>();
        QCOMPARE(fill, dark ? bed.harness.theme().errorContainer() : QColor("#F2E7E6"));
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot(QStringLiteral("scanner-unknown-ticket-") + (dark ? "dark" : "light"));
    }

    // Every card of a code the list does not know says what was read: one
    // typed by hand with a space in it (which the engine reads without), and
    // one stored before the page opened, as after a restart (the store keeps
    // the code as the engine read it).
    void everyUnknownReadSaysWhatWasRead_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("read");
        QTest::newRow("manual entry") << "manual" << "Read: FOREIGN 0099";
        QTest::newRow("stored before the page opened") << "stored" << "Read: FOREIGN0099";
    }
    void everyUnknownReadSaysWhatWasRead()
    {
        QFETCH(QString, how);
        QFETCH(QString, read);
        const QString code = QStringLiteral("FOREIGN 0099");
        std::function<void(ScanStation &)> earlier;
        if (how == "stored")
            earlier = [&](ScanStation &station) {
                const auto card = await(station.makeController()->submit(code.toStdString(), ScanSource::manualInput, {}, {}));
                QVERIFY(card && card->status() == ScanStatus::unknownTicket);
            };
        ViewBed bed({}, earlier);
        QVERIFY(bed.harness.waitFor("scanner_page"));
        if (how == "manual") {
            QVERIFY(bed.harness.type("manual_input_field", code));
            QVERIFY(bed.harness.click("manual_input_submit"));
        }
        QTRY_COMPARE(bed.page->deck()->count(), 1);
        QTRY_COMPARE(bed.page->deck()->cards().front().toMap()["title"].toString(), QStringLiteral("Unknown ticket"));
        QTRY_COMPARE(textOf(bed.harness, "scan_card_read"), read);
    }

    // The station-level messages above the decks, in the page's real QML: a
    // clock 1 h 2 min ahead of the backend's, at an event whose admissions
    // carry the station's time, as the page opens (before any read); then a
    // read the disk could not store adds the disk's, and the next stored
    // read takes it away again.
    void stationLevelMessages_data() { addThemeRows(); }
    void stationLevelMessages()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ViewBed bed(appearancePreferences(dark), {}, {.manifest = listUnderContract(1), .backendAhead = -3720s});
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QVERIFY(bed.harness.waitFor("scanner_clock_alert"));
        QCOMPARE(textOf(bed.harness, "scanner_clock_alert"),
                 QStringLiteral("This station’s clock is 1 h 2 min ahead of the backend’s. The backend will refuse the "
                                "check-ins made now. Set this device’s clock to the right time."));
        QVERIFY(!bed.harness.find("scanner_storage_alert"));
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot("scanner-clock-alert-" + theme);

        FailingDisk disk(await(bed.station.database()._scopeDatabase()), StorageFault::full);
        disk.fail();
        QTRY_VERIFY(bed.field()->hasActiveFocus());
        bed.typeCode("TICKET-1");
        QVERIFY(bed.harness.waitFor("scanner_storage_alert"));
        QCOMPARE(textOf(bed.harness, "scanner_storage_alert"),
                 QStringLiteral("This station’s storage is full. Free some disk space, then try again."));
        QVERIFY(bed.harness.find("scanner_clock_alert"));
        QTRY_COMPARE(bed.page->deck()->count(), 1);
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot("scanner-station-alerts-" + theme);

        disk.heal();
        bed.typeCode("TICKET-2");
        QTRY_VERIFY(!bed.harness.find("scanner_storage_alert"));
        QVERIFY(bed.harness.find("scanner_clock_alert"));
    }

    // A code the list gives two tickets, the first checked in already at
    // another door: the read is refused as that ticket's, and the repeated
    // read is told as a repeat of it.
    void aCodeListedTwiceIsRefusedAsTheCheckedInTicket_data() { addThemeRows(); }
    void aCodeListedTwiceIsRefusedAsTheCheckedInTicket()
    {
        QFETCH(bool, dark);
        auto fields = scanStationManifest(20);
        auto used = bedTicket(3).fields();
        used.initialCheckInTime = Clock::system().now().addSeconds(-900);
        fields.tickets[2] = TicketSnapshot(used);
        auto again = bedTicket(3).fields();
        again.guestTicketUuid = "guest-3-again";
        again.issuedTicketUuid = "issued-3-again";
        again.ticketHolderName = "Holder 3, listed again";
        fields.tickets.push_back(TicketSnapshot(again));
        ViewBed bed(appearancePreferences(dark), {}, {.manifest = OfflineManifest(std::move(fields))});
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QTRY_VERIFY(bed.field()->hasActiveFocus());
        for (int read = 1; read <= 2; ++read) {
            bed.typeCode("TICKET-3");
            QTRY_COMPARE(bed.page->deck()->count(), 1);
            // The read has ended (its tone played), not only shown its verdict.
            QTRY_VERIFY(bed.player->played.size() == size_t(read));
            const auto card = bed.page->deck()->results().front();
            QCOMPARE(card.status(), read == 1 ? ScanStatus::alreadyCheckedIn : ScanStatus::duplicateOfflineScan);
            QCOMPARE(card.repeatCount(), read - 1);
            QCOMPARE(card.guestTicketUuid(), std::optional<std::string>("guest-3"));
        }
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot(QStringLiteral("scanner-code-listed-twice-") + (dark ? "dark" : "light"));
    }

    // Reads made before and after the clock was set back an hour: the page
    // opened afterwards shows them newest first, as the deck did live.
    void aReopenedDeckShowsTheNewestReadsFirst_data() { addThemeRows(); }
    void aReopenedDeckShowsTheNewestReadsFirst()
    {
        QFETCH(bool, dark);
        QStringList live;
        ViewBed bed(appearancePreferences(dark), [&live](ScanStation &station) {
            auto earlier = station.makeController();
            for (int n = 1; n <= 5; ++n) {
                if (n == 4)
                    station.fakeClock().setWallTime(station.fakeClock().now().addSeconds(-3600));
                const auto card = await(earlier->submit("TICKET-" + std::to_string(n), ScanSource::externalInput,
                                                        {}, {}));
                QVERIFY(card && card->status() == ScanStatus::accepted);
                station.fakeClock().advance(1s);
            }
            for (const auto &card : earlier->visibleResults())
                live << QString::fromStdString(card.clientScanId());
        });
        QCOMPARE(live.size(), 5);
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QTRY_COMPARE(bed.page->deck()->count(), 5);
        QStringList shown;
        for (const auto &card : bed.page->deck()->cards())
            shown << card.toMap()["clientScanId"].toString();
        QCOMPARE(shown, live);
        QCOMPARE(bed.page->deck()->cards().front().toMap()["holder"].toString(), QStringLiteral("Holder 5"));
        QVERIFY(bed.harness.waitFor("scan-feedback-foreground-" + bed.page->deck()->cards().front().toMap()["id"].toString()));
        QVERIFY(bed.harness.settle());
        bed.harness.screenshot(QStringLiteral("scanner-reopened-after-clock-change-") + (dark ? "dark" : "light"));
    }

    // When the store refuses, dismissing the front card or clearing the deck
    // says so in a snack bar and is reported; the cards stay, and once the
    // store writes again the same control works.
    void aRefusedDismissalSaysSo_data()
    {
        QTest::addColumn<QString>("control"); // a control's key, or a key press on the deck
        QTest::addColumn<QString>("operation");
        QTest::newRow("dismiss control") << "scan-feedback-dismiss-foreground" << "dismiss-scan-feedback";
        QTest::newRow("Delete") << "Delete" << "dismiss-scan-feedback";
        QTest::newRow("clear all control") << "scan-feedback-clear-all" << "clear-scan-feedback";
        QTest::newRow("Shift+Delete") << "Shift+Delete" << "clear-scan-feedback";
    }
    void aRefusedDismissalSaysSo()
    {
        QFETCH(QString, control);
        QFETCH(QString, operation);
        ViewBed bed;
        QVERIFY(bed.harness.waitFor("scanner_page"));
        QTRY_VERIFY(bed.field()->hasActiveFocus());
        bed.typeCode("TICKET-1");
        bed.typeCode("TICKET-2");
        QTRY_COMPARE(bed.page->deck()->count(), 2);
        QTRY_COMPARE(bed.player->played, (std::vector<std::string>{"accepted", "accepted"}));
        const auto press = [&] {
            if (!control.contains("Delete"))
                return bed.harness.click(control);
            const QString front =
                "scan-feedback-foreground-" + bed.page->deck()->cards().front().toMap()["id"].toString();
            if (!bed.harness.click(front) || !QTest::qWaitFor([&] {
                    return bed.harness.find("scan-feedback-deck")->hasActiveFocus();
                }))
                return false;
            bed.harness.key(Qt::Key_Delete, control.startsWith("Shift") ? Qt::ShiftModifier : Qt::NoModifier);
            return true;
        };
        const auto reportsOf = [&] { return int(std::ranges::count(bed.reported, operation.toStdString())); };

        const auto store = await(bed.station.database()._scopeDatabase());
        await(store->query("PRAGMA query_only = 1"));
        QVERIFY(press());
        QVERIFY(bed.harness.waitFor("snack_bar_text"));
        QCOMPARE(textOf(bed.harness, "snack_bar_text"), QStringLiteral("Could not clear scan feedback. Please try again."));
        QCOMPARE(reportsOf(), 1);
        QTRY_VERIFY(!bed.page->deck()->busy());
        QCOMPARE(bed.page->deck()->count(), 2);
        if (control == "scan-feedback-dismiss-foreground") {
            QVERIFY(bed.harness.settle());
            bed.harness.screenshot("scanner-dismiss-refused");
        }

        await(store->query("PRAGMA query_only = 0"));
        bed.harness.ui().snackBars().clear();
        QVERIFY(bed.harness.settle());
        QVERIFY(press());
        QTRY_COMPARE(bed.page->deck()->count(), operation == "dismiss-scan-feedback" ? 1 : 0);
        QCOMPARE(reportsOf(), 1);
        QVERIFY(!bed.harness.ui().snackBars().isShowing());
    }

    // Each status as its card shows it: the title in extra-bold, the group's
    // colours (border and icon, fill, text) in either theme and the icon (a
    // tick to let in, a clock to wait, a cross to stop), why a card waits; a
    // repeated read's badge and the time line.
    void resultCardOfEachStatus_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("statusValue");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("icon"); // empty: the progress ring
        QTest::addColumn<int>("repeats");
        QTest::addColumn<bool>("checkedIn");
        struct Row {
            ScanStatus status;
            const char *title, *group, *icon;
            int repeats;
            bool checkedIn;
        };
        const Row rows[] = {
            {ScanStatus::loading, "Checking", "neutral", "", 0, false},
            {ScanStatus::accepted, "Accepted", "success", "check_circle", 2, true},
            {ScanStatus::provisional, "Provisionally admitted", "warning", "schedule", 0, true},
            {ScanStatus::alreadyCheckedIn, "Already checked in", "error", "cancel", 1, true},
            {ScanStatus::duplicateOfflineScan, "Already checked in", "error", "cancel", 0, false},
            {ScanStatus::wrongEvent, "Wrong event", "error", "cancel", 0, false},
            {ScanStatus::invalidTicket, "Invalid ticket", "error", "cancel", 0, false},
            {ScanStatus::unknownTicket, "Unknown ticket", "error", "cancel", 1, false},
            {ScanStatus::unsupportedVersion, "Update app to scan", "error", "cancel", 0, false},
            {ScanStatus::syncPending, "Sync pending", "warning", "schedule", 0, false},
            {ScanStatus::syncConflict, "Sync conflict", "error", "cancel", 0, true},
            {ScanStatus::processingFailed, "Check not completed", "error", "cancel", 0, false},
        };
        for (const bool dark : {false, true}) {
            for (const Row &row : rows)
                QTest::addRow("%s, %s", std::string(writtenForm(row.status)).c_str(), dark ? "dark" : "light")
                    << dark << int(row.status) << row.title << row.group << row.icon << row.repeats << row.checkedIn;
        }
    }
    void resultCardOfEachStatus()
    {
        QFETCH(bool, dark);
        QFETCH(int, statusValue);
        const auto status = ScanStatus(statusValue);
        QFETCH(QString, title);
        QFETCH(QString, group);
        QFETCH(QString, icon);
        QFETCH(int, repeats);
        QFETCH(bool, checkedIn);
        ViewHarness harness(appearancePreferences(dark));
        const ThemeService &theme = harness.theme();
        const QColor white("#FFFFFF");
        struct Colours {
            QColor accent, fill, text;
        };
        Colours expected{QColor("#858585"), theme.surface(), theme.onSurface()};
        if (group == "success")
            expected = {QColor("#76D07B"), QColor("#76D07B"), dark ? white : QColor("#1B372A")};
        else if (group == "warning")
            expected = {QColor("#FCAF01"), QColor("#FCAF01"), dark ? white : QColor("#333333")};
        else if (group == "error" && !dark)
            expected = {QColor("#8C271E"), QColor("#F2E7E6"), QColor("#8C271E")};
        else if (group == "error")
            // The light error colours would glare on a dark page.
            expected = {theme.error(), theme.errorContainer(), theme.onErrorContainer()};
        const auto &[accent, fill, text] = expected;

        const auto card = showCard(harness, ScanResultCardModel({
            .id = "card-1",
            .clientScanId = "card-1",
            .status = status,
            .checkInTime = checkedIn ? std::optional(Timestamp::local(2026, 3, 14, 9, 12, 0)) : std::nullopt,
            .latestSeenAt = Timestamp::local(2026, 3, 14, 9, 40, 5),
            .repeatCount = repeats,
            .message = "Saved locally. Checking for a newer host.",
        }));
        QVERIFY(card);
        QVERIFY(harness.settle());
        if (group == "warning")
            QCOMPARE(textOf(harness, "scan_card_reason"), QStringLiteral("Saved locally. Checking for a newer host."));
        else
            QVERIFY(!harness.find("scan_card_reason"));
        QQuickItem *titleLabel = harness.find("scan_card_title");
        QVERIFY(titleLabel);
        QCOMPARE(titleLabel->property("text").toString(), title);
        QCOMPARE(titleLabel->property("font").value<QFont>().weight(), QFont::ExtraBold);
        QCOMPARE(titleLabel->property("color").value<QColor>(), text);
        QCOMPARE(card->property("accentColor").value<QColor>(), accent);
        QCOMPARE(card->property("fillColor").value<QColor>(), fill);
        QCOMPARE(card->property("textColor").value<QColor>(), text);
        if (icon.isEmpty()) {
            QVERIFY(harness.find("scan_card_progress") && !harness.find("scan_card_icon"));
        } else {
            QVERIFY(!harness.find("scan_card_progress"));
            QCOMPARE(textOf(harness, "scan_card_icon"), icon);
            QCOMPARE(harness.find("scan_card_icon")->property("color").value<QColor>(), accent);
        }
        if (repeats > 0)
            QCOMPARE(textOf(harness, "scan_card_badge"), QStringLiteral("x%1").arg(repeats + 1));
        else
            QVERIFY(!harness.find("scan_card_badge"));
        QCOMPARE(textOf(harness, "scan_card_time"),
                 checkedIn ? QStringLiteral("Checked 09:12:00 - latest 09:40:05") : QStringLiteral("Latest 09:40:05"));
        if (repeats > 0 || group == "warning")
            harness.screenshot(QStringLiteral("scan-card-%1-%2")
                                   .arg(QString::fromStdString(std::string(writtenForm(status))), dark ? "dark" : "light"));
    }
};

QTEST_MAIN(TestScannerPageView)
#include "tst_scanner_page_view.moc"
