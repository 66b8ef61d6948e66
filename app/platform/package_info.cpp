#include "platform/package_info.h"

namespace kr {

std::string BuildPackageInfo::version() const
{
    return KORIMBET_APP_VERSION;
}

std::string BuildPackageInfo::buildNumber() const
{
    return KORIMBET_BUILD_NUMBER;
}

} // namespace kr
