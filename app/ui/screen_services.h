#pragma once
// What every screen is built with: the application's controller, the UI kit
// (navigator, snack bars, theme), the clock of its timers and the platform
// services pages use directly (camera readers, sounds, haptics, package
// information). The root of the screens hands it to each page it opens, and
// pages hand it on.

#include "core/clock.h"
#include "ui/ui_root.h"

#include <QPointer>

namespace kr {

class AppController;
struct PlatformServices;

struct ScreenServices {
    QPointer<AppController> controller;
    UiServices ui;
    Clock *clock = &Clock::system();
    // Null in model tests that need none of them.
    PlatformServices *platform = nullptr;
};

} // namespace kr
