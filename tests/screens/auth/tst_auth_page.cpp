// The sign-in page and its passcode sheet as models, on virtual time and
// against the local backend: the e-mail and WhatsApp flows, the reading of a
// typed number, validation, failures shown once, resends, the sheet's
// guards, going back on a sent passcode and the demo mode.

#include "screens/auth/auth_page_model.h"
#include "screens/auth/token_verification_sheet_model.h"

#include "controller/app_controller.h"
#include "core/guest_capture.h"
#include "support/await.h"
#include "support/screen_bed.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::spinFor;

namespace {

// Lower case, as the backend keeps it. Some tests type other capitals on purpose and still look up
// the passcode under this form.
constexpr const char *kEmail = test::kOperatorEmail;
// The operator's number as the backend keeps it.
constexpr const char *kPhone = test::kOperatorPhone;
// Used for the first request and for a resend alike, so a failure queued here hits whichever of
// the two comes next.
constexpr char kRequestPath[] = "/v1/scanner/auth/request-token";
constexpr char kVerifyPath[] = "/v1/scanner/auth/verify-token";

} // namespace

// Drives the sign-in page and the passcode sheet as models, without views. openPage() builds a
// fresh bed of backend, navigator and station and puts the page on it. A request for a passcode
// goes from the page through the controller to the backend, and its success opens the sheet on the
// navigator, where the passcode is verified or sent again. The calls ending in "Now" are awaited
// to their end; the plain ones return at once, for checks while something is still running.
class TestAuthPage : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScreenBed> _bed;
    // This pointer and the two below lead into _bed. They are set by openPage() and must not be
    // used before it or after cleanup().
    LocalBackend *_backend = nullptr;
    Navigator *_navigator = nullptr;
    ControllerStation *_station = nullptr;
    std::unique_ptr<AuthPageModel> _page;

    AppController &controller() const { return _station->controller(); }

    // The page over a started station; `backend` false: demo mode.
    void openPage(bool backend = true)
    {
        // In demo mode _backend is still set, but the station works without it.
        _bed = std::make_unique<test::ScreenBed>(backend);
        _backend = &_bed->backend;
        _navigator = &_bed->navigator;
        _station = &_bed->station;
        _station->start();
        _page = std::make_unique<AuthPageModel>(_bed->screens());
    }

    // The sheet on top of the navigator, or null.
    TokenVerificationSheetModel *sheet() const
    {
        // The route's name is compared before the cast, so another route on top counts as no
        // sheet. An empty navigator gives null as well, which lets the tests poll for opening and
        // closing.
        NavigatorRoute *top = _navigator->top();
        if (!top || top->name() != QLatin1String(AuthPageModel::kSheetRouteName))
            return nullptr;
        return qobject_cast<TokenVerificationSheetModel *>(top->model());
    }

    // Both keys are expected, the unused one as null. A body that left it out would not compare
    // equal.
    static Json byEmail(const char *email) { return Json{{"email", email}, {"whatsapp_phone", nullptr}}; }
    static Json byPhone(const char *phone) { return Json{{"email", nullptr}, {"whatsapp_phone", phone}}; }

    std::vector<Json> requestBodies() const
    {
        // Kept in the order of arrival, so back() is the latest request and the size tells how
        // many were sent.
        std::vector<Json> bodies;
        for (const auto &received : _backend->receivedAt("POST", kRequestPath))
            bodies.push_back(received.json());
        return bodies;
    }

    void requestFor(const QString &email)
    {
        // Returns when the request has ended. The sheet may open a little later, so callers still
        // wait for sheet().
        _page->setEmailText(email);
        await(_page->requestTokenNow());
    }

