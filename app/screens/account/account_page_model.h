#pragma once
// The account page: who is signed in, how they are reached, whether
// check-ins can be sent and how many wait, the way to join another
// station's session, the about sheet, and signing out. Everything it shows
// is read from the controller and follows its changes.
//
// A refresh and a sign-out never overlap; each result counts only while the
// page still exists. A sign-out, or a refresh that finds the account signed
// out, closes every route above the first.

#include "controller/app_controller.h"
#include "platform/package_info.h"
#include "ui/dialogs.h"
#include "ui/page_model.h"
#include "ui/ui_root.h"

#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace kr {

class AccountPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The account page is opened from C++.")
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString initials READ initials NOTIFY changed)
    // Empty when there is no usable value ("Not available").
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString whatsapp READ whatsapp NOTIFY changed)
    // In declaration order: admin, host, co-host.
    Q_PROPERTY(QStringList roleLabels READ roleLabels NOTIFY changed)
    Q_PROPERTY(QStringList roleIcons READ roleIcons NOTIFY changed)
    Q_PROPERTY(Reachability reachability READ reachability NOTIFY changed)
    // "2 check-ins waiting to upload."; empty with none.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    Q_PROPERTY(bool canJoin READ canJoin NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
    Q_PROPERTY(QString pageError READ pageError NOTIFY changed)

public:
    enum class Reachability { Checking, Online, Offline };
    Q_ENUM(Reachability)

    struct Options {
        // Opens the join page; none leaves the entry disabled.
        std::function<RouteRequest()> joinRoute;
        // Where the about sheet reads version and build; may be null.
        const PackageInfo *packageInfo = nullptr;
        // The build's environment name ("production", "staging", ...).
        std::string environment = "production";
    };

    // Runs the first, silent refresh once the current event has been handled.
    AccountPageModel(AppController *controller, UiServices ui, Options options, QObject *parent = nullptr);
    ~AccountPageModel() override;

    bool hasAccount() const;
    QString displayName() const;
    QString initials() const { return initialsOf(displayName()); }
    QString email() const;
    QString whatsapp() const;
    QStringList roleLabels() const;
    QStringList roleIcons() const;
    Reachability reachability() const;
    QString waitingText() const { return waitingTextFor(_controller ? _controller->undeliveredScanCount() : 0); }
    bool canJoin() const;
    bool refreshing() const { return _refreshing; }
    bool signingOut() const { return _signingOut; }
    QString pageError() const { return _pageError; }

    // The pull gesture and Cmd/Ctrl+R.
    Q_INVOKABLE void refresh() { startDetached(refreshAccount(true), "refresh-account-page"); }
    Q_INVOKABLE void signOut() { startDetached(confirmAndSignOut(), "sign-out-page"); }
    Q_INVOKABLE void openJoinSession();
    Q_INVOKABLE void openAbout();

    QCoro::Task<void> refreshAccount(bool userInitiated);
    QCoro::Task<void> confirmAndSignOut();

    // Two characters for one word, the first and last words' initials for
    // more, the product's initial for none.
    static QString initialsOf(const QString &displayName);
    static QString waitingTextFor(int64_t count);
    static Confirmation signOutConfirmation(int64_t pending);
    static std::vector<AccountRole> shownRoles(const AuthSession &account);

Q_SIGNALS:
    void changed();

private:
    void closeAboveFirst();

    QPointer<AppController> _controller;
    UiServices _ui;
    Options _options;
    bool _refreshing = false;
    bool _signingOut = false;
    QString _pageError;
    LivenessGuard _liveness;
};

// The about sheet: what the product is, and its version and build.
class AboutSheetModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The about sheet is opened from C++.")
    Q_PROPERTY(QString buildCode READ buildCode CONSTANT)

public:
    static constexpr const char *fixedCode = "QVT 582";

    AboutSheetModel(const PackageInfo *packageInfo, std::string environment, QObject *parent = nullptr);

    QString buildCode() const { return _buildCode; }

    // "V1.0.0 (100004)  ·  QVT 582": the version without a leading "v" or an
    // environment suffix, the environment's mark, the build in parentheses.
    static QString buildCodeLine(const std::string &version, const std::string &buildNumber,
                                 const std::string &environment);

private:
    QString _buildCode;
};

// The page under its route name "account".
RouteRequest accountRoute(AppController *controller, UiServices ui, AccountPageModel::Options options);

} // namespace kr
