/*
 * Turns scan statuses into tones and haptic pulses, using two shared state objects. The player
 * state holds the platform services, a tone queue and a welcome clip loaded on demand; the tone
 * state holds a pool per kind and the stop function of the tone started last. The public methods
 * pass a shared pointer to free coroutines, so work under way keeps its state after the owning
 * object is destroyed. A status becomes a kind, the kind an asset and a pulse; the tone goes
 * through the serial queue while the pulse starts at once. Disposal sets a flag that the play
 * steps check, drains the queue and only then releases the pools.
 */
#include "scan/scanner_feedback.h"

#include "core/async.h"
#include "core/error_reporting.h"

#include <array>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace kr {

namespace {

// Also the order in which the pools are prepared.
constexpr std::array allKinds{ScannerFeedbackKind::success, ScannerFeedbackKind::warning,
                              ScannerFeedbackKind::error};

// The enum value of a kind is the index of its entry, so warning, value 1, finds the second one.
// The views point at string literals and never dangle.
struct KindTexts {
    std::string_view name;
    std::string_view asset;
};
// In the order of the enum.
constexpr std::array<KindTexts, 3> kindTexts{{
    {"success", "audio/scan_success.wav"},
    {"warning", "audio/scan_warning.wav"},
    {"error", "audio/scan_error.wav"},
}};

// A task cannot carry an exception_ptr as its value: QCoro keeps one itself.
struct Outcome {
    std::exception_ptr failure;
};

// How `task` ended; never throws.
QCoro::Task<Outcome> failureOf(QCoro::Task<void> task)
{
    Outcome outcome;
    try {
        co_await std::move(task);
    } catch (...) {
        // Kept as a value so that a caller can start two tasks side by side and await both, even
        // when the first one fails.
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

QCoro::Task<void> failed(std::exception_ptr failure)
{
    std::rethrow_exception(failure);
    // Never reached, but it makes this function a coroutine. The exception is then held by the
    // task and surfaces when it is awaited, not at the call.
    co_return;
}

// The pulse as a task, also when the platform throws before handing one back.
template<typename Start>
QCoro::Task<void> startPulse(Start start)
{
    // Not a coroutine itself: `start` runs within this call, so its captures need to live no
    // longer than that. A failure inside the returned task is not caught here and reaches whoever
    // awaits it.
    try {
        return start();
    } catch (...) {
        return failed(std::current_exception());
    }
}

QCoro::Task<void> hapticOf(HapticFeedback *haptics, ScannerFeedbackKind kind)
{
    return startPulse([haptics, kind] {
        switch (kind) {
        case ScannerFeedbackKind::success:
            return haptics->mediumImpact();
        case ScannerFeedbackKind::warning:
            return haptics->selectionClick();
        case ScannerFeedbackKind::error:
            break;
        }
        // The error kind breaks out of the switch to get here, and so would a value outside the
        // enum.
        return haptics->heavyImpact();
    });
}

QCoro::Task<void> stopClip(std::weak_ptr<AudioClip> clip)
{
    // The lock keeps the clip alive for the length of the stop call. Once the pool has dropped its
    // clip, this does nothing.
    if (const auto playing = clip.lock())
        playing->stop();
    co_return;
}

QCoro::Task<std::unique_ptr<ScannerTonePool>> loadTonePool(AudioPlayback *audio, std::string asset)
{
    auto clip = co_await audio->load(std::move(asset));
    co_return std::make_unique<AudioPoolScannerTonePool>(std::move(clip));
}

QCoro::Task<std::shared_ptr<AudioClip>> loadSharedClip(AudioPlayback *audio, std::string asset)
{
    // Shared ownership lets several waiting welcome plays, and the disposal, hold the same clip.
    co_return std::shared_ptr<AudioClip>(co_await audio->load(std::move(asset)));
}

} // namespace

std::string_view scannerFeedbackKindName(ScannerFeedbackKind kind)
{
    return kindTexts[std::size_t(kind)].name;
}

std::optional<ScannerFeedbackKind> scannerFeedbackKindFor(ScanStatus status)
{
    // Statuses that break out of the switch end as errors. For example alreadyCheckedIn gives
    // warning, hence the warning tone and a selection click, while invalidTicket gives error and a
    // heavy impact.
    switch (status) {
    case ScanStatus::loading:
        return std::nullopt;
    case ScanStatus::accepted:
        return ScannerFeedbackKind::success;
    case ScanStatus::provisional:
    case ScanStatus::alreadyCheckedIn:
    case ScanStatus::duplicateOfflineScan:
    case ScanStatus::syncPending:
        return ScannerFeedbackKind::warning;
    case ScanStatus::wrongEvent:
    case ScanStatus::invalidTicket:
    case ScanStatus::unknownTicket:
    case ScanStatus::unsupportedVersion:
    case ScanStatus::syncConflict:
    case ScanStatus::processingFailed:
        break;
    }
    return ScannerFeedbackKind::error;
}

std::string_view scannerToneAsset(ScannerFeedbackKind kind)
{
    return kindTexts[std::size_t(kind)].asset;
}

// ---- One tone pool ------------------------------------------------------------

QCoro::Task<std::unique_ptr<ScannerTonePool>> AudioPoolScannerTonePool::create(AudioPlayback &audio,
                                                                               std::string asset)
{
    return loadTonePool(&audio, std::move(asset));
}

AudioPoolScannerTonePool::AudioPoolScannerTonePool(std::unique_ptr<AudioClip> clip) : _clip(std::move(clip)) {}

QCoro::Task<ScannerTonePool::StopFunction> AudioPoolScannerTonePool::start()
{
    // The clip is empty after dispose(), so a late start fails with an error instead of using a
    // null pointer.
    if (!_clip)
        throw StateError("The tone was released.");
    _clip->play();
    // Holds the clip weakly, because the queue keeps this function after the tone has ended. An
    // owning pointer would keep the clip loaded past dispose().
    StopFunction stop = [clip = std::weak_ptr<AudioClip>(_clip)] { return stopClip(clip); };
    co_return stop;
}

QCoro::Task<void> AudioPoolScannerTonePool::dispose()
{
    _clip.reset();
    co_return;
}

// ---- The tone queue -------------------------------------------------------------

struct detail::TonePlaybackState {
    // Holds either a pool or the failure that prevented it. `reported` turns true at the first
    // play that passes the failure on.
    struct Slot {
        std::unique_ptr<ScannerTonePool> pool;
        std::exception_ptr failure;
        bool reported = false;
    };

    SerializedTonePlayback::PoolFactory createPool;
    std::map<ScannerFeedbackKind, Slot> pools;
    // Awaited by plays and by the disposal, hence a shared task.
    SharedTask<void> prepared;
    SerialQueue queue;
    // Stops the tone started last; empty before the first tone and after it has been taken. Only
    // queue steps and the disposal, once the queue is drained, touch it, so it needs no other
    // guard.
    ScannerTonePool::StopFunction stopCurrent;
    bool disposed = false;
    std::optional<SharedTask<void>> disposal;
};

namespace {

using ToneState = std::shared_ptr<detail::TonePlaybackState>;

// Each kind on its own: one broken asset must not silence the other tones.
QCoro::Task<void> preparePools(ToneState state)
{
    for (const auto kind : allKinds) {
        // Ends the loading early after disposal. A pool whose load was already running is still
        // stored below, where the disposal, which waits for this task, finds and releases it.
        if (state->disposed)
            co_return;
        std::unique_ptr<ScannerTonePool> pool;
        std::exception_ptr failure;
        try {
            pool = co_await state->createPool(kind);
        } catch (...) {
            failure = std::current_exception();
        }
        auto &slot = state->pools[kind];
        slot.pool = std::move(pool);
        slot.failure = failure;
    }
}

// Runs as a job of the queue, so no other play step is between its awaits. Disposal can still
// begin at any of them, which is why the flag is tested again after each wait that precedes the
// start.
QCoro::Task<void> playStep(ToneState state, ScannerFeedbackKind kind)
{
    if (state->disposed)
        co_return;
    co_await state->prepared.get();
    if (state->disposed)
        co_return;
    // Taken out before it is called, so a stop that fails is not tried again by the next play or
    // by the disposal.
    if (auto stop = std::exchange(state->stopCurrent, nullptr))
        co_await stop();
    if (state->disposed)
        co_return;
    const auto found = state->pools.find(kind);
    if (found == state->pools.end())
        co_return;
    auto &slot = found->second;
    if (!slot.pool) {
        // A pool that could not be made fails its first play only, so it is
        // reported once, not on every scan.
        if (slot.reported)
            co_return;
        slot.reported = true;
        std::rethrow_exception(slot.failure);
    }
    ScannerTonePool *pool = slot.pool.get();
    auto stop = co_await pool->start();
    // Stored even if disposal began while the tone was starting: the disposal waits for this step
    // to leave the queue, then finds the function and stops the tone.
    state->stopCurrent = std::move(stop);
}

// An empty job. As the queue is serial, its end means that the jobs queued before it have ended.
QCoro::Task<void> drained()
{
    co_return;
}

QCoro::Task<void> disposeTones(ToneState state)
{
    // Set before the drain, so plays still waiting in the queue return at their first check
    // instead of sounding.
    state->disposed = true;
    co_await state->queue.run(drained);
    if (auto stop = std::exchange(state->stopCurrent, nullptr))
        co_await failureOf(stop());
    // Without a play nobody has waited for the preparation yet. Clearing the pools while it still
    // ran would let it add one afterwards that nobody releases.
    co_await state->prepared.get();
    // The disposals are all started before the first is awaited, and failureOf keeps one failure
    // from skipping the rest. The pools must stay in the map until the last has ended, as the
    // tasks work on them.
    std::vector<QCoro::Task<Outcome>> disposals;
    for (auto &entry : state->pools) {
        if (entry.second.pool)
            disposals.push_back(failureOf(entry.second.pool->dispose()));
    }
    for (auto &disposal : disposals)
        co_await std::move(disposal);
    state->pools.clear();
}

} // namespace

SerializedTonePlayback::SerializedTonePlayback(PoolFactory createPool)
    : _state(std::make_shared<detail::TonePlaybackState>())
{
    _state->createPool = std::move(createPool);
    // Must follow the line above: the preparation starts running at once and calls createPool.
    _state->prepared = SharedTask<void>(preparePools(_state));
}

SerializedTonePlayback::~SerializedTonePlayback()
{
    if (!_state->disposal)
        startDetached(dispose(), "dispose-scan-tones");
}

QCoro::Task<void> SerializedTonePlayback::play(ScannerFeedbackKind kind)
{
    // The job may run after this object is gone, so it holds the state and not `this`.
    auto state = _state;
    return state->queue.run([state, kind] { return playStep(state, kind); });
}

QCoro::Task<void> SerializedTonePlayback::dispose()
{
    // The first call starts the work and later calls wait for the same task, so pools are released
    // once.
    if (!_state->disposal)
        _state->disposal = SharedTask<void>(disposeTones(_state));
    return _state->disposal->get();
}

// ---- The player ---------------------------------------------------------------------

struct detail::FeedbackPlayerState {
    // The factory captures the address of the audio service, not of this state, because the tone
    // state may outlive the player state.
    FeedbackPlayerState(AudioPlayback &audio, HapticFeedback &haptics)
        : audio(audio), haptics(haptics), tones([audio = &audio](ScannerFeedbackKind kind) {
              return AudioPoolScannerTonePool::create(*audio, std::string(scannerToneAsset(kind)));
          })
    {
    }

    AudioPlayback &audio;
    HapticFeedback &haptics;
    SerializedTonePlayback tones;
    // The welcome sound is loaded on its first play and kept.
    std::optional<SharedTask<std::shared_ptr<AudioClip>>> welcome;
    bool welcomeFailureReported = false;
    bool disposed = false;
    std::optional<SharedTask<void>> disposal;
};

namespace {

using PlayerState = std::shared_ptr<detail::FeedbackPlayerState>;

QCoro::Task<void> playFeedback(PlayerState state, ScanStatus status)
{
    const auto kind = scannerFeedbackKindFor(status);
    if (!kind || state->disposed)
        co_return;
    // Both start now; the tone may still wait for its turn.
    auto tone = failureOf(state->tones.play(*kind));
    auto haptic = failureOf(hapticOf(&state->haptics, *kind));
    auto failure = (co_await std::move(tone)).failure;
    const auto hapticFailure = (co_await std::move(haptic)).failure;
    // One report per scan: when both fail, the tone's failure is reported and the haptic's is
    // dropped.
    if (!failure)
        failure = hapticFailure;
    if (failure) {
        Json context = Json::object();
        context["feedback"] = Json::object();
        context["feedback"]["kind"] = std::string(scannerFeedbackKindName(*kind));
        co_await reportHandledError(failure, {}, "play-scan-feedback", std::move(context));
    }
}

QCoro::Task<void> playTick(PlayerState state)
{
    if (state->disposed)
        co_return;
    auto *haptics = &state->haptics;
    const auto outcome = co_await failureOf(startPulse([haptics] { return haptics->selectionClick(); }));
    if (outcome.failure)
        co_await reportHandledError(outcome.failure, {}, "play-scan-selection-haptic");
}

QCoro::Task<void> playWelcomeSound(PlayerState state)
{
    if (state->disposed)
        co_return;
    // Set before anything is awaited, so two quick plays share one load. It also stays set after a
    // failure, so a broken asset is not loaded again.
    if (!state->welcome)
        state->welcome.emplace(loadSharedClip(&state->audio, std::string(welcomeSoundAsset)));
    std::exception_ptr failure;
    try {
        // A copy, because the disposal resets the optional while this play may still be waiting on
        // the load.
        const auto load = *state->welcome;
        const auto clip = co_await load.get();
        // Disposal may have begun during the load; playing now would start a sound after
        // everything was told to stop.
        if (state->disposed)
            co_return;
        clip->play();
    } catch (...) {
        failure = std::current_exception();
    }
    // A welcome sound that cannot be loaded stays silent; one report tells.
    if (!failure || state->welcomeFailureReported)
        co_return;
    state->welcomeFailureReported = true;
    co_await reportHandledError(failure, {}, "play-welcome-feedback");
}

QCoro::Task<void> disposeWelcome(PlayerState state)
{
    if (!state->welcome)
        co_return;
    const auto load = *state->welcome;
    try {
        // Waits for a load still under way, so that disposal does not end before the clip has
        // arrived and been stopped.
        const auto clip = co_await load.get();
        clip->stop();
    } catch (...) {
        // It never loaded: nothing to stop.
    }
    state->welcome.reset();
}

QCoro::Task<void> disposePlayer(PlayerState state)
{
    state->disposed = true;
    // Both disposals are started before either is awaited, so a slow welcome load does not delay
    // silencing the tones.
    auto tones = state->tones.dispose();
    auto welcome = disposeWelcome(state);
    co_await std::move(tones);
    co_await std::move(welcome);
}

} // namespace

AssetScannerFeedbackPlayer::AssetScannerFeedbackPlayer(AudioPlayback &audio, HapticFeedback &haptics)
    : _state(std::make_shared<detail::FeedbackPlayerState>(audio, haptics))
{
}

AssetScannerFeedbackPlayer::~AssetScannerFeedbackPlayer()
{
    if (!_state->disposal)
        startDetached(dispose(), "dispose-scan-feedback");
}

QCoro::Task<void> AssetScannerFeedbackPlayer::playScanFeedback(ScanStatus status)
{
    return playFeedback(_state, status);
}

QCoro::Task<void> AssetScannerFeedbackPlayer::playSelectionTick()
{
    return playTick(_state);
}

QCoro::Task<void> AssetScannerFeedbackPlayer::playWelcome()
{
    return playWelcomeSound(_state);
}

QCoro::Task<void> AssetScannerFeedbackPlayer::dispose()
{
    // Kept like the tone queue's disposal: the destructor sees that it exists and does not start a
    // second one.
    if (!_state->disposal)
        _state->disposal = SharedTask<void>(disposePlayer(_state));
    return _state->disposal->get();
}

} // namespace kr
