/*
 * Carries the sign-in page from typed text to an activated account. An edit, a new country or a
 * new mode drops the progress of an earlier request; requestTokenNow checks the input, asks the
 * controller for a passcode and, once it is sent, opens the sheet. The sheet calls back into this
 * page to verify or resend, and when it closes the account scope is activated. Steps that wait
 * take a liveness watch first and touch the page afterwards only if it still exists. The
 * _requesting, _sheetOpen and _retryingStart flags are set before the wait, which keeps a second
 * tap from starting the same step twice.
 */
#include "screens/auth/auth_page_model.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "screens/auth/token_verification_sheet_model.h"
#include "screens/session/join_session_route.h"
#include "ui/qml_module.h"

#include <QVariantMap>

namespace kr {

namespace {

constexpr char kEnterWhatsapp[] = "Enter your WhatsApp number.";
constexpr char kEnterEmail[] = "Enter your email address.";
// These three stand in when the controller has no failure text; the last two also answer the sheet
// when the controller or the page is gone.
constexpr char kRequestFailed[] = "Unable to send an OTP. Check your connection and try again.";
constexpr char kVerifyFailed[] = "Unable to verify this OTP. Check it and try again.";
constexpr char kResendFailed[] = "Unable to resend the OTP. Check your connection and try again.";

// The emoji flag of a region: its two letters as regional indicators.
QString flagOf(std::string_view isoCode)
{
    QString flag;
    // Needs capital letters A to Z. For "US", U is 20 places after A and gives U+1F1FA, S is 18
    // places after and gives U+1F1F8; the pair is drawn as one flag.
    for (const char letter : isoCode)
        flag += QString::fromUcs4(std::u32string(1, char32_t(0x1F1E6 + (letter - 'A'))).data(), 1);
    return flag;
}

// Drops the route's result, turning its task into the plain void task that openJoinSession hands
// to startDetached.
QCoro::Task<void> untilEnded(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

// Only the ASCII digits 1 to 9 count: "000" and "+" give false, "020" gives true.
bool hasDigitBeyondZeros(const QString &text)
{
    for (const QChar c : text) {
        if (c >= QLatin1Char('1') && c <= QLatin1Char('9'))
            return true;
    }
    return false;
}

} // namespace

AuthPageModel::AuthPageModel(ScreenServices screens, QObject *parent) : PageModel(parent), _screens(std::move(screens))
{
    // Forwards the controller's signal as the page's own, since busy, demoMode, controllerError
    // and others are read from the controller on demand and not stored.
    if (_screens.controller)
        _controllerChanges = connect(_screens.controller, &AppController::changed, this, &AuthPageModel::changed);
}

AuthPageModel::~AuthPageModel()
{
    disconnect(_controllerChanges);
}

std::string AuthPageModel::signInPhone(const QString &text, const CapturePhoneCountry &country)
{
    // An empty result means "nothing entered", which the caller reports differently from the
    // exception raised for an impossible number.
    if (!hasDigitBeyondZeros(text))
        return {};
    const std::string international = normalizeWhatsappPhone(text.toStdString(), country.isoCode);
    // Cuts the leading "+", so "+15550100" becomes "15550100". The normalised text must not be
    // empty here, or substr throws.
    return international.substr(1);
}

// ---- State ------------------------------------------------------------------------

QVariantList AuthPageModel::countries() const
{
    QVariantList list;
    // The list keeps the table's order, so a row's position in the menu is the index that
    // selectCountry expects.
    for (const CapturePhoneCountry &entry : CapturePhoneCountry::all()) {
        const QString flag = flagOf(entry.isoCode);
        const QString name = QString::fromUtf8(entry.name.data(), qsizetype(entry.name.size()));
        const QString dialCode = QString::fromLatin1(entry.dialCode.data(), qsizetype(entry.dialCode.size()));
        list.append(QVariantMap{{QStringLiteral("flag"), flag},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("dialCode"), dialCode},
                                {QStringLiteral("label"), QStringLiteral("%1  %2 (+%3)").arg(flag, name, dialCode)}});
    }
    return list;
}

const CapturePhoneCountry &AuthPageModel::country() const
{
    // Unchecked, because _countryIndex starts at 0 and selectCountry refuses values outside the
    // table.
    return CapturePhoneCountry::all()[size_t(_countryIndex)];
}

QString AuthPageModel::countryFlag() const
{
    return flagOf(country().isoCode);
}

QString AuthPageModel::countryDialCode() const
{
    return QString::fromLatin1(country().dialCode.data(), qsizetype(country().dialCode.size()));
}

QString AuthPageModel::requestedIdentifierLabel() const
{
    if (_requestedIdentifier.isEmpty())
        return {};
    // Reading the current mode is enough: setIdentifierMode clears the requested identifier before
    // it switches, so an e-mail address never gains a "+".
    return _whatsappMode ? QLatin1Char('+') + _requestedIdentifier : _requestedIdentifier;
}

QString AuthPageModel::controllerError() const
{
    if (_localError || _otpRequested || !_screens.controller)
        return {};
    return QString::fromStdString(_screens.controller->errorMessage().value_or(std::string()));
}

bool AuthPageModel::busy() const
{
    return _screens.controller && _screens.controller->isBusy();
}

bool AuthPageModel::demoMode() const
{
    return _screens.controller && _screens.controller->demoMode();
}

bool AuthPageModel::canJoinSession() const
{
    return _screens.controller && _screens.controller->deviceIdentity().has_value();
}

bool AuthPageModel::canRetryStart() const
{
    // Tied to the text being visible, so a local error or a sent passcode also withdraws the
    // retry.
    return _screens.controller && _screens.controller->canRetryStart() && !controllerError().isEmpty();
}

// ---- Edits ------------------------------------------------------------------------

void AuthPageModel::_clearTokenProgress()
{
    // Neither notifies nor touches the controller's error; callers do both once their own change
    // is made.
    _otpRequested = false;
    _requestedIdentifier.clear();
    _localError.reset();
}

void AuthPageModel::_handleIdentifierChanged()
{
    // Typing leaves the controller alone unless there is an outdated request or error to withdraw.
    // The notification below is sent either way, because the text itself changed.
    const bool controllerShowsError = _screens.controller && _screens.controller->errorMessage();
    if (_otpRequested || _localError || controllerShowsError) {
        _clearTokenProgress();
        if (_screens.controller)
            _screens.controller->clearError();
    }
    _notify();
}

void AuthPageModel::setEmailText(const QString &text)
{
    // Edits are refused while a request runs, so the fields keep matching the destination being
    // asked for. Setting the same text again must not discard a passcode request that is still
    // good.
    if (_requesting || text == _emailText)
        return;
    _emailText = text;
    _handleIdentifierChanged();
}

void AuthPageModel::setWhatsappText(const QString &text)
{
    if (_requesting || text == _whatsappText)
        return;
    _whatsappText = text;
    _handleIdentifierChanged();
}

void AuthPageModel::selectCountry(int index)
{
    // Entries are told apart by their place: two share the dial code "1".
    if (_requesting || index == _countryIndex || index < 0 || index >= int(CapturePhoneCountry::all().size()))
        return;
    _clearTokenProgress();
    _countryIndex = index;
    if (_screens.controller)
        _screens.controller->clearError();
    _notify();
}

void AuthPageModel::setIdentifierMode(bool whatsapp)
{
    if (_requesting || whatsapp == _whatsappMode)
        return;
    // Only the request's progress goes; both typed texts stay and are there again when the
    // operator switches back.
    _clearTokenProgress();
    _whatsappMode = whatsapp;
    if (_screens.controller)
        _screens.controller->clearError();
    _notify();
}

// ---- Passcode request --------------------------------------------------------------

void AuthPageModel::requestToken()
{
    startDetached(requestTokenNow(), "request-login-token");
}

QString AuthPageModel::_takeControllerError(const QString &fallback)
{
    if (!_screens.controller)
        return fallback;
    // Read before clearError, which would otherwise lose it. Text of blanks alone trims to nothing
    // and yields the fallback.
    const QString text = QString::fromStdString(_screens.controller->errorMessage().value_or(std::string())).trimmed();
    _screens.controller->clearError();
    return text.isEmpty() ? fallback : text;
}

QCoro::Task<void> AuthPageModel::requestTokenNow()
{
    if (_requesting || !_screens.controller)
        co_return;
    const QString email = _emailText.trimmed();
    std::string phone;
    if (_whatsappMode) {
        try {
            // A number that cannot be valid ends here with the validator's own message, before the
            // controller is asked for anything.
            phone = signInPhone(_whatsappText, country());
        } catch (const GuestCaptureValidationException &error) {
            _localError = QString::fromUtf8(error.what());
            _notify();
            co_return;
        }
    }
    // In WhatsApp mode the phone is also empty for text such as "000", so that counts as not
    // entered.
    if (_whatsappMode ? phone.empty() : email.isEmpty()) {
        _localError = QString::fromLatin1(_whatsappMode ? kEnterWhatsapp : kEnterEmail);
        _notify();
        co_return;
    }

    _localError.reset();
    // Set before the first wait; from here the setters refuse changes and a second request returns
    // at once.
    _requesting = true;
    QPointer<AppController> controller = _screens.controller;
    controller->clearError();
    _notify();
    const auto alive = _liveness.watch();
    const QString identifier = _whatsappMode ? QString::fromStdString(phone) : email;
    bool sent = false;
    // Exactly one destination is passed: the phone in the second argument or the e-mail in the
    // first, with the other left as nullopt.
    if (_whatsappMode)
        sent = co_await controller->requestLoginToken(std::nullopt, phone);
    else
        sent = co_await controller->requestLoginToken(email.toStdString(), std::nullopt);
    // The page may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!alive.alive())
        co_return;
    if (!sent) {
        _localError = _takeControllerError(QString::fromLatin1(kRequestFailed));
        _requesting = false;
        _notify();
        co_return;
    }
    // Must be in place before the sheet starts: showTokenSheetNow returns at once without
    // _otpRequested and copies the requested identifier into its callbacks.
    _requestedIdentifier = identifier;
    _otpRequested = true;
    _requesting = false;
    _localError.reset();
    _notify();
    // Detached, so a caller waiting for the request is not held until the sheet closes.
    startDetached(showTokenSheetNow(), "verify-login-token");
}

// ---- Passcode sheet ------------------------------------------------------------------

void AuthPageModel::showTokenSheet()
{
    startDetached(showTokenSheetNow(), "verify-login-token");
}

QCoro::Task<void> AuthPageModel::showTokenSheetNow()
{
    if (_sheetOpen || !_otpRequested || !_screens.ui.navigator)
        co_return;
    _sheetOpen = true;
    _notify();
    const bool demo = demoMode();
    // The callbacks copy the identifier and the mode, because the operator's later edits can clear
    // or switch the page's own values. Demo mode hands the sheet its passcode; otherwise that text
    // is empty.
    auto sheet = std::make_unique<TokenVerificationSheetModel>(
        demo ? QString::fromLatin1(kDemoPasscode) : QString(), requestedIdentifierLabel(), demo,
        [this, identifier = _requestedIdentifier.toStdString()](QString passcode) {
            return _verifyTokenFromSheet(identifier, std::move(passcode));
        },
        [this, identifier = _requestedIdentifier.toStdString(), whatsapp = _whatsappMode] {
            return _resendTokenFromSheet(identifier, whatsapp);
        });
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _screens.controller;
    QPointer<Navigator> navigator = _screens.ui.navigator;
    co_await navigator->push(RouteRequest::sheet(QString::fromLatin1(kSheetRouteName),
                                                 qmlFile(QStringLiteral("screens/auth/TokenVerificationSheet.qml")),
                                                 std::move(sheet)));
    // Only the page's state depends on the page still existing. The activation below uses the
    // local controller pointer, so a verified sign-in is completed even if the page has gone.
    if (alive.alive()) {
        _sheetOpen = false;
        _notify();
    }
    // Whatever closed the sheet: a verified passcode left a pending sign-in
    // that this makes current; otherwise there is none and nothing happens.
    if (!controller)
        co_return;
    controller->clearError();
    co_await controller->activateAccountScope();
}

QCoro::Task<std::optional<QString>> AuthPageModel::_verifyTokenFromSheet(std::string identifier, QString passcode)
{
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _screens.controller;
    if (!controller)
        co_return QString::fromLatin1(kVerifyFailed);
    controller->clearError();
    const bool verified = co_await controller->verifyLoginToken(identifier, passcode.toStdString());
    // For the sheet, nullopt means success and a string is the failure to show. Success is
    // returned before the liveness check because it needs nothing from the page.
    if (verified)
        co_return std::nullopt;
    if (!alive.alive())
        co_return QString::fromLatin1(kVerifyFailed);
    // Taking the text out of the controller keeps the page underneath from showing the same
    // failure as the sheet.
    co_return _takeControllerError(QString::fromLatin1(kVerifyFailed));
}

QCoro::Task<std::optional<QString>> AuthPageModel::_resendTokenFromSheet(std::string identifier, bool whatsapp)
{
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _screens.controller;
    if (!controller)
        co_return QString::fromLatin1(kResendFailed);
    controller->clearError();
    // The first destination, whatever the fields hold now.
    bool sent = false;
    // The mode copied when the sheet opened decides which argument carries the identifier. The
    // page's own request state is left as it was.
    if (whatsapp)
        sent = co_await controller->requestLoginToken(std::nullopt, identifier);
    else
        sent = co_await controller->requestLoginToken(identifier, std::nullopt);
    if (sent)
        co_return std::nullopt;
    if (!alive.alive())
        co_return QString::fromLatin1(kResendFailed);
    co_return _takeControllerError(QString::fromLatin1(kResendFailed));
}

// ---- Join ----------------------------------------------------------------------------

void AuthPageModel::openJoinSession()
{
    // Checked here as well as in the property, since the view can call this method whatever
    // canJoinSession last told it.
    if (!canJoinSession() || !_screens.ui.navigator)
        return;
    startDetached(untilEnded(_screens.ui.navigator->push(joinSessionRoute(_screens))), "join-session");
}

// ---- A failed start ----------------------------------------------------------------

void AuthPageModel::retryStart()
{
    startDetached(retryStartNow(), "retry-start");
}

QCoro::Task<void> AuthPageModel::retryStartNow()
{
    // A true canRetryStart also proves that the controller exists, which the call below relies on.
    if (_retryingStart || busy() || !canRetryStart())
        co_return;
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _screens.controller;
    _retryingStart = true;
    _notify();
    co_await controller->retryStart();
    // A start that succeeds signs in, and the root replaces this page.
    if (!alive.alive())
        co_return;
    // Reached when the page outlives the attempt; clearing the flag lets the operator try again.
    _retryingStart = false;
    _notify();
}

} // namespace kr
