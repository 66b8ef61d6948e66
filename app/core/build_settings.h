#pragma once
// The settings fixed when App is built. Only build_settings.cpp sees the
// compile definitions, so a change of the backend URL or of the release
// rebuilds one file. Nothing here is read from the environment.

#include <string>

namespace kr {

struct BuildSettings {
    // The backend base URL; empty: this build is not configured for a backend.
    std::string apiBaseUrl;
    // Empty keeps crash reports in a local spool.
    std::string crashReportEndpoint;
    std::string environment;
    // Empty: none.
    std::string release;
    std::string buildNumber;
    std::string appVersion;
};

const BuildSettings &buildSettings();

} // namespace kr
