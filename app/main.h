#pragma once
// App's entry. The shell calls it once, with its main window and the platform
// services it built; App takes the window's content and keeps the services
// for as long as the window lives.

#include "platform/platform_services.h"

class QMainWindow;

namespace kr {

void runApp(QMainWindow &window, PlatformServices services);

} // namespace kr
