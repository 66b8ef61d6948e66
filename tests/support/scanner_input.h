#pragma once
// A ticket read handed to an open scanner as an external scanner would.

#include "scan/scan_controller.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace kr::test {

// Reads `code` without guest details.
inline QCoro::Task<std::optional<ScanResultCardModel>> submitCode(std::shared_ptr<ScanController> scanner,
                                                                  std::string code)
{
    co_return co_await scanner->submit(
        std::move(code), ScanSource::externalInput,
        [](TicketSnapshot, GuestCapturePolicy) -> QCoro::Task<GuestCaptureDecision> {
            co_return GuestCaptureDecision::withoutDetails();
        },
        [](Json) -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; });
}

} // namespace kr::test
