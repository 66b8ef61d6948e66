#pragma once
// The backend's verdict on one uploaded scan, as read from a sync reply, a
// relayed server outcome or a guest-capture result. A verdict that is not
// durable is no failure: the scan stays pending and is sent again.

#include "core/json.h"
#include "core/raruda_models.h"

#include <optional>
#include <string>

namespace kr {

class BackendScanResult {
public:
    // A member "client_scan_id", "status", "disposition" or "reason" that is
    // neither text nor null (or a non-object) is a TypeError.
    static BackendScanResult fromJson(const Json &object);

    const std::string &clientScanId() const { return _clientScanId; }
    // As sent, without surrounding blanks.
    const std::string &status() const { return _status; }
    // Final: the verdict may settle the scan.
    bool durable() const { return _durable; }
    bool retryable() const { return !_durable; }
    // "admission", "observation", "rejected", "pending_capture", or what a
    // typed reply sent.
    const std::optional<std::string> &disposition() const { return _disposition; }
    const std::optional<ScanStatus> &scanStatus() const { return _scanStatus; }
    const std::optional<std::string> &reason() const { return _reason; }

    bool operator==(const BackendScanResult &) const = default;

private:
    BackendScanResult() = default;

    std::string _clientScanId;
    std::string _status;
    bool _durable = false;
    std::optional<std::string> _disposition;
    std::optional<ScanStatus> _scanStatus;
    std::optional<std::string> _reason;
};

} // namespace kr
