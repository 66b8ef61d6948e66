/*
 * Backs an account page: it derives name, contacts, roles and reachability from the app controller
 * and runs refresh, sign-out, join and about. The getters read the controller when asked, and its
 * changed signal is passed on so that the page reads them again. Refresh and sign-out exclude each
 * other through two flags, and after an await they check that the model and the controller still
 * exist before going on. A second model composes the version line of the about sheet.
 */
#include "screens/account/account_page_model.h"

#include "core/errors.h"
#include "ui/initials.h"
#include "ui/qml_module.h"

#include <QMetaObject>
#include <QRegularExpression>

#include <algorithm>

namespace kr {

namespace {

QString roleLabel(AccountRole role)
{
    switch (role) {
    case AccountRole::admin: return QStringLiteral("Admin");
    case AccountRole::host: return QStringLiteral("Host");
    case AccountRole::coHost: return QStringLiteral("Co-host");
    }
    return {};
}

QString roleIcon(AccountRole role)
{
    switch (role) {
    case AccountRole::admin: return QStringLiteral("admin_panel_settings");
    case AccountRole::host: return QStringLiteral("star");
    case AccountRole::coHost: return QStringLiteral("group");
    }
    return {};
}

} // namespace

AccountPageModel::AccountPageModel(AppController *controller, UiServices ui, Options options, QObject *parent)
    : PageModel(parent), _controller(controller), _ui(std::move(ui)), _options(std::move(options))
{
    // A null controller is allowed: the getters then give empty values and the actions return
    // early.
    if (_controller)
        connect(_controller, &AppController::changed, this, &AccountPageModel::changed);
    // Queued, so the refresh and the changed signal it emits at once come after construction, when
    // listeners can be connected. With `this` as context, the call is dropped if the model is
    // destroyed first. Passing false keeps a failure of this automatic refresh off the page.
    QMetaObject::invokeMethod(
        this, [this] { startDetached(refreshAccount(false), "refresh-account-page"); }, Qt::QueuedConnection);
}

AccountPageModel::~AccountPageModel() = default;

bool AccountPageModel::hasAccount() const { return _controller && _controller->authSession(); }

QString AccountPageModel::displayName() const
{
    return hasAccount() ? QString::fromStdString(_controller->authSession()->displayName()) : QString();
}

QString AccountPageModel::email() const
{
    if (!hasAccount())
        return {};
    // An account that signed in by WhatsApp may hold its number here.
    const QString value = QString::fromStdString(_controller->authSession()->email()).trimmed();
    // Only a value with an @ is shown as an email; a bare phone number gives an empty string.
    return value.contains(QLatin1Char('@')) ? value : QString();
}

QString AccountPageModel::whatsapp() const
{
    if (!hasAccount())
        return {};
    return QString::fromStdString(_controller->authSession()->whatsappPhone().value_or("")).trimmed();
}

// The result follows the fixed order admin, host, co-host, whatever the order in the session:
// co-host and admin give admin, co-host. Admin also counts when only isAdmin() says so. Labels and
// icons are both built from this list, so equal indexes belong to the same role.
std::vector<AccountRole> AccountPageModel::shownRoles(const AuthSession &account)
{
    std::vector<AccountRole> roles;
    for (const AccountRole role : {AccountRole::admin, AccountRole::host, AccountRole::coHost}) {
        const bool held = std::find(account.roles().begin(), account.roles().end(), role) != account.roles().end()
                          || (role == AccountRole::admin && account.isAdmin());
        if (held)
            roles.push_back(role);
    }
    return roles;
}

QStringList AccountPageModel::roleLabels() const
{
    QStringList labels;
    if (hasAccount()) {
        for (const AccountRole role : shownRoles(*_controller->authSession()))
            labels << roleLabel(role);
    }
    return labels;
}

QStringList AccountPageModel::roleIcons() const
{
    QStringList icons;
    if (hasAccount()) {
        for (const AccountRole role : shownRoles(*_controller->authSession()))
            icons << roleIcon(role);
    }
    return icons;
}

AccountPageModel::Reachability AccountPageModel::reachability() const
{
    if (!_controller)
        return Reachability::Checking;
    switch (_controller->backendReachability()) {
    case BackendReachability::checking: return Reachability::Checking;
    case BackendReachability::online: return Reachability::Online;
    case BackendReachability::offline: return Reachability::Offline;
    }
    return Reachability::Checking;
}

bool AccountPageModel::canJoin() const
{
    // All three are needed: openJoinSession relies on this check before it calls joinRoute, which
    // would throw if empty.
    return _controller && _controller->deviceIdentity() && bool(_options.joinRoute);
}

QString AccountPageModel::initialsOf(const QString &displayName)
{
    const QString initials = nameInitials(displayName, 2);
    // The product's initial stands in for a blank name.
    return initials.isEmpty() ? QStringLiteral("K") : initials;
}

QString AccountPageModel::waitingTextFor(int64_t count)
{
    // Zero or less gives no text, 1 gives "1 check-in waiting to upload." and 3 gives "3 check-ins
    // waiting to upload."
    if (count <= 0)
        return {};
    return QString::number(count) + (count == 1 ? QStringLiteral(" check-in") : QStringLiteral(" check-ins"))
           + QStringLiteral(" waiting to upload.");
}

Confirmation AccountPageModel::signOutConfirmation(int64_t pending)
{
    Confirmation confirmation{.routeName = QStringLiteral("confirm-sign-out"),
                              .title = QStringLiteral("Sign out?"),
                              .text = QStringLiteral("You will need a new OTP to sign in again."),
                              .cancelLabel = QStringLiteral("Stay signed in"),
                              .confirmLabel = QStringLiteral("Sign out"),
                              .destructive = true};
    // With nothing pending the OTP text stays. For 1 it reads "1 check-in is still waiting to
    // upload. Stay signed in and send it before signing out."; from 2 on the plural forms are
    // used.
    if (pending >= 1) {
        const bool one = pending == 1;
        confirmation.text = QString::number(pending)
                            + (one ? QStringLiteral(" check-in is") : QStringLiteral(" check-ins are"))
                            + QStringLiteral(" still waiting to upload. Stay signed in and send ")
                            + (one ? QStringLiteral("it") : QStringLiteral("them"))
                            + QStringLiteral(" before signing out.");
        confirmation.confirmLabel = QStringLiteral("Sign out anyway");
    }
    return confirmation;
}

void AccountPageModel::openJoinSession()
{
    if (!canJoin() || !_ui.navigator)
        return;
    // The lambda captures nothing on purpose. Its arguments are copied into the coroutine frame,
    // whereas captures would be gone with the lambda object once the push suspends.
    startDetached(
        [](QPointer<Navigator> navigator, RouteRequest request) -> QCoro::Task<void> {
            co_await navigator->push(std::move(request));
        }(_ui.navigator, _options.joinRoute()),
        "open-join-session");
}

void AccountPageModel::openAbout()
{
    if (!_ui.navigator)
        return;
    _ui.navigator->open(RouteRequest::sheet(
        QStringLiteral("about-korimbet-access"), qmlFile(QStringLiteral("screens/account/AboutSheet.qml")),
        std::make_unique<AboutSheetModel>(_options.packageInfo, _options.environment)));
}

void AccountPageModel::closeAboveFirst()
{
    if (_ui.navigator && _ui.navigator->home())
        _ui.navigator->removeAbove(_ui.navigator->home());
}

QCoro::Task<void> AccountPageModel::refreshAccount(bool userInitiated)
{
    // Also turns away a refresh during sign-out, which would otherwise work on a session that is
    // being closed.
    if (_refreshing || _signingOut || !_controller)
        co_return;
    const auto alive = _liveness.watch();
    _refreshing = true;
    _pageError.clear();
    Q_EMIT changed();
    // A local pointer, because the member cannot be read once the model is gone. It turns null if
    // the controller is destroyed during the await.
    QPointer<AppController> controller = _controller;
    bool refreshed = false;
    try {
        refreshed = co_await controller->refreshAccount();
    } catch (...) {
        // A thrown failure is treated like a returned false; the text for the user comes from the
        // controller below.
        refreshed = false;
    }
    if (!alive.alive() || !controller)
        co_return;
    // The refresh can find that the session has ended. The page then has no account to show, so
    // the routes above home are closed instead of an error being displayed.
    if (!controller->isAuthenticated()) {
        _refreshing = false;
        closeAboveFirst();
        co_return;
    }
    _refreshing = false;
    if (!refreshed) {
        if (userInitiated) {
            // The text is copied into _pageError before clearError() below empties its source. The
            // fixed sentence covers a missing or blank message.
            const auto &message = controller->errorMessage();
            _pageError = message && !message->empty()
                             ? QString::fromStdString(*message)
                             : QStringLiteral("We could not refresh your account. Please try again.");
        }
        // Shown here (or not at all), never in a second place as well.
        controller->clearError();
    } else if (userInitiated && _ui.snackBars) {
        _ui.snackBars->hideCurrent();
        _ui.snackBars->show(QStringLiteral("Account updated."), std::chrono::seconds(4));
    }
    Q_EMIT changed();
}

QCoro::Task<void> AccountPageModel::confirmAndSignOut()
{
    if (_refreshing || _signingOut || !_controller)
        co_return;
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _controller;
    // The warning covers every event of the account, not only the one the
    // controller counted last.
    int64_t pending = controller->undeliveredScanCount();
    try {
        // The larger count wins: 2 from the controller and 5 from this call warn about 5. If the
        // call throws, the 2 stands and sign-out can still go on.
        pending = std::max(pending, co_await controller->countScopeUndeliveredScans());
    } catch (...) {
    }
    // The count suspends without any flag set, so a refresh or another sign-out may have begun
    // meanwhile; no question is asked then.
    if (!alive.alive() || !controller || _refreshing || _signingOut)
        co_return;
    const bool yes = co_await confirm(_ui.navigator, signOutConfirmation(pending));
    // Checked again because the question can stay open for long, and a second one may have been
    // confirmed in that time.
    if (!yes || !alive.alive() || !controller || _signingOut)
        co_return;
    _signingOut = true;
    Q_EMIT changed();
    try {
        co_await controller->logout();
    } catch (...) {
        // Signed out locally all the same; the failed clean-up was reported.
    }
    if (!alive.alive())
        co_return;
    // Reset after a failed logout too, as the handler above swallows the exception; otherwise the
    // page would refuse further actions.
    _signingOut = false;
    Q_EMIT changed();
    // Comes last because it may close this page too, and nothing after it relies on the model.
    closeAboveFirst();
}

AboutSheetModel::AboutSheetModel(const PackageInfo *packageInfo, std::string environment, QObject *parent)
    : PageModel(parent)
{
    // Read once per process; every later sheet shows the same line.
    static std::optional<std::pair<std::string, std::string>> package;
    // The static stays empty when there is no package info or reading it throws, so the next sheet
    // tries again. Until it is filled, the sheet shows the fixed code alone.
    if (!package && packageInfo) {
        try {
            package.emplace(packageInfo->version(), packageInfo->buildNumber());
        } catch (...) {
        }
    }
    _buildCode = package ? buildCodeLine(package->first, package->second, environment)
                         : QString::fromLatin1(fixedCode);
}

QString AboutSheetModel::buildCodeLine(const std::string &version, const std::string &buildNumber,
                                       const std::string &environment)
{
    // Version "v1.4.0-staging", build "27" and environment "Staging" become "V1.4.0-S (27)",
    // followed by the separator and the fixed code.
    QString cleaned = QString::fromStdString(version).trimmed();
    if (cleaned.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
        cleaned.remove(0, 1);
    // Anchored at the end, so one suffix at most is removed. The mark is then taken from the
    // environment alone and cannot appear twice.
    static const QRegularExpression suffix(QStringLiteral("-(development|staging|production|d|s)$"),
                                           QRegularExpression::CaseInsensitiveOption);
    cleaned.remove(suffix);
    const QString env = QString::fromStdString(environment).trimmed().toLower();
    // Production, an empty value and unknown names get no mark.
    const QString mark = env == QLatin1String("development") ? QStringLiteral("-D")
                         : env == QLatin1String("staging")   ? QStringLiteral("-S")
                                                             : QString();
    const QString build = QString::fromStdString(buildNumber).trimmed();
    // A blank build number leaves out the parentheses as well.
    const QString buildPart = build.isEmpty() ? QString() : QStringLiteral(" (") + build + QStringLiteral(")");
    return QStringLiteral("V") + cleaned + mark + buildPart + QStringLiteral("  ·  ") + QString::fromLatin1(fixedCode);
}

RouteRequest accountRoute(AppController *controller, UiServices ui, AccountPageModel::Options options)
{
    // The route takes ownership of the model, while the controller is passed on as a plain pointer
    // and stays with its owner.
    return RouteRequest::page(QStringLiteral("account"), qmlFile(QStringLiteral("screens/account/AccountPage.qml")),
                              std::make_unique<AccountPageModel>(controller, std::move(ui), std::move(options)));
}

} // namespace kr
