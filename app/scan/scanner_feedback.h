#pragma once
// What a verdict sounds and feels like: a short tone of its kind with a
// haptic pulse of matching strength, a selection click for moving through
// the result cards, and the welcome sound. Tones never overlap: each one
// stops the one before and they start in the order they were asked for.
// Playing never fails its caller; failures are reported and swallowed.

#include "core/raruda_models.h"
#include "platform/audio_playback.h"
#include "platform/haptic_feedback.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

namespace detail {
// Shared by an object and the work it started, which may outlive it.
struct TonePlaybackState;
struct FeedbackPlayerState;
} // namespace detail

enum class ScannerFeedbackKind { success, warning, error };

// "success", "warning", "error".
std::string_view scannerFeedbackKindName(ScannerFeedbackKind kind);

// None for a card still loading: it plays nothing.
std::optional<ScannerFeedbackKind> scannerFeedbackKindFor(ScanStatus status);

// The tone asset of a kind, "audio/scan_success.wav" and so on.
std::string_view scannerToneAsset(ScannerFeedbackKind kind);
inline constexpr std::string_view welcomeSoundAsset = "audio/welcome.mp3";

// The tone of one kind, loaded in advance.
class ScannerTonePool {
public:
    // Stops the tone that start() began; harmless once it has ended or the
    // pool is gone.
    using StopFunction = std::function<QCoro::Task<void>()>;

    virtual ~ScannerTonePool() = default;
    // Plays the tone once from the start.
    virtual QCoro::Task<StopFunction> start() = 0;
    // Releases the players.
    virtual QCoro::Task<void> dispose() = 0;
};

// A pool of exactly one low-latency player of the audio platform.
class AudioPoolScannerTonePool final : public ScannerTonePool {
public:
    // Loads `asset`; the audio platform's PlatformError when it cannot.
    static QCoro::Task<std::unique_ptr<ScannerTonePool>> create(AudioPlayback &audio, std::string asset);

    explicit AudioPoolScannerTonePool(std::unique_ptr<AudioClip> clip);
    QCoro::Task<StopFunction> start() override;
    QCoro::Task<void> dispose() override;

private:
    // Shared so that a stop function can tell whether the clip still exists.
    std::shared_ptr<AudioClip> _clip;
};

// Plays tones one after another. The pools of all kinds are prepared at
// construction, in the order success, warning, error; the first tone may wait
// for them. A kind whose pool could not be made stays silent while the others
// play; its failure reaches the first play of that kind only.
class SerializedTonePlayback {
public:
    using PoolFactory = std::function<QCoro::Task<std::unique_ptr<ScannerTonePool>>(ScannerFeedbackKind)>;

    explicit SerializedTonePlayback(PoolFactory createPool);
    // A playback not disposed yet is disposed in the background.
    ~SerializedTonePlayback();
    SerializedTonePlayback(const SerializedTonePlayback &) = delete;
    SerializedTonePlayback &operator=(const SerializedTonePlayback &) = delete;

    // Ends once this tone has started (or was skipped after disposal).
    QCoro::Task<void> play(ScannerFeedbackKind kind);
    // Lets queued plays pass without sound, stops the current tone and
    // releases every pool. Later plays do nothing. Never fails.
    QCoro::Task<void> dispose();

private:
    std::shared_ptr<detail::TonePlaybackState> _state;
};

// The feedback the scanner page uses.
class ScannerFeedbackPlayer {
public:
    virtual ~ScannerFeedbackPlayer() = default;
    // The kind's tone with the status's haptic; ends once both have started.
    virtual QCoro::Task<void> playScanFeedback(ScanStatus status) = 0;
    virtual QCoro::Task<void> playSelectionTick() = 0;
    virtual QCoro::Task<void> playWelcome() = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// Tones from the bundled assets and haptics of the platform. Both platform
// services must outlive the player and any dispose() still running. The
// player itself may go at any time: work it started carries on without it.
class AssetScannerFeedbackPlayer final : public ScannerFeedbackPlayer {
public:
    AssetScannerFeedbackPlayer(AudioPlayback &audio, HapticFeedback &haptics);
    ~AssetScannerFeedbackPlayer() override;

    QCoro::Task<void> playScanFeedback(ScanStatus status) override;
    QCoro::Task<void> playSelectionTick() override;
    // The welcome sound plays beside the tones, outside their queue.
    QCoro::Task<void> playWelcome() override;
    QCoro::Task<void> dispose() override;

private:
    std::shared_ptr<detail::FeedbackPlayerState> _state;
};

} // namespace kr
