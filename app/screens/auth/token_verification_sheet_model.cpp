/*
 * Runs one asynchronous callback at a time, a verification or a resend, and turns its optional
 * error text into state for the view. Both coroutines start only while idle() holds, raise their
 * flag before awaiting, and touch members afterwards only if the liveness watch says the model
 * still exists. A successful verification finishes the sheet, while a successful resend empties
 * the passcode and keeps it open.
 */
#include "screens/auth/token_verification_sheet_model.h"

namespace kr {

namespace {

constexpr char kPasscodeRequired[] = "Enter the OTP sent to you.";

} // namespace

TokenVerificationSheetModel::TokenVerificationSheetModel(QString initialPasscode, QString identifierLabel,
                                                         bool demoMode, Verify verify, Resend resend, QObject *parent)
    : PageModel(parent), _passcode(std::move(initialPasscode)), _identifierLabel(std::move(identifierLabel)),
      _demoMode(demoMode), _verify(std::move(verify)), _resend(std::move(resend))
{
}

TokenVerificationSheetModel::~TokenVerificationSheetModel() = default;

QString TokenVerificationSheetModel::intro() const
{
    if (_demoMode)
        return QStringLiteral("Demo mode is active. Use the OTP below to continue.");
    return QStringLiteral("We sent an OTP to %1.").arg(_identifierLabel);
}

void TokenVerificationSheetModel::_notify()
{
    // Back requests cannot close the sheet while something runs.
    setPopAllowed(idle());
    Q_EMIT changed();
}

void TokenVerificationSheetModel::setPasscode(const QString &text)
{
    // Unchanged text returns early, so a field echoing its current value neither emits changed()
    // again nor wipes a shown error.
    if (text == _passcode)
        return;
    _passcode = text;
    _fieldError.reset();
    _notify();
}

void TokenVerificationSheetModel::verify()
{
    startDetached(verifyNow(), "verify-login-token");
}

void TokenVerificationSheetModel::resend()
{
    startDetached(resendNow(), "request-login-token");
}

void TokenVerificationSheetModel::close()
{
    if (idle())
        finish(false);
}

QCoro::Task<void> TokenVerificationSheetModel::verifyNow()
{
    if (!idle())
        co_return;
    _fieldError.reset();
    _statusMessage.reset();
    // Trimming affects only the value handed to _verify; _passcode keeps what was typed. Input of
    // blanks alone becomes empty here and ends without a call.
    const QString passcode = _passcode.trimmed();
    if (passcode.isEmpty()) {
        _fieldError = QString::fromLatin1(kPasscodeRequired);
        _notify();
        Q_EMIT focusPasscode();
        co_return;
    }
    _verifying = true;
    _notify();
    const auto alive = _liveness.watch();
    const std::optional<QString> error = co_await _verify(passcode);
    if (!alive.alive())
        co_return;
    if (!error) {
        // _verifying stays set, so idle() remains false and no further request can start while the
        // sheet finishes.
        finish(true);
        co_return;
    }
    _verifying = false;
    _fieldError = *error;
    _notify();
    Q_EMIT focusPasscode();
}

QCoro::Task<void> TokenVerificationSheetModel::resendNow()
{
    if (!idle())
        co_return;
    _resending = true;
    _fieldError.reset();
    _statusMessage.reset();
    _notify();
    const auto alive = _liveness.watch();
    const std::optional<QString> error = co_await _resend();
    if (!alive.alive())
        co_return;
    _resending = false;
    if (!error) {
        _statusMessage = QStringLiteral("A new OTP was sent to %1.").arg(_identifierLabel);
        _statusIsError = false;
        _passcode.clear();
        _notify();
        Q_EMIT focusPasscode();
        co_return;
    }
    // A failed resend fills the status message, not the field error, and leaves the typed passcode
    // in place.
    _statusMessage = *error;
    _statusIsError = true;
    _notify();
}

} // namespace kr
