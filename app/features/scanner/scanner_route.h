#pragma once
// Opens the scanner page of an event. The events page, the join page and the
// root (for a restored session) all come through here, so that every scanner
// page is built the same way.

#include "core/clock.h"
#include "core/raruda_models.h"
#include "platform/app_lifecycle.h"
#include "platform/audio_playback.h"
#include "platform/barcode_scanner.h"
#include "platform/haptic_feedback.h"
#include "ui/ui_root.h"

#include <QCoroTask>
#include <QPointer>

#include <memory>

namespace kr {

class AppController;
class ScanController;

// What a scanner page needs of the platform and the screens. The services
// must outlive the page.
struct ScannerPageServices {
    UiServices ui;
    BarcodeScannerFactory *barcodeScanners = nullptr;
    AudioPlayback *audio = nullptr;
    HapticFeedback *haptics = nullptr;
    AppLifecycle *lifecycle = nullptr;
    Clock *clock = nullptr;
};

// Pushes the page under the route name "scanner" and ends when the route
// has closed; the scan engine is then disposed (unless others still hold it).
QCoro::Task<void> scannerRoute(EventSummary event, std::shared_ptr<ScanController> scanController,
                               QPointer<AppController> appController, ScannerPageServices services);

} // namespace kr
