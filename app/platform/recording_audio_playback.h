#pragma once
// Audio for tests: records every load, play and stop as a line such as
// "play audio/scan_success.wav"; chosen assets fail to load, and loads can be
// held back to stand for slow decoding.

#include "core/async.h"
#include "platform/audio_playback.h"

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kr {

class RecordingAudioPlayback final : public AudioPlayback {
public:
    QCoro::Task<std::unique_ptr<AudioClip>> load(std::string asset) override;

    void failLoading(std::string asset) { _failing.insert(std::move(asset)); }
    // Loads started from now on finish only after releaseLoads().
    void holdLoads();
    void releaseLoads();
    const std::vector<std::string> &events() const { return *_events; }
    void clearEvents() { _events->clear(); }

private:
    // Shared with the clips, which may outlive this object.
    std::shared_ptr<std::vector<std::string>> _events = std::make_shared<std::vector<std::string>>();
    std::set<std::string> _failing;
    std::optional<Completion<bool>> _hold;
};

} // namespace kr
