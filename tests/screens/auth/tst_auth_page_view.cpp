// The sign-in page and its passcode sheet with their real QML, driven by
// control keys against the local backend: a WhatsApp sign-in through the
// country menu, the sheet's field error and close button, the controls a
// running request disables, the page in both themes, and a start that failed
// on the disk tried again from the page.

#include "screens/auth/auth_page_model.h"
#include "screens/auth/token_verification_sheet_model.h"

#include "controller/app_controller.h"
#include "data/local_database.h"
#include "support/screen_bed.h"
#include "support/view_harness.h"
#include "screens/app_root.h"
#include "ui/qml_module.h"
#include "ui/theme_service.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::ScreenBed;
using kr::test::ViewHarness;

namespace {

// Shared by the failure set up on the backend and the look-up of received requests, so both mean
// the same endpoint.
constexpr char kRequestPath[] = "/v1/scanner/auth/request-token";

// A missing item reads as an empty string, so a comparison with real text fails normally and does
// not dereference null. The reverse needs care: an expected empty text also matches an item that
// is absent, so wait for the item first.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

} // namespace

// Each test declares its ScreenBed before its ViewHarness. Locals are destroyed in reverse order,
// so the harness, whose navigator holds the page model, goes first, while the controller and clock
// it was given still exist. Keep that order in new tests.
class TestAuthPageView : public QObject {
    Q_OBJECT