private Q_SLOTS:
    void cleanup()
    {
        // The page goes first, because it was built on the services of the bed. Tests that never
        // call openPage() leave both null, and resetting those does nothing.
        _page.reset();
        _bed.reset();
    }

    // One reading for the sign-in page and the guest capture sheet: a typed
    // "+" keeps the number's own country code.
    void typedNumbersAreReadOnce_data()
    {
        // A leading zero is dropped and the chosen country's code put in front: "0812 345-6789"
        // with NG becomes 234 and 8123456789. A leading "+" or "00" means that the code is already
        // there, so "+44 7700 900123" stays a 44 number under NG. Nothing but zeros or blanks
        // counts as no number and gives an empty text.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("sent");
        QTest::newRow("hint with trunk zero, spaces, dash") << "0812 345-6789" << "NG" << "2348123456789";
        QTest::newRow("national digits") << "8031234567" << "NG" << "2348031234567";
        QTest::newRow("own code with plus") << "+234 803 123 4567" << "NG" << "2348031234567";
        QTest::newRow("own code with 00") << "00234 803 123 4567" << "NG" << "2348031234567";
        QTest::newRow("another country's number") << "+44 7700 900123" << "NG" << "447700900123";
        QTest::newRow("United Kingdom") << "07700 900123" << "GB" << "447700900123";
        QTest::newRow("United States") << "(415) 555-0100" << "US" << "14155550100";
        QTest::newRow("Canada") << "415.555.0100" << "CA" << "14155550100";
        QTest::newRow("Germany, short") << "030 1234567" << "DE" << "49301234567";
        QTest::newRow("only zeros") << "000" << "NG" << "";
        QTest::newRow("blank") << "  " << "NG" << "";
    }
    void typedNumbersAreReadOnce()
    {
        QFETCH(QString, typed);
        QFETCH(QString, country);
        QFETCH(QString, sent);
        // Dereferenced without a check, so a new row needs a country code that find() knows.
        const CapturePhoneCountry &entry = *CapturePhoneCountry::find(country.toStdString());
        QCOMPARE(QString::fromStdString(AuthPageModel::signInPhone(typed, entry)), sent);
        // An empty number is compared for the sign-in page alone; the guest capture reading below
        // is for rows with a number.
        if (sent.isEmpty())
            return;
        const auto guest = GuestCaptureContact::validated("", "Chidi Okafor", typed.toStdString(), entry.isoCode);
        // The same digits on both sides; guest capture puts a "+" in front, while sign-in sends
        // them bare.
        QCOMPARE(QString::fromStdString(guest.whatsappPhone()), QLatin1Char('+') + sent);
    }

    void malformedNumbersAreRefused_data()
    {
        // The lengths are judged without blanks and trunk zero. "0803 123 4567 89" leaves 12
        // national digits where the accepted Nigerian rows have 10, and "0803 123" leaves 6.
        QTest::addColumn<QString>("typed");
        QTest::newRow("letters") << "0803 CALL ME";
        QTest::newRow("too short") << "0803 123";
        QTest::newRow("too long") << "0803 123 4567 89";
        QTest::newRow("international, too short") << "+1 234";
    }
    void malformedNumbersAreRefused()
    {
        QFETCH(QString, typed);
        // A malformed number throws, whereas a missing one gives an empty text. The page needs the
        // difference to choose between "Enter a valid WhatsApp number." and "Enter your WhatsApp
        // number."
        QVERIFY_THROWS_EXCEPTION(GuestCaptureValidationException,
                                 AuthPageModel::signInPhone(typed, CapturePhoneCountry::defaultCountry()));
    }

    void emailSignIn()
    {
        openPage();
        QVERIFY(!_page->whatsappMode());
        QCOMPARE(_page->country().isoCode, std::string_view("NG"));
        QVERIFY(_page->canJoinSession());

        // The blanks around the address are removed, but its capitals are kept, in the request
        // body as well as in the sheet's text.
        requestFor(QStringLiteral("  ADA@korimbet.test "));
        QVERIFY(_page->otpRequested() && !_page->requesting());
        QCOMPARE(_page->requestedIdentifier(), QStringLiteral("ADA@korimbet.test"));
        QCOMPARE(requestBodies(), std::vector<Json>{byEmail("ADA@korimbet.test")});

        // The sheet opens at once, once.
        QTRY_VERIFY(sheet());
        // While the sheet is open the page does not offer "Enter OTP" as well.
        QVERIFY(_page->sheetOpen() && !_page->canEnterOtp());
        _page->showTokenSheet();
        // This navigator has no home route, so the sheet alone makes a depth of 1. A second sheet
        // would make it 2.
        QCOMPARE(_navigator->depth(), 1);
        TokenVerificationSheetModel *s = sheet();
        QCOMPARE(s->intro(), QStringLiteral("We sent an OTP to ADA@korimbet.test."));
        QVERIFY(s->passcode().isEmpty());

        // A wrong passcode: the controller's text under the field, once.
        s->setPasscode(_backend->passcodeFor(kEmail) == "000000" ? QStringLiteral("111111") : QStringLiteral("000000"));
        await(s->verifyNow());
        QCOMPARE(s->fieldError(), QStringLiteral("That OTP is invalid or has expired. Request a new OTP and try again."));
        // The sheet has taken the message out of the controller. Left there, it would show up on
        // the page behind the sheet too.
        QVERIFY(!controller().errorMessage());
        QVERIFY(_page->controllerError().isEmpty());
        // The same sheet stays open and idle, so the operator can try again without a new request.
        QVERIFY(s->idle() && sheet() == s);
        // The first keystroke removes it.
        s->setPasscode(QStringLiteral("0"));
        QVERIFY(s->fieldError().isEmpty());

        // The wrong attempt has not used up the passcode. It is found under the lower-case address
        // although "ADA@" was requested, and the two blanks have to be trimmed before it is sent.
        s->setPasscode(QString::fromStdString(*_backend->passcodeFor(kEmail)) + QStringLiteral("  "));
        await(s->verifyNow());
        QTRY_VERIFY(controller().isAuthenticated());
        QCOMPARE(controller().authSession()->email(), std::string(kEmail));
        QVERIFY(!_page->sheetOpen());
        // The trimmed passcode went to the backend for the requested identifier.
        const auto verified = _backend->receivedAt("POST", kVerifyPath).back().json();
        QCOMPARE(verified.at("identifier"), Json("ADA@korimbet.test"));
    }

    void whatsappSignIn()
    {
        openPage();
        // Chooses which of the two fields requestTokenNow() reads; the e-mail text plays no part
        // from here on.
        _page->setIdentifierMode(true);
        _page->setWhatsappText(QStringLiteral("+234 803 123 4567"));
        await(_page->requestTokenNow());
        QCOMPARE(requestBodies(), std::vector<Json>{byPhone("2348031234567")});
        QCOMPARE(_page->requestedIdentifier(), QStringLiteral("2348031234567"));
        // The identifier is kept as bare digits for the backend, and the "+" is added just for
        // showing it.
        QCOMPARE(_page->requestedIdentifierLabel(), QStringLiteral("+2348031234567"));
        QTRY_VERIFY(sheet());
        TokenVerificationSheetModel *s = sheet();
        QCOMPARE(s->intro(), QStringLiteral("We sent an OTP to +2348031234567."));
        s->setPasscode(QString::fromStdString(*_backend->passcodeFor(kPhone)));
        await(s->verifyNow());
        QTRY_VERIFY(controller().isAuthenticated());
        QCOMPARE(controller().authSession()->displayName(), std::string("Ada Obi"));
    }

    void inputIsCheckedBeforeAnyRequest_data()
    {
        QTest::addColumn<bool>("whatsapp");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        // "0000" is treated like an empty field, since nothing is left once the zeros are dropped.
        // Letters among the digits make the number invalid instead of missing.
        QTest::newRow("blank e-mail") << false << "   " << "Enter your email address.";
        QTest::newRow("no number") << true << "" << "Enter your WhatsApp number.";
        QTest::newRow("only zeros") << true << "0000" << "Enter your WhatsApp number.";
        QTest::newRow("not a number") << true << "0803-CALL-ME" << "Enter a valid WhatsApp number.";
    }
    void inputIsCheckedBeforeAnyRequest()
    {
        QFETCH(bool, whatsapp);
        QFETCH(QString, typed);
        QFETCH(QString, error);
        openPage();
        _page->setIdentifierMode(whatsapp);
        if (whatsapp)
            _page->setWhatsappText(typed);
        else
            _page->setEmailText(typed);
        // Refused input ends the call normally, with the reason in localError(), so there is
        // nothing to catch here.
        await(_page->requestTokenNow());
        QCOMPARE(_page->localError(), error);
        QVERIFY(!_page->otpRequested() && !_page->requesting());
        QVERIFY(requestBodies().empty());
        // Typing again takes the error away.
        if (whatsapp)
            _page->setWhatsappText(typed + QLatin1Char('1'));
        else
            _page->setEmailText(typed + QLatin1Char('a'));
        QVERIFY(_page->localError().isEmpty());
    }

    void failedRequestsShowTheirTextOnce_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<QString>("error");
        // The texts follow the kind of failure: a status with a code from the backend, or no
        // answer at all. Status 0 marks the row that gets no answer.
        QTest::newRow("rate limited") << 429 << false
                                      << "Too many OTP requests. Wait 15 minutes before trying again.";
        QTest::newRow("not eligible") << 403 << false
                                      << "Ensure your email and WhatsApp number have been verified on Korimbet.";
        QTest::newRow("no connection") << 0 << true
                                       << "We could not reach the service. Check your internet connection and try again.";
    }
    void failedRequestsShowTheirTextOnce()
    {
        QFETCH(int, status);
        QFETCH(bool, dropped);
        QFETCH(QString, error);
        openPage();
        // For the dropped connection this body is built but not used, because status 0 leaves the
        // answer without one.
        const Json body = status == 429 ? Json{{"code", "otp_rate_limited"}} : Json{{"code", "account_ineligible"}};
        _backend->failNext({.method = "POST", .path = kRequestPath, .status = status,
                            .body = status ? std::optional<Json>(body) : std::nullopt, .dropConnection = dropped,
                            // A dropped reused connection is sent once more.
                            .count = dropped ? 2 : 1});
        requestFor(QString::fromLatin1(kEmail));
        QCOMPARE(_page->localError(), error);
        QVERIFY(!_page->otpRequested() && !_page->requesting() && !sheet());
        // Taken out of the controller: the page's line is the only place it shows.
        QVERIFY(!controller().errorMessage());
        QVERIFY(_page->controllerError().isEmpty());
        // The page does not lock itself after a failure, not even after the rate limit; the
        // operator may press again.
        QVERIFY(_page->canRequest());
    }

    void oneRequestAtATime()
    {
        openPage();
        // Held for three seconds of the bed's clock, which stands still until it is advanced, so
        // the checks below all meet a running request.
        _backend->failNext({.method = "POST", .path = kRequestPath, .delay = 3s});
        _page->setEmailText(QString::fromLatin1(kEmail));
        // Not awaited: requestTokenNow() would wait for an answer that comes only after the clock
        // is advanced further down.
        _page->requestToken();
        // The backend has to hold the request before the clock moves, otherwise the three seconds
        // could pass before the delay has even begun.
        QTRY_VERIFY(_backend->heldRequestCount() == 1);
        QVERIFY(_page->requesting() && _page->busy() && !_page->canRequest());
        // Nothing of the destination changes while it runs.
        _page->requestToken();
        _page->setIdentifierMode(true);
        _page->setEmailText(QStringLiteral("other@korimbet.test"));
        QVERIFY(!_page->whatsappMode());
        // The setters ignored the new address and mode. The answer on its way therefore still
        // belongs to what the page shows.
        QCOMPARE(_page->emailText(), QString::fromLatin1(kEmail));
        _bed->clock.advance(3s);
        QTRY_VERIFY(_page->otpRequested());
        // The second requestToken() was dropped, not queued to run after the first.
        QCOMPARE(requestBodies().size(), size_t(1));
    }

    void theSheetResendsToItsOwnDestination()
    {
        // The page's own request goes through first, so the delay queued after it falls on the
        // resend.
        openPage();
        requestFor(QString::fromLatin1(kEmail));
        QTRY_VERIFY(sheet());
        TokenVerificationSheetModel *s = sheet();

        // While a resend runs, nothing else does and nothing closes the sheet.
        _backend->failNext({.method = "POST", .path = kRequestPath, .delay = 2s});
        s->setPasscode(QStringLiteral("12"));
        // Started without waiting, as the guards can be seen only while the resend is still held
        // by the backend.
        s->resend();
        QTRY_VERIFY(_backend->heldRequestCount() == 1);
        QVERIFY(s->resending() && !s->idle() && !s->popAllowed());
        // Covers a pop asked for from outside the sheet, such as going back; close() and verify()
        // are the sheet's own ways and are tried next.
        QVERIFY(!_navigator->top()->requestPop());
        s->close();
        s->verify();
        QCOMPARE(sheet(), s);
        _bed->clock.advance(2s);
        QTRY_VERIFY(!s->resending());
        QCOMPARE(s->statusMessage(), QStringLiteral("A new OTP was sent to ada@korimbet.test."));
        QVERIFY(!s->statusIsError());
        // A successful resend clears the "12" typed before, so it cannot be mixed with the new
        // passcode, and lets the sheet close again.
        QVERIFY(s->passcode().isEmpty() && s->popAllowed());
        QCOMPARE(requestBodies().size(), size_t(2));
        // The sheet sent its own destination again: the second body equals what the page asked for
        // at first.
        QCOMPARE(requestBodies().back(), byEmail(kEmail));

        // A failed resend keeps what was typed and says why, as an error.
        _backend->failNext({.method = "POST", .path = kRequestPath, .status = 503, .body = Json::object()});
        s->setPasscode(QStringLiteral("4711"));
        await(s->resendNow());
        QCOMPARE(s->statusMessage(), QStringLiteral("Service is temporarily unavailable. Please try again in a moment."));
        QVERIFY(s->statusIsError());
        QCOMPARE(s->passcode(), QStringLiteral("4711"));
        // As with a failed verification, the sheet takes the text over from the controller and
        // shows it by itself.
        QVERIFY(!controller().errorMessage());
    }

    void anEmptyPasscodeIsNotSent()
    {
        openPage();
        requestFor(QString::fromLatin1(kEmail));
        QTRY_VERIFY(sheet());
        TokenVerificationSheetModel *s = sheet();
        // The spy has to exist before verifyNow(), because a signal sent earlier would not be
        // counted.
        QSignalSpy focus(s, &TokenVerificationSheetModel::focusPasscode);
        s->setPasscode(QStringLiteral("   "));
        await(s->verifyNow());
        QCOMPARE(s->fieldError(), QStringLiteral("Enter the OTP sent to you."));
        // Exactly one signal, which lets a view put the cursor back into the field.
        QCOMPARE(focus.size(), 1);
        QVERIFY(_backend->receivedAt("POST", kVerifyPath).empty());
    }

    void closingTheSheetKeepsThePasscodeSent()
    {
        openPage();
        requestFor(QString::fromLatin1(kEmail));
        QTRY_VERIFY(sheet());
        // Typed so that the second sheet can be told from this one: it has to open without the
        // "99".
        sheet()->setPasscode(QStringLiteral("99"));
        sheet()->close();
        QTRY_VERIFY(!_page->sheetOpen());
        QVERIFY(_page->otpRequested() && _page->canEnterOtp());
        // Closing is not a half-finished sign-in: the controller has neither a session nor a
        // pending one.
        QVERIFY(!controller().isAuthenticated() && !controller().pendingAuthSession());

        // "Enter OTP" opens a fresh sheet; "Resend OTP" on the page reads the field again.
        _page->showTokenSheet();
        QTRY_VERIFY(sheet());
        QVERIFY(sheet()->passcode().isEmpty());
        sheet()->close();
        QTRY_VERIFY(!_page->sheetOpen());
        _page->setEmailText(QStringLiteral("bola@korimbet.test"));
        // A sent passcode belongs to one address, so editing the address forgets both the request
        // and its identifier.
        QVERIFY(!_page->otpRequested() && _page->requestedIdentifier().isEmpty());
        await(_page->requestTokenNow());
        // The body shows that the request read the field anew and did not reuse the former
        // identifier.
        QCOMPARE(requestBodies().back(), byEmail("bola@korimbet.test"));
    }

    void changingTheDestinationDropsASentPasscode()
    {
        openPage();
        // Set while the page is still in e-mail mode: the field is filled without switching the
        // mode, and the e-mail request below ignores it.
        _page->setWhatsappText(QStringLiteral("803 123 4567"));
        requestFor(QString::fromLatin1(kEmail));
        QTRY_VERIFY(sheet());
        // Closing alone keeps the passcode, so it is the change of mode below that drops it.
        sheet()->close();
        QTRY_VERIFY(!_page->sheetOpen());

        // The other mode: both texts stay, the passcode goes.
        _page->setIdentifierMode(true);
        QVERIFY(!_page->otpRequested());
        QCOMPARE(_page->emailText(), QString::fromLatin1(kEmail));
        QCOMPARE(_page->whatsappText(), QStringLiteral("803 123 4567"));

        // "Canada" after "United States" is a change, though both dial 1;
        // the same entry again is none.
        _page->selectCountry(test::countryIndex("US"));
        await(_page->requestTokenNow());
        QTRY_VERIFY(sheet());
        sheet()->close();
        QTRY_VERIFY(!_page->sheetOpen());
        // The kept text is read under the newly chosen country: 803 123 4567 with dial code 1
        // gives 18031234567.
        QCOMPARE(requestBodies().back(), byPhone("18031234567"));
        _page->selectCountry(test::countryIndex("US"));
        // Choosing the entry that is already selected must not cost the operator a passcode just
        // received.
        QVERIFY(_page->otpRequested());
        _page->selectCountry(test::countryIndex("CA"));
        QVERIFY(!_page->otpRequested());
        // The dial code is still 1, so a comparison of dial codes would have missed this change;
        // the entries themselves have to be compared.
        QCOMPARE(_page->countryDialCode(), QStringLiteral("1"));
        // The flag is written as two regional indicator symbols, C and A.
        QCOMPARE(_page->countryFlag(), QStringLiteral("\U0001F1E8\U0001F1E6"));
    }

    // A forced sign-out explains itself on the page until the operator types.
    void theControllersTextShowsUntilTheOperatorTypes()
    {
        openPage();
        // The station signs in directly, so the page has no request or sheet of its own and any
        // text on it comes from the controller.
        _station->signIn(kEmail);
        _backend->revokeTokens(controller().authSession()->scannerUserId());
        // The refresh is the first call to meet the revoked tokens. It returns false and ends the
        // session, leaving the message behind.
        QVERIFY(!await(controller().refreshAccount()));
        QVERIFY(!controller().isAuthenticated());
        QCOMPARE(_page->controllerError(), QString::fromLatin1(kSessionExpiredMessage));
        _page->setEmailText(QStringLiteral("a"));
        QVERIFY(_page->controllerError().isEmpty());
        // Typing clears the text in the controller itself, not just on the page, so it cannot come
        // back.
        QVERIFY(!controller().errorMessage());
    }

    void joiningNeedsTheDeviceIdentity()
    {
        // A bed of its own, since openPage() starts the station, and this test needs the page
        // before the controller is initialized.
        test::ScreenBed bed;
        bed.station.build();
        AuthPageModel page(bed.screens());
        QVERIFY(!page.canJoinSession());
        page.openJoinSession();
        // Without the identity the call is ignored: no route opens and no error is raised.
        QCOMPARE(bed.navigator.depth(), 0);
        await(bed.station->initialize());
        // The page existed before initialize() and still notices the change, so it does not have
        // to be built again.
        QVERIFY(page.canJoinSession());
        page.openJoinSession();
        QCOMPARE(bed.navigator.top()->name(), QStringLiteral("join-session"));
    }

    void demoModeAcceptsItsBuiltInPasscode()
    {
        openPage(false);
        QVERIFY(_page->demoMode());
        // The demo request takes a moment of the clock.
        _page->setEmailText(QStringLiteral("demo@korimbet.test"));
        _page->requestToken();
        QVERIFY(_page->requesting());
        // No backend answers here; the clock ends the demo request, and without this step the
        // sheet would not open.
        _bed->clock.advance(1s);
        QTRY_VERIFY(sheet());
        TokenVerificationSheetModel *s = sheet();
        QVERIFY(s->demoMode());
        // The passcode is already filled in, unlike in the sheet over a real request, which starts
        // empty. That is why verifyNow() can follow without any typing.
        QCOMPARE(s->passcode(), QString::fromLatin1(AuthPageModel::kDemoPasscode));
        QCOMPARE(s->intro(), QStringLiteral("Demo mode is active. Use the OTP below to continue."));
        await(s->verifyNow());
        QTRY_VERIFY(controller().isAuthenticated());
    }
};

// Qt Test runs cleanup() after each test and data row, so the tests do not depend on the order in
// which they stand.
QTEST_MAIN(TestAuthPage)
#include "tst_auth_page.moc"
