#pragma once
// The sign-in page: the operator picks e-mail or WhatsApp, types the address
// or number, asks for a one-time passcode and enters it in the passcode
// sheet. The page holds presentation state only; every backend call and
// every failure text belongs to the controller. A failure text is taken out
// of the controller before the page shows it, so it shows in one place only.
// After a verified passcode the page asks the controller to activate the
// account; the root then swaps the page for the events page.

#include "core/async.h"
#include "core/whatsapp_phone.h"
#include "ui/page_model.h"
#include "ui/screen_services.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QString>
#include <QVariantList>

#include <optional>
#include <string>

namespace kr {

class AuthPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The sign-in page is opened by the root of the screens.")

    Q_PROPERTY(bool whatsappMode READ whatsappMode NOTIFY changed)
    Q_PROPERTY(QString emailText READ emailText NOTIFY changed)
    Q_PROPERTY(QString whatsappText READ whatsappText NOTIFY changed)
    // The country menu: {flag, name, dialCode, label} in menu order.
    Q_PROPERTY(QVariantList countries READ countries CONSTANT)
    Q_PROPERTY(int countryIndex READ countryIndex NOTIFY changed)
    Q_PROPERTY(QString countryFlag READ countryFlag NOTIFY changed)
    Q_PROPERTY(QString countryDialCode READ countryDialCode NOTIFY changed)
    Q_PROPERTY(bool otpRequested READ otpRequested NOTIFY changed)
    Q_PROPERTY(bool requesting READ requesting NOTIFY changed)
    Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY changed)
    Q_PROPERTY(QString requestedIdentifier READ requestedIdentifier NOTIFY changed)
    // As the operator reads it: a WhatsApp number with its "+".
    Q_PROPERTY(QString requestedIdentifierLabel READ requestedIdentifierLabel NOTIFY changed)
    Q_PROPERTY(QString localError READ localError NOTIFY changed)
    // The controller's own text (a forced sign-out explains itself here),
    // while the page has no error of its own and no passcode was sent.
    Q_PROPERTY(QString controllerError READ controllerError NOTIFY changed)
    // A start that failed on the store may be tried again from here, with
    // the credentials it kept.
    Q_PROPERTY(bool canRetryStart READ canRetryStart NOTIFY changed)
    Q_PROPERTY(bool retryingStart READ retryingStart NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool demoMode READ demoMode NOTIFY changed)
    Q_PROPERTY(bool canRequest READ canRequest NOTIFY changed)
    Q_PROPERTY(bool canEnterOtp READ canEnterOtp NOTIFY changed)
    Q_PROPERTY(bool canJoinSession READ canJoinSession NOTIFY changed)

public:
    static constexpr const char *kDemoPasscode = "123456";
    static constexpr const char *kSheetRouteName = "verify-login-token";

    explicit AuthPageModel(ScreenServices screens, QObject *parent = nullptr);
    ~AuthPageModel() override;

    // What a WhatsApp field sends: the dial code and the national digits
    // without "+" (a number typed with "+" or "00" keeps its own code).
    // Empty when the text has no digit other than zeros. Fails with
    // GuestCaptureValidationException for a number that cannot be one.
    static std::string signInPhone(const QString &text, const CapturePhoneCountry &country);

    bool whatsappMode() const { return _whatsappMode; }
    QString emailText() const { return _emailText; }
    QString whatsappText() const { return _whatsappText; }
    QVariantList countries() const;
    int countryIndex() const { return _countryIndex; }
    const CapturePhoneCountry &country() const;
    QString countryFlag() const;
    QString countryDialCode() const;
    bool otpRequested() const { return _otpRequested; }
    bool requesting() const { return _requesting; }
    bool sheetOpen() const { return _sheetOpen; }
    QString requestedIdentifier() const { return _requestedIdentifier; }
    QString requestedIdentifierLabel() const;
    QString localError() const { return _localError.value_or(QString()); }
    QString controllerError() const;
    bool busy() const;
    bool demoMode() const;
    bool canRequest() const { return !busy() && !_requesting; }
    bool canEnterOtp() const { return canRequest() && !_sheetOpen; }
    bool canJoinSession() const;
    bool canRetryStart() const;
    bool retryingStart() const { return _retryingStart; }

    // ---- What the view forwards ----
    Q_INVOKABLE void setIdentifierMode(bool whatsapp);
    Q_INVOKABLE void selectCountry(int index);
    Q_INVOKABLE void setEmailText(const QString &text);
    Q_INVOKABLE void setWhatsappText(const QString &text);
    // "Request OTP", and the page's "Resend OTP": a full request with the
    // current field text.
    Q_INVOKABLE void requestToken();
    // "Enter OTP": a fresh passcode sheet.
    Q_INVOKABLE void showTokenSheet();
    Q_INVOKABLE void openJoinSession();
    // "Try again" under a failed start's text.
    Q_INVOKABLE void retryStart();

    // The same steps as tasks, for callers that wait for them.
    QCoro::Task<void> requestTokenNow();
    // Ends once the sheet has closed and the account activation that
    // follows has run.
    QCoro::Task<void> showTokenSheetNow();
    QCoro::Task<void> retryStartNow();

Q_SIGNALS:
    void changed();

private:
    void _notify() { Q_EMIT changed(); }
    void _handleIdentifierChanged();
    void _clearTokenProgress();
    // The controller's error text, trimmed and taken out of the controller;
    // `fallback` when it has none.
    QString _takeControllerError(const QString &fallback);
    // The sheet's destination is the one it was opened for.
    QCoro::Task<std::optional<QString>> _verifyTokenFromSheet(std::string identifier, QString passcode);
    QCoro::Task<std::optional<QString>> _resendTokenFromSheet(std::string identifier, bool whatsapp);

    ScreenServices _screens;
    QString _emailText;
    QString _whatsappText;
    bool _whatsappMode = false;
    int _countryIndex = 0;
    bool _otpRequested = false;
    bool _requesting = false;
    bool _sheetOpen = false;
    bool _retryingStart = false;
    QString _requestedIdentifier;
    std::optional<QString> _localError;
    QMetaObject::Connection _controllerChanges;
    LivenessGuard _liveness;
};

} // namespace kr