    // The page as the root opens it, over a started station.
    AuthPageModel *openPage(ViewHarness &harness, ScreenBed &bed)
    {
        // The station is started before the model is built, so the page meets a controller that
        // has finished or at least begun its start.
        bed.station.start();
        auto model = std::make_unique<AuthPageModel>(bed.screens(harness.ui().services()));
        // The raw pointer is taken before the model is moved into the route; afterwards the
        // unique_ptr is empty. The navigator's home owns the model, so the pointer is good only
        // while this page stays home.
        AuthPageModel *page = model.get();
        harness.navigator().setHome(RouteRequest::page(QString::fromLatin1(KorimbetRarudaApp::signInRouteName),
                                                       qmlFile(QStringLiteral("screens/auth/AuthPage.qml")),
                                                       std::move(model)));
        // Null means the request button did not appear. Callers check the result with QVERIFY
        // before using it, because a QVERIFY in a helper that returns a value could not stop the
        // test.
        return harness.waitFor("request_token_button") ? page : nullptr;
    }

private Q_SLOTS:
    // Qt takes the graphics API only before the first window exists, so it is set here, ahead of
    // the tests that build a harness. Software rendering needs no GPU, which lets the screenshots
    // be taken on a machine without one.
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    // Goes from choosing the mode to an authenticated controller. The steps build on each other:
    // the country picked here decides the prefix, the request creates the passcode, and the
    // passcode is read back from the backend to finish.
    void whatsappSignInThroughTheControls()
    {
        ScreenBed bed;
        ViewHarness harness({}, bed.clock);
        AuthPageModel *page = openPage(harness, bed);
        QVERIFY(page);

        QVERIFY(harness.click("whatsapp_mode_option"));
        QVERIFY(harness.waitFor("whatsapp_field"));
        // Canada's entry, then Nigeria's again from the menu.
        QVERIFY(harness.click("country_picker"));
        QVERIFY(harness.waitFor(QStringLiteral("country_option_%1").arg(test::countryIndex("CA"))));
        // The label is the flag, two spaces, the name and the dialling code. The two escapes are
        // the regional indicator letters C and A, which together are drawn as Canada's flag.
        QCOMPARE(textOf(harness.find(QStringLiteral("country_option_%1").arg(test::countryIndex("CA")))),
                 QStringLiteral("\U0001F1E8\U0001F1E6  Canada (+1)"));
        QVERIFY(harness.click(QStringLiteral("country_option_%1").arg(test::countryIndex("CA"))));
        // The menu may take a few turns of the event loop to leave the scene. Waiting for it keeps
        // the next click on the picker from meeting a menu that is still closing.
        QTRY_VERIFY(!harness.find("country_menu"));
        QCOMPARE(page->country().isoCode, std::string_view("CA"));
        QVERIFY(harness.click("country_picker"));
        QVERIFY(harness.waitFor("country_option_0"));
        QVERIFY(harness.click("country_option_0"));
        QTRY_VERIFY(!harness.find("country_menu"));

        // The number as an operator types it, with its own "+".
        QVERIFY(harness.type("whatsapp_field", QStringLiteral("+234 803 123 4567")));
        // The model keeps the text as typed, with its plus sign and spaces. Only the request below
        // carries the plain digits: "+234 803 123 4567" is sent as 2348031234567, with the country
        // code once and not a second time from the picker.
        QCOMPARE(page->whatsappText(), QStringLiteral("+234 803 123 4567"));
        QVERIFY(harness.click("request_token_button"));
        // On failure the test prints the page's own error, which tells a number refused by the
        // page from a sheet that did not open.
        QVERIFY2(harness.waitFor("token_sheet"), qPrintable(page->localError()));
        QCOMPARE(bed.backend.receivedAt("POST", kRequestPath).back().json().at("whatsapp_phone"),
                 Json("2348031234567"));
        QCOMPARE(textOf(harness.find("token_sheet_intro")), QStringLiteral("We sent an OTP to +2348031234567."));
        QCOMPARE(textOf(harness.find("otp_sent_identifier")), QStringLiteral("+2348031234567"));
        // The page behind the open sheet already offers "Enter OTP", but disabled, so a second
        // sheet cannot be asked for from there.
        QVERIFY(!harness.find("enter_token_button")->isEnabled());

        // Verifying with nothing typed: the field says why, and typing clears it.
        QVERIFY(harness.click("verify_token_button"));
        QTRY_COMPARE(textOf(harness.find("token_field_error")), QStringLiteral("Enter the OTP sent to you."));
        QVERIFY(harness.type("token_field", QStringLiteral("1")));
        // Checked without waiting: the error has to be gone as soon as the typing is done.
        QVERIFY(!harness.find("token_field_error"));
        // Empties the field directly. Otherwise the passcode typed next would be added after the
        // "1" and be wrong.
        harness.find("token_field")->setProperty("text", QString());

        // The backend has a passcode for this number only once the request has been handled, and
        // the sheet awaited above shows that it has. The optional is dereferenced on that ground.
        const std::string code = *bed.backend.passcodeFor(test::kOperatorPhone);
        QVERIFY(harness.type("token_field", QString::fromStdString(code)));
        // Return inside the passcode field submits it, so this path does not touch the verify
        // button.
        harness.key(Qt::Key_Return);
        QTRY_VERIFY(bed.controller().isAuthenticated());
        QCOMPARE(bed.controller().authSession()->displayName(), std::string("Ada Obi"));
        QTRY_VERIFY(!harness.find("token_sheet"));
    }

