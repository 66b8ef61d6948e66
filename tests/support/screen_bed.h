#pragma once
// What a screen test stands on: virtual time, the local backend with one
// operator (Ada Obi, by e-mail and WhatsApp), crash reports kept in memory,
// one station's controller (built, not started) and a navigator without
// views. A view test hands its harness's kit to screens() instead.

#include "core/guest_capture.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/test_platform_services.h"
#include "ui/navigator.h"
#include "ui/screen_services.h"

#include <QTemporaryDir>

#include <optional>
#include <string_view>

namespace kr::test {

inline constexpr char kOperatorEmail[] = "ada@korimbet.test";
inline constexpr char kOperatorPhone[] = "+2348031234567";

// The place of a country in the phone-country menu, or -1.
inline int countryIndex(std::string_view isoCode)
{
    const auto all = CapturePhoneCountry::all();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].isoCode == isoCode)
            return int(i);
    }
    return -1;
}

class ScreenBed {
public:
    // Without a backend the controller runs in demo mode.
    explicit ScreenBed(bool withBackend = true)
        : reports(clock), station(clock, withBackend ? &backend : nullptr)
    {
        backend.listen();
        operatorId = backend.addOperator({.displayName = "Ada Obi",
                                          .email = std::string(kOperatorEmail),
                                          .whatsappPhone = std::string(kOperatorPhone)});
    }

    AppController &controller() const { return station.controller(); }
    // The screens' services over this bed's navigator, or over `ui`.
    ScreenServices screens(std::optional<UiServices> ui = std::nullopt)
    {
        return ScreenServices{.controller = &station.controller(), .ui = ui.value_or(UiServices{&navigator, {}, {}}),
                              .clock = &clock, .platform = &platform};
    }

    FakeClock clock;
    LocalBackend backend{clock};
    CrashReportSink reports;
    std::string operatorId;
    ControllerStation station;
    Navigator navigator;
    // Fakes of the platform the pages use (camera readers, sounds, lifecycle).
    QTemporaryDir platformDir;
    PlatformServices platform = makeTestPlatformServices(platformDir.path());
};

} // namespace kr::test
