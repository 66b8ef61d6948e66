#include "ui/ui_root.h"

#include "ui/button_keys.h"
#include "ui/window_close_guard.h"

#include "core/errors.h"
#include "ui/fonts.h"
#include "ui/qml_module.h"

#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace kr {

UiRoot::UiRoot(UiPreferences preferences, Clock &clock, bool recordsNavigation)
{
    loadApplicationFonts();
    // The style is chosen once per process, before any QML uses the controls.
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        return true;
    }();
    Q_UNUSED(styled);
    // The one locale the screens are written for: dates and numbers read the same everywhere.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    _theme = std::make_unique<ThemeService>(preferences);
    _engine = std::make_unique<QQmlEngine>();
    // The module's qmldir lies at qrc:/Korimbet/App/; Qt 6.4 does not look there.
    _engine->addImportPath(QStringLiteral("qrc:/"));
    ThemeService::registerFor(_engine.get(), _theme.get());
    _navigator = std::make_unique<Navigator>();
    _navigator->setRecordsNavigation(recordsNavigation);
    _navigator->setViewEngine(_engine.get());
    _snackBars = std::make_unique<SnackBarHost>(clock);

    QQmlComponent component(_engine.get(), qmlFile(QStringLiteral("ui/Root.qml")), QQmlComponent::PreferSynchronous);
    std::unique_ptr<QObject> root(component.createWithInitialProperties(
        {{QStringLiteral("navigator"), QVariant::fromValue(_navigator.get())},
         {QStringLiteral("snackBars"), QVariant::fromValue(_snackBars.get())}}));
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    if (!window)
        throw StateError("The root window cannot be created: " + component.errorString().toStdString());
    root.release();
    _window.reset(window);
    new WindowCloseGuard(window, _navigator.get());
    window->installEventFilter(new EnterPressesButtons(window));
    _navigator->setHome(RouteRequest::page(launchRouteName, qmlFile(QStringLiteral("ui/LaunchScreen.qml"))));
}

UiRoot::~UiRoot()
{
    _window.reset();
    _snackBars.reset();
    _navigator.reset();
    _engine.reset();
}

} // namespace kr