    // The keyboard alone: Enter in the field hands the focus to the request
    // button (ring shown), whose Enter or Space sends the request; in the
    // sheet, Tab from the passcode reaches verify, pressed the same way.
    void keyboardOrderReachesEachButton_data()
    {
        // The first column picks the field and the identifier whose passcode is looked up; the
        // second is the key pressed on both the request and the verify button.
        QTest::addColumn<bool>("whatsapp");
        QTest::addColumn<Qt::Key>("press");
        QTest::newRow("e-mail, Enter") << false << Qt::Key_Return;
        QTest::newRow("e-mail, Space") << false << Qt::Key_Space;
        QTest::newRow("WhatsApp, Enter") << true << Qt::Key_Return;
        QTest::newRow("WhatsApp, Space") << true << Qt::Key_Space;
    }
    void keyboardOrderReachesEachButton()
    {
        QFETCH(bool, whatsapp);
        QFETCH(Qt::Key, press);
        ScreenBed bed;
        ViewHarness harness({}, bed.clock);
        AuthPageModel *page = openPage(harness, bed);
        QVERIFY(page);
        if (whatsapp) {
            QVERIFY(harness.click("whatsapp_mode_option"));
            QVERIFY(harness.settle());
        }
        // The WhatsApp rows type the number without a country code, leaving the prefix to the
        // selected country. The passcode is later looked up under the operator's phone, so a wrong
        // prefix would leave nothing to find.
        QVERIFY(harness.type(whatsapp ? "whatsapp_field" : "email_field",
                             whatsapp ? QStringLiteral("8031234567") : QString::fromLatin1(test::kOperatorEmail)));
        // This first Return is the same in the four rows and may only move the focus. The check
        // for an empty request list below has to come before the next key press, which does send.
        harness.key(Qt::Key_Return);
        QTRY_VERIFY(harness.find("request_token_button")->hasActiveFocus());
        QVERIFY(harness.find("request_token_button_focus_ring"));
        QVERIFY(bed.backend.receivedAt("POST", kRequestPath).empty());
        harness.key(press);
        QVERIFY2(harness.waitFor("token_sheet"), qPrintable(page->localError()));
        // Exactly one request: the Return in the field and the key on the button together must not
        // ask for two passcodes.
        QCOMPARE(bed.backend.receivedAt("POST", kRequestPath).size(), size_t(1));

        const std::string code = *bed.backend.passcodeFor(whatsapp ? test::kOperatorPhone : test::kOperatorEmail);
        QVERIFY(harness.type("token_field", QString::fromStdString(code)));
        harness.key(Qt::Key_Tab);
        QTRY_VERIFY(harness.find("verify_token_button")->hasActiveFocus());
        QVERIFY(harness.find("verify_token_button_focus_ring"));
        harness.key(press);
        QTRY_VERIFY(bed.controller().isAuthenticated());
    }

    void closingTheSheetKeepsThePasscodeSent()
    {
        ScreenBed bed;
        ViewHarness harness({}, bed.clock);
        AuthPageModel *page = openPage(harness, bed);
        QVERIFY(page);
        QVERIFY(harness.type("email_field", QString::fromLatin1(test::kOperatorEmail)));
        QVERIFY(harness.click("request_token_button"));
        QVERIFY(harness.waitFor("token_sheet"));
        // An unfinished passcode is left behind on purpose, so that the reopened sheet can be
        // shown to start empty.
        QVERIFY(harness.type("token_field", QStringLiteral("12")));
        QVERIFY(harness.click("close_token_sheet_button"));
        QTRY_VERIFY(!page->sheetOpen());
        // The model reports the sheet closed before the view need have removed it. Settling first
        // makes the following look-ups see the finished page.
        QVERIFY(harness.settle());
        QVERIFY(!harness.find("token_sheet"));
        QVERIFY(harness.find("otp_sent_panel") && !harness.find("request_token_button"));
        QVERIFY(!bed.controller().isAuthenticated());

        // "Enter OTP" opens a fresh sheet.
        QVERIFY(harness.click("enter_token_button"));
        QVERIFY(harness.waitFor("token_sheet"));
        // The "12" typed earlier must be gone. The sheet was awaited just before, so the empty
        // text is not merely that of a page without a sheet.
        QCOMPARE(textOf(harness.find("token_field")), QString());
        harness.key(Qt::Key_Escape);
        QTRY_VERIFY(!page->sheetOpen());

        // Typing in the field goes back to "Request OTP".
        QVERIFY(harness.type("email_field", QStringLiteral("x")));
        QVERIFY(harness.waitFor("request_token_button"));
        QVERIFY(!harness.find("otp_sent_panel"));
    }

