#pragma once
// The screens' runtime: the QML engine with the application's module, the
// theme, the one navigator, the snack-bar host and the root window that shows
// them. Page models reach the kit through UiServices.

#include "core/clock.h"
#include "ui/navigator.h"
#include "ui/snack_bars.h"
#include "ui/theme_service.h"

#include <QPointer>

#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace kr {

// What a page model is given to open routes, sheets and dialogs, show snack
// bars and read the theme (reduced motion, text scale).
struct UiServices {
    QPointer<Navigator> navigator;
    QPointer<SnackBarHost> snackBars;
    QPointer<ThemeService> theme;
};

class UiRoot {
public:
    // Loads the fonts, selects the Material style and creates the root window
    // (not shown) with the launch screen as its home route. StateError when
    // the root's QML cannot be created. Without `recordsNavigation` the
    // navigator leaves no navigation breadcrumbs.
    explicit UiRoot(UiPreferences preferences = {}, Clock &clock = Clock::system(), bool recordsNavigation = true);
    ~UiRoot();
    UiRoot(const UiRoot &) = delete;
    UiRoot &operator=(const UiRoot &) = delete;

    QQuickWindow *window() const { return _window.get(); }
    QQmlEngine &engine() const { return *_engine; }
    ThemeService &theme() const { return *_theme; }
    Navigator &navigator() const { return *_navigator; }
    SnackBarHost &snackBars() const { return *_snackBars; }
    UiServices services() const { return {_navigator.get(), _snackBars.get(), _theme.get()}; }

    static constexpr const char *launchRouteName = "launch";

private:
    // Destroyed bottom up: the window, then the views, then the engine; the
    // theme outlives every binding that reads it.
    std::unique_ptr<ThemeService> _theme;
    std::unique_ptr<QQmlEngine> _engine;
    std::unique_ptr<Navigator> _navigator;
    std::unique_ptr<SnackBarHost> _snackBars;
    std::unique_ptr<QQuickWindow> _window;
};

} // namespace kr
