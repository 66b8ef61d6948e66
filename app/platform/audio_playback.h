#pragma once
// Playback of the application's sound assets ("audio/scan_success.wav").
// A loaded clip plays once per play() and can be stopped; releasing the clip
// releases its player.

#include <QCoroTask>

#include <memory>
#include <string>

namespace kr {

class AudioClip {
public:
    virtual ~AudioClip() = default;
    // Plays from the start, cutting off a play still running on this clip.
    virtual void play() = 0;
    virtual void stop() = 0;
};

class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    // Loads the asset into a player of its own, ready to play at once.
    // PlatformError when the asset is missing or cannot be decoded.
    virtual QCoro::Task<std::unique_ptr<AudioClip>> load(std::string asset) = 0;
};

} // namespace kr
