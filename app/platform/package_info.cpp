/*
 * Answers both queries from the build settings, asking for them on each call.
 */
#include "platform/package_info.h"

#include "core/build_settings.h"

namespace kr {

std::string BuildPackageInfo::version() const
{
    return buildSettings().appVersion;
}

std::string BuildPackageInfo::buildNumber() const
{
    return buildSettings().buildNumber;
}

} // namespace kr
