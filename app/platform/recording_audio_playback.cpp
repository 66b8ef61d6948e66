/*
 * Appends a line for each load, play, stop and clip release to one list that the loader shares
 * with its clips, so the lines show the order across all of them. A held load is logged at once
 * but hands out its clip, or throws, only after the release.
 */
#include "platform/recording_audio_playback.h"

#include "core/errors.h"

namespace kr {

namespace {

class RecordingClip final : public AudioClip {
public:
    RecordingClip(std::string asset, std::shared_ptr<std::vector<std::string>> events)
        : _asset(std::move(asset)), _events(std::move(events))
    {
    }
    ~RecordingClip() override { _events->push_back("release " + _asset); }
    void play() override { _events->push_back("play " + _asset); }
    void stop() override { _events->push_back("stop " + _asset); }

private:
    std::string _asset;
    std::shared_ptr<std::vector<std::string>> _events;
};

} // namespace

QCoro::Task<std::unique_ptr<AudioClip>> RecordingAudioPlayback::load(std::string asset)
{
    _events->push_back("load " + asset);
    // Decided before the wait, so failLoading during a hold affects only later loads.
    const bool fails = _failing.contains(asset);
    auto events = _events;
    if (_hold) {
        // Waits on a copy, because releaseLoads empties _hold while this coroutine may still be
        // suspended.
        const auto hold = *_hold;
        co_await hold.wait();
    }
    if (fails)
        throw PlatformError("audio_load_failed", "The sound \"" + asset + "\" could not be loaded.");
    co_return std::make_unique<RecordingClip>(std::move(asset), std::move(events));
}

void RecordingAudioPlayback::holdLoads()
{
    if (!_hold)
        _hold.emplace();
}

void RecordingAudioPlayback::releaseLoads()
{
    if (_hold)
        _hold->complete(true);
    _hold.reset();
}

} // namespace kr
