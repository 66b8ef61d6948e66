#pragma once
// Stands in for the scanner page's submit: records what an input hands it.
// Submissions end at once, or, once held, only when the test ends them.

#include "core/async.h"
#include "screens/scanner/scanner_input.h"

#include <optional>
#include <string>
#include <vector>

namespace kr::test {

struct SubmittedScan {
    std::string payload;
    ScanSource source;
    bool operator==(const SubmittedScan &) const = default;
};

class SubmissionRecorder {
public:
    // The recorder outlives the submissions made through the callback.
    SubmitScan callback()
    {
        return [this](std::string payload, ScanSource source) -> QCoro::Task<void> {
            _submitted.push_back({std::move(payload), source});
            if (const std::optional<Completion<bool>> hold = _hold)
                co_await hold->wait();
        };
    }
    // Submissions from now on wait for endSubmissions().
    void holdSubmissions() { _hold = Completion<bool>(); }
    void endSubmissions()
    {
        if (_hold)
            _hold->complete(true);
        _hold.reset();
    }

    const std::vector<SubmittedScan> &submitted() const { return _submitted; }
    std::vector<std::string> payloads() const
    {
        std::vector<std::string> out;
        for (const auto &submission : _submitted)
            out.push_back(submission.payload);
        return out;
    }

private:
    std::vector<SubmittedScan> _submitted;
    std::optional<Completion<bool>> _hold;
};

} // namespace kr::test