    // While a request runs, the inputs and the switch are disabled.
    void aRunningRequestDisablesTheInputs()
    {
        ScreenBed bed;
        ViewHarness harness({}, bed.clock);
        AuthPageModel *page = openPage(harness, bed);
        QVERIFY(page);
        // Only a delay is given and no error status, so the request is held for two seconds of the
        // bed's clock and then succeeds. It must be set before the click that sends the request.
        bed.backend.failNext({.method = "POST", .path = kRequestPath, .delay = 2s});
        QVERIFY(harness.type("email_field", QString::fromLatin1(test::kOperatorEmail)));
        QVERIFY(harness.click("request_token_button"));
        // Waits until the backend really holds the request. Advancing the clock earlier could pass
        // the two seconds before there was a reply to release.
        QTRY_VERIFY(bed.backend.heldRequestCount() == 1);
        QVERIFY(page->requesting());
        for (const char *key : {"email_field", "request_token_button", "email_mode_option", "whatsapp_mode_option"})
            QVERIFY2(!harness.find(QString::fromLatin1(key))->isEnabled(), key);
        // The held reply is released by moving the fake clock, so the test does not spend two real
        // seconds.
        bed.clock.advance(2s);
        QVERIFY(harness.waitFor("token_sheet"));
        QVERIFY(!page->requesting());
    }

    void looksRightInBothThemes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void looksRightInBothThemes()
    {
        QFETCH(bool, dark);
        ScreenBed bed;
        UiPreferences preferences;
        preferences.appearance = dark ? UiPreferences::Appearance::dark : UiPreferences::Appearance::light;
        ViewHarness harness(preferences, bed.clock, {900, 760});
        AuthPageModel *page = openPage(harness, bed);
        QVERIFY(page);
        // Guards the screenshots: without it, a preference that was not applied would yield two
        // sets of pictures in the same theme.
        QCOMPARE(harness.theme().isDark(), dark);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        QVERIFY(harness.find("auth_logo") && harness.find("auth_brand_surface"));
        QVERIFY(harness.click("whatsapp_mode_option"));
        QVERIFY(harness.settle());
        // The national form with a leading zero. The page has to accept it as well, since the
        // sheet opens from it further down.
        QVERIFY(harness.type("whatsapp_field", QStringLiteral("0803 123 4567")));
        QVERIFY(!harness.screenshot(QStringLiteral("sign_in_whatsapp_") + theme).isEmpty());
        QVERIFY(harness.click("country_picker"));
        QVERIFY(harness.waitFor("country_option_0"));
        QVERIFY(!harness.screenshot(QStringLiteral("sign_in_countries_") + theme).isEmpty());
        // Escape closes the menu without a choice, so the country stays as it was for the request
        // that follows.
        harness.key(Qt::Key_Escape);
        QTRY_VERIFY(!harness.find("country_menu"));

        QVERIFY(harness.click("request_token_button"));
        QVERIFY(harness.waitFor("token_sheet"));
        // A passcode the operator was not sent. Only the presence of an error is checked here, not
        // its wording, since the aim is a picture of the sheet showing one.
        QVERIFY(harness.type("token_field", QStringLiteral("000000")));
        QVERIFY(harness.click("verify_token_button"));
        QTRY_VERIFY(!textOf(harness.find("token_field_error")).isEmpty());
        QVERIFY(harness.settle());
        QVERIFY(!harness.screenshot(QStringLiteral("sign_in_sheet_") + theme).isEmpty());
    }

