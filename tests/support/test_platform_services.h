#pragma once
// Test doubles for every platform service.

#include "platform/platform_services.h"

#include <QString>

namespace kr::test {

// Doubles throughout; the application-support directory is `appSupportDir`.
PlatformServices makeTestPlatformServices(const QString &appSupportDir);

} // namespace kr::test
