/*
 * Gathers the compile definitions into one constant object, built on the first call and shared by
 * reference afterwards.
 */
#include "core/build_settings.h"

namespace kr {

const BuildSettings &buildSettings()
{
    static const BuildSettings settings{KORIMBET_API_BASE_URL,  KORIMBET_CRASH_REPORT_ENDPOINT, KORIMBET_ENVIRONMENT,
                                        KORIMBET_RELEASE,       KORIMBET_BUILD_NUMBER,          KORIMBET_APP_VERSION};
    return settings;
}

} // namespace kr