    // A start that failed on the disk (here the main file cannot be opened)
    // keeps the sign-in: the page says what the disk did and offers "Try
    // again". A retry while the disk still fails says so again; one after
    // the disk is back starts signed in, on the events page.
    void aFailedStartIsTriedAgain_data() { test::addThemeRows(); }
    void aFailedStartIsTriedAgain()
    {
        QFETCH(bool, dark);
        ScreenBed bed;
        // This first run leaves a stored sign-in in the main database file. The last part of the
        // test relies on it: the operator comes back without asking for a new passcode.
        bed.station.start();
        bed.station.signIn(test::kOperatorEmail);
        bed.station.shutdown();
        const QString mainFile = bed.station.dir.filePath(QString::fromLatin1(LocalDatabase::kMainFileName));
        // The file is moved aside and not deleted, because the same data must return for the
        // second retry.
        QVERIFY(QFile::rename(mainFile, mainFile + ".kept"));
        // A directory where the file should be: SQLite cannot open it.
        QVERIFY(QDir().mkpath(mainFile + "/held"));
        bed.station.start();
        // A start that failed on the disk still counts as initialized. That is what lets the root
        // show the sign-in page with its retry button.
        QVERIFY(bed.controller().isInitialized() && !bed.controller().isAuthenticated());

        ViewHarness harness(test::appearancePreferences(dark), bed.clock, {900, 760});
        // The root is built in place of openPage, since the test is about which home page it
        // chooses and when it changes it.
        KorimbetRarudaApp root(bed.screens(harness.ui().services()));
        const QString failure =
            "This station’s storage is read-only. Check the disk and its permissions, then try again.";
        QVERIFY(harness.waitFor("retry_start_button"));
        QCOMPARE(textOf(harness.find("auth_controller_error")), failure);
        QCOMPARE(textOf(harness.find("retry_start_button")), QStringLiteral("Try again"));
        QVERIFY(harness.settle());
        harness.screenshot(QStringLiteral("sign_in_start_failed_") + (dark ? "dark" : "light"));

        // Remembered so that the failed retry can be shown to keep the same page model as home and
        // not build a new one. It must not be used after the successful retry, which replaces the
        // home page.
        auto *page = qobject_cast<AuthPageModel *>(harness.navigator().home()->model());
        QVERIFY(harness.click("retry_start_button"));
        QTRY_VERIFY(!page->retryingStart());
        QCOMPARE(root.home(), KorimbetRarudaApp::Home::signIn);
        QVERIFY(harness.navigator().home()->model() == page);
        QVERIFY(harness.waitFor("retry_start_button"));
        QCOMPARE(textOf(harness.find("auth_controller_error")), failure);

        // The directory has to go first: QFile::rename does not overwrite something that already
        // has the target name. The removal is recursive because the directory contains "held".
        QVERIFY(QDir(mainFile).removeRecursively());
        QVERIFY(QFile::rename(mainFile + ".kept", mainFile));
        QVERIFY(harness.click("retry_start_button"));
        QVERIFY(harness.waitFor("events_page"));
        QVERIFY(bed.controller().isAuthenticated());
        QCOMPARE(root.home(), KorimbetRarudaApp::Home::events);
        // The name comes from the sign-in stored before the failure, which shows that the retry
        // read the old data and did not begin with an empty database.
        QCOMPARE(bed.controller().authSession()->displayName(), std::string("Ada Obi"));
        QVERIFY(!bed.controller().errorMessage());
    }

    // A sign-in that ended while the station was off and offline: started
    // again, the page says why the operator must sign in again.
    void aSignInThatEndedOfflineSaysWhy_data() { test::addThemeRows(); }
    void aSignInThatEndedOfflineSaysWhy()
    {
        QFETCH(bool, dark);
        ScreenBed bed;
        bed.station.start();
        bed.station.signIn(test::kOperatorEmail);
        bed.station.shutdown();
        // The clock moves one hour past the token's lifetime while the station is shut down, so
        // the expiry is met by the next start and not by a running controller.
        bed.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(test::LocalBackend::tokenLifetime) + 1h);
        // Must come before the start. No method or path is named, and the count is far above what
        // one start should need, so repeated attempts find the backend out of reach as well.
        bed.backend.failNext({.dropConnection = true, .count = 1000});
        bed.station.start();
        QVERIFY(bed.controller().isInitialized() && !bed.controller().isAuthenticated());

        ViewHarness harness(test::appearancePreferences(dark), bed.clock, {900, 760});
        KorimbetRarudaApp root(bed.screens(harness.ui().services()));
        QVERIFY(harness.waitFor("auth_controller_error"));
        QCOMPARE(textOf(harness.find("auth_controller_error")),
                 QStringLiteral("Your scanner session expired. Sign in again to continue."));
        // The ordinary request button is there along with the message, so the operator can sign in
        // again from this page.
        QVERIFY(harness.find("request_token_button"));
        QVERIFY(harness.settle());
        QVERIFY(!harness.screenshot(QStringLiteral("sign_in_expired_offline_") + (dark ? "dark" : "light")).isEmpty());
    }
};

// Supplies main() with a Qt application. The moc output is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(TestAuthPageView)
#include "tst_auth_page_view.moc"
