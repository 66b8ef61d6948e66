/*
 * Runs the scanner page of one event. Reads from the camera, the scanner field, key bursts and
 * typed codes meet in submitScan; runSubmission hands them to the scan engine and turns the card
 * that comes back into sounds. Sheets, dialogs and closing pause the camera through pauseInput and
 * give it back when they end. The page can be destroyed while its coroutines are suspended, so
 * they test a watch or a QPointer before they touch members again. One submission at a time owns
 * the guest capture, and others wait for its end. Back requests are refused and go through
 * handleCloseRequest, which first tries to send pending check-ins.
 */
#include "screens/scanner/scanner_page_model.h"

#include "screens/scanner/guest_capture_review_sheet.h"
#include "screens/scanner/guest_capture_sheet.h"
#include "screens/scanner/guest_policy_sheet.h"
#include "screens/scanner/guest_search_sheet.h"
#include "screens/session/pairing_page_model.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "core/text.h"
#include "scan/scanner_launch_profile.h"
#include "ui/dialogs.h"
#include "ui/snack_bars.h"

#include <utility>

namespace kr {

namespace {

const QString feedbackFailureText = QStringLiteral("Could not clear scan feedback. Please try again.");
const QString unreachableText = QStringLiteral("The backend is currently unreachable.");
const QString notTakenDuringGuestDetailsText =
    QStringLiteral("Scan not taken: finish the guest details first, then scan again.");
const QString notTakenIntoFieldText =
    QStringLiteral("Scan not taken: the scanner typed into a field of the open sheet. Close it, then scan again.");
const QString feedbackInfoText = QStringLiteral(
    "Scan sounds are bundled for offline use and play through your device media volume. The spoken Welcome "
    "prompt is made by a speech synthesiser.");

// A refusal as the operator reads it: the engine's own words (a failure of
// another kind in plain words), without the prefix that marks a state error
// elsewhere.
QString refusalText(std::exception_ptr failure)
{
    // A failure without a message gives an empty text rather than an error here.
    std::string text = AppController::errorMessageFor(std::move(failure)).value_or(std::string());
    constexpr std::string_view prefix = "Bad state: ";
    // The marker is cut out wherever it first stands, not just at the start: "Sync: Bad state:
    // closed" becomes "Sync: closed".
    if (const size_t at = text.find(prefix); at != std::string::npos)
        text.erase(at, prefix.size());
    return QString::fromStdString(text);
}

// Builds the question asked before a guest found by search is admitted. It shows the masked forms
// of e-mail and phone, and leaves out the note when it is empty.
Confirmation guestCheckInConfirmation(const TicketSnapshot &ticket)
{
    std::vector<DialogLine> lines{{QString::fromStdString(ticket.ticketHolderName()), true, 0},
                                  {QString::fromStdString(ticket.ticketName()), false, 4}};
    if (!ticket.note().empty())
        lines.push_back({QString::fromStdString(ticket.note()), false, 4});
    // The wide gap belongs to the first contact that exists, since the value changes after a line
    // has been added. With both contacts the gaps are 12 and 4; with a phone alone, the phone gets
    // 12.
    int contactGap = 12;
    for (const auto &contact : {ticket.maskedEmail(), ticket.maskedPhone()}) {
        if (!contact)
            continue;
        lines.push_back({QString::fromStdString(*contact), false, contactGap});
        contactGap = 4;
    }
    lines.push_back({QStringLiteral("This will admit this ticket at the current event."), false, 20});
    return {.routeName = QString::fromLatin1(ScannerPageModel::confirmCheckInRoute),
            .title = QStringLiteral("Confirm and check in?"),
            .text = {},
            .cancelLabel = QStringLiteral("Cancel"),
            .confirmLabel = QStringLiteral("Confirm and check in"),
            .destructive = false,
            .lines = std::move(lines)};
}

// Takes the camera by value, so the coroutine's own frame keeps it until dispose has ended. The
// page's destructor can then return without waiting.
QCoro::Task<void> disposeCamera(std::unique_ptr<CameraInputController> camera)
{
    co_await camera->dispose();
}

// Owns the player for the length of its disposal, as disposeCamera does with the camera.
QCoro::Task<void> disposePlayer(std::unique_ptr<ScannerFeedbackPlayer> player)
{
    co_await player->dispose();
}

// Hands the sync's end to whoever still waits; a failure nobody waits for any
// more passes on to the detached runner, which reports it.
QCoro::Task<void> settleClosingSync(Completion<std::optional<SyncOutcome>> ended, QCoro::Task<SyncOutcome> sync)
{
    try {
        ended.complete(co_await std::move(sync));
    } catch (...) {
        if (!ended.fail(std::current_exception()))
            throw;
    }
}

// One is the single singular form: 1 gives "1 check-in", 0 and 3 give "0 check-ins" and "3
// check-ins".
QString checkIns(int64_t count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" check-in") : QStringLiteral(" check-ins"));
}

} // namespace

// Binds the page's sync functions to the application controller. Each holds it weakly, so they may
// be called after it has gone: the two that owe a result throw a StateError, scheduleSync does
// nothing, and the queries answer with false, null, zero or an empty delivery.
ScannerPageSync ScannerPageSync::of(AppController *appController)
{
    QPointer<AppController> app(appController);
    ScannerPageSync sync;
    sync.syncEvent = [app](EventSummary event) -> QCoro::Task<SyncOutcome> {
        if (!app)
            throw StateError("The application controller is gone.");
        return app->syncEvent(std::move(event));
    };
    sync.refreshPendingScanCount = [app]() -> QCoro::Task<int64_t> {
        if (!app)
            throw StateError("The application controller is gone.");
        return app->refreshPendingScanCount();
    };
    sync.scheduleSync = [app](std::string reason, std::chrono::milliseconds debounce) {
        if (app)
            app->scheduleSync(std::move(reason), debounce);
    };
    sync.isAuthenticated = [app] { return app && app->isAuthenticated(); };
    sync.canUploadScans = [app] { return app && app->canUploadScans(); };
    sync.coordinator = [app]() -> LocalSessionCoordinator * { return app ? app->coordinator() : nullptr; };
    sync.delivery = [app] { return app ? UploadDelivery::of(*app) : UploadDelivery(); };
    sync.backendTimeOffset = [app] { return app ? app->backendTimeOffset() : std::chrono::microseconds::zero(); };
    return sync;
}

// Binds the guest sheets to the functions that open them. A caller that supplies its own set must
// fill capture and chooseMatch, which are called without a check; an empty policy or review merely
// turns its menu action off.
ScannerGuestSheets ScannerGuestSheets::sheets()
{
    ScannerGuestSheets sheets;
    sheets.capture = [](QPointer<Navigator> navigator, TicketSnapshot ticket, GuestCapturePolicy policy) {
        return openGuestCaptureSheet(std::move(navigator), std::move(ticket), std::move(policy));
    };
    sheets.chooseMatch = [](QPointer<Navigator> navigator, Json answer) {
        return showGuestMatchChooser(std::move(navigator), std::move(answer));
    };
    sheets.policy = [](QPointer<Navigator> navigator, AppController &controller, std::string eventUuid,
                       GuestCapturePolicy current) {
        return openGuestPolicySheet(std::move(navigator), controller, std::move(eventUuid), std::move(current));
    };
    sheets.review = [](QPointer<Navigator> navigator, AppController &controller, std::string eventUuid) {
        return openGuestCaptureReviewSheet(std::move(navigator), controller, std::move(eventUuid));
    };
    return sheets;
}

// A given sync set counts as a whole: without syncEvent it is replaced entirely by the
// controller's. A caller that supplies syncEvent must therefore also supply
// refreshPendingScanCount and scheduleSync, which the closing flow calls unchecked.
ScannerPageModel::ScannerPageModel(Dependencies d, QObject *parent)
    : PageModel(parent), _event(std::move(d.event)), _scanController(std::move(d.scanController)),
      _appController(d.appController), _ui(d.ui), _clock(d.clock), _reporting(std::move(d.reporting)),
      _sync(d.sync.syncEvent ? std::move(d.sync) : ScannerPageSync::of(d.appController)),
      _guestSheets(std::move(d.guestSheets)), _submitToEngine(std::move(d.submitToEngine)), _lifecycle(d.lifecycle), _feedbackPlayer(std::move(d.feedbackPlayer)),
      _welcomeTimer(d.clock.createTimer())
{
    if (!_submitToEngine) {
        // The engine outlives each submission: the submission holds it.
        _submitToEngine = [controller = _scanController](std::string payload, ScanSource source,
                                                         ScanController::RequestGuestCapture requestGuestCapture,
                                                         ScanController::ConfirmGuestMatch confirmGuestMatch) {
            return controller->submit(std::move(payload), source, std::move(requestGuestCapture),
                                      std::move(confirmGuestMatch));
        };
    }
    // The page's own back requests start the closing flow instead.
    setPopAllowed(false);

    const ScannerLaunchProfile profile = ScannerLaunchProfile::forSize(d.screenSize);
    // Tab 0 is the external scanner with its field, tab 1 the camera.
    _tabIndex = profile.initialTab == ScannerInitialTab::camera ? 1 : 0;

    // The inputs keep these functions, and the camera is still being disposed after the page has
    // gone. A read that arrives then finds the pointer empty and gets a task that has already
    // ended.
    QPointer<ScannerPageModel> self(this);
    SubmitScan submit = [self](std::string payload, ScanSource source) -> QCoro::Task<void> {
        if (!self)
            return []() -> QCoro::Task<void> { co_return; }();
        return self->submitScan(std::move(payload), source);
    };
    _camera = std::make_unique<CameraInputController>(std::move(d.reader), submit, _clock, _reporting);
    _keyboardInput = new KeyboardScannerInput(submit, this);
    _manualInput = new ManualInputField(submit, [this] { manualInputRejected(); }, this);
    _deck = new ScanFeedbackDeck(
        [this] { playSelectionTick(); },
        [self](ScanResultCardModel card) -> QCoro::Task<void> {
            if (!self)
                return []() -> QCoro::Task<void> { co_return; }();
            return self->dismissFeedback(std::move(card));
        },
        [self](std::set<std::string> ids) -> QCoro::Task<void> {
            if (!self)
                return []() -> QCoro::Task<void> { co_return; }();
            return self->clearFeedback(std::move(ids));
        },
        _clock, this);
    _statusBar = new ScannerSessionStatusBar(_scanController.get(), _appController, _ui, _clock, this);
    _alerts = new ScannerStationAlerts(this);

    _keyBurst = new KeyBurst(_clock, this);
    // A burst with its code is submitted, while one that went into some other field is just
    // refused with a message.
    connect(_keyBurst, &KeyBurst::burst, this, &ScannerPageModel::takeKeyBurst);
    connect(_keyBurst, &KeyBurst::burstIntoField, this, &ScannerPageModel::keyBurstIntoField);
    connect(_camera.get(), &CameraInputController::externalScannerRequested, this, [this] { setTabIndex(0); });
    connect(_deck, &ScanFeedbackDeck::actionEnded, this, &ScannerPageModel::refocusScannerField);
    connect(_deck, &ScanFeedbackDeck::keyPassedOn, this, &ScannerPageModel::onDeckKeyPassedOn);
    connect(_welcomeTimer.get(), &ClockTimer::timeout, this, [this] { onWelcome(_submitGeneration); });
    if (_lifecycle)
        connect(_lifecycle, &AppLifecycle::changed, this, &ScannerPageModel::onLifecycle);
    if (_ui.navigator)
        connect(_ui.navigator, &Navigator::routesChanged, this, &ScannerPageModel::onRoutesChanged);
    if (_appController) {
        // The controller may have a different coordinator after a change, so the subscription is
        // renewed before views are told to read the state again.
        connect(_appController, &AppController::changed, this, [this] {
            watchCoordinator();
            updateAlerts();
            Q_EMIT stateChanged();
        });
    }
    watchCoordinator();

    if (_scanController) {
        // The stored cards of unknown codes show what was read, as live ones do.
        for (const auto &[id, read] : _scanController->storedReads())
            _deck->rememberRead(read);
        _deck->setResults(_scanController->visibleResults());
        // The listener holds the bare page pointer, so the destructor has to remove it through the
        // handle kept here.
        _listener = _scanController->addListener([this] {
            _deck->setResults(_scanController->visibleResults());
            updateAlerts();
        });
    }
    updateAlerts();
    // The External tab's field until the view is shown.
    _keyboardInput->setActive(_tabIndex == 0);
}

ScannerPageModel::~ScannerPageModel()
{
    // A QPointer to the page is not cleared until the QObject base is destroyed. This flag covers
    // the time before that, while the destructor below is already taking members away.
    _disposed = true;
    _inputPaused = true;
    _welcomeTimer->stop();
    // The engine is shared and may have been disposed before the page; its listener is then left
    // alone.
    if (_scanController && !_scanController->isDisposed())
        _scanController->removeListener(_listener);
    // Both finish on their own: the camera is stopped and released, the
    // player lets its sounds go.
    startDetached(disposeCamera(std::move(_camera)), "camera-dispose");
    if (_feedbackPlayer)
        startDetached(disposePlayer(std::move(_feedbackPlayer)), "dispose-scan-feedback");
}

QString ScannerPageModel::title() const
{
    return QString::fromStdString(_event.name());
}

// Runs on changes of the engine and of the application controller alike, and passes all three
// inputs each time, so neither caller needs to know which of them changed.
void ScannerPageModel::updateAlerts()
{
    if (!_scanController || _scanController->isDisposed())
        return;
    _alerts->update(_scanController->storageFailure(), _scanController->manifest().admissionTimeContractVersion(),
                    _sync.backendTimeOffset ? _sync.backendTimeOffset() : std::chrono::microseconds::zero());
}

LocalSessionCoordinator *ScannerPageModel::coordinator() const
{
    return _sync.coordinator ? _sync.coordinator() : nullptr;
}

// A coordinator alone is not enough: pairing also needs a running session.
bool ScannerPageModel::canOpenPairing() const
{
    const LocalSessionCoordinator *current = coordinator();
    return current && current->session().has_value();
}

// Moves the page's subscription to the coordinator now in use. It can be called at any time, since
// an unchanged coordinator returns early and cannot be connected twice.
void ScannerPageModel::watchCoordinator()
{
    // "Add more device" follows the coordinator's session as it comes and goes.
    LocalSessionCoordinator *current = coordinator();
    if (current == _watchedCoordinator)
        return;
    // The old connection goes before the new one is made. The exchange leaves an empty handle, so
    // with no new coordinator a later call disconnects nothing.
    QObject::disconnect(std::exchange(_coordinatorSubscription, {}));
    _watchedCoordinator = current;
    if (current)
        _coordinatorSubscription =
            connect(current, &LocalSessionCoordinator::changed, this, &ScannerPageModel::stateChanged);
}

void ScannerPageModel::showSnackBar(const QString &text, std::chrono::milliseconds duration)
{
    if (!_ui.snackBars)
        return;
    // The message on show is taken down first, so the newest one appears at once.
    _ui.snackBars->hideCurrent();
    _ui.snackBars->show(text, duration);
}

// Takes the member itself by reference and emits just on a real change, so callers may set a flag
// again without causing a needless refresh.
void ScannerPageModel::setFlag(bool &flag, bool value)
{
    if (flag == value)
        return;
    flag = value;
    Q_EMIT stateChanged();
}

// ---- Tabs, lifecycle and focus ----------------------------------------------------

void ScannerPageModel::viewReady()
{
    // Forced, because the constructor sets up the scanner field but does not tell the camera which
    // tab is showing. A page that starts on the camera tab tells it here.
    onTabChanged(true);
}

void ScannerPageModel::setTabIndex(int index)
{
    // Anything other than 1 falls back to the external tab: both -1 and 7 become 0.
    index = index == 1 ? 1 : 0;
    if (index != _tabIndex) {
        _tabIndex = index;
        Q_EMIT tabIndexChanged();
        Q_EMIT stateChanged();
    }
    onTabChanged(false);
}

// Passes the tab on to the inputs. _lastTabIndex is the tab they were last told of, kept apart
// from _tabIndex, which the view reads; without force, an equal pair means there is nothing to do.
void ScannerPageModel::onTabChanged(bool force)
{
    if (!force && _tabIndex == _lastTabIndex)
        return;
    _lastTabIndex = _tabIndex;
    const bool cameraTab = _tabIndex == 1;
    // Leaving the camera ends its hold, turns torch and screen light off and
    // stops it; the field takes the focus. Showing it takes the focus away.
    _keyboardInput->setActive(!cameraTab);
    _camera->setCameraTabActive(cameraTab);
}

void ScannerPageModel::onLifecycle(AppLifecycleState state)
{
    // On the desktop a window that merely lost the focus is still in front,
    // and regaining the focus is not reported as a return: only hiding,
    // suspension and the end of the application count as leaving.
    _appResumed = state == AppLifecycleState::resumed || state == AppLifecycleState::inactive;
    // A welcome still waiting is given up when the application leaves the front, and is not
    // started again on return.
    if (!_appResumed)
        _welcomeTimer->stop();
    _camera->setAppResumed(_appResumed);
}

void ScannerPageModel::onRoutesChanged()
{
    NavigatorRoute *own = route();
    if (!own || !_ui.navigator)
        return;
    // Just the step from covered to uncovered matters. With a dialog above a sheet, closing the
    // dialog leaves the page covered, and the focus comes back when the sheet goes too.
    const bool covered = _ui.navigator->top() != own;
    const bool uncovered = _covered && !covered;
    setFlag(_covered, covered);
    // Whatever covered the page took the keyboard focus with it.
    if (uncovered)
        refocusScannerField();
}

// Does nothing on the camera tab, so callers can ask for the focus without checking the tab
// themselves.
void ScannerPageModel::refocusScannerField()
{
    if (!_disposed && _tabIndex == 0)
        _keyboardInput->requestFocus();
}

void ScannerPageModel::onDeckKeyPassedOn(int key, const QString &text)
{
    // A keyboard scanner types into whatever has the focus: when that is the
    // deck (it was clicked), its code still belongs to the scanner field.
    if (_tabIndex != 0)
        return;
    // Enter ends a code, so what the field has gathered is submitted as if Enter had been pressed
    // there.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        _keyboardInput->requestFocus();
        _keyboardInput->submit();
        return;
    }
    // Some keys carry text that is not printable, such as Escape or Tab; they must not become part
    // of a code.
    if (text.isEmpty() || !text.at(0).isPrint())
        return;
    // This character went to the deck and has to be appended by hand. Once the focus has moved,
    // the rest of the code reaches the field directly.
    _keyboardInput->setText(_keyboardInput->text() + text);
    _keyboardInput->requestFocus();
}

void ScannerPageModel::takeKeyBurst(const QString &code)
{
    if (_disposed)
        return;
    // submitScan would drop this read without a word. Refusing it here lets the operator hear and
    // see that the code was not taken.
    if (_guestCaptureOpen) {
        showReadNotTaken(notTakenDuringGuestDetailsText);
        return;
    }
    startDetached(submitKeyBurst(code.toStdString()), "submit-scan");
}

QCoro::Task<void> ScannerPageModel::submitKeyBurst(std::string code)
{
    // The watch is taken before the first co_await and lives in the coroutine's frame. It can
    // still say whether the page exists when the page's own members may no longer be touched.
    auto watch = _alive.watch();
    co_await submitScan(std::move(code), ScanSource::externalInput);
    // As after the field's own Enter: the next code lands in the field.
    if (watch.alive() && keepsScannerFocus())
        refocusScannerField();
}

void ScannerPageModel::keyBurstIntoField()
{
    // There is nothing to submit here, since the signal brings no code. The text depends on
    // whether guest details are being entered or some other field took the keys.
    if (!_disposed)
        showReadNotTaken(_guestCaptureOpen ? notTakenDuringGuestDetailsText : notTakenIntoFieldText);
}

void ScannerPageModel::showReadNotTaken(const QString &why)
{
    // The error tone: the operator may not be looking at the screen.
    cancelWelcomeCue();
    // The status is used for its tone alone, and no card is made. With the cue cancelled first,
    // the welcome of an earlier accepted read cannot follow the error tone.
    playFeedback(ScanStatus::invalidTicket);
    showSnackBar(why, SnackBarHost::defaultDuration);
}

// ---- Pausing input ------------------------------------------------------------------

QCoro::Task<void> ScannerPageModel::pauseInput()
{
    // Set before the camera has stopped, so a guest search or menu sheet asked for meanwhile is
    // already refused. This is a flag and not a count: one resumeInput ends the pause however many
    // calls began it.
    setFlag(_inputPaused, true);
    co_await _camera->pause();
}

void ScannerPageModel::resumeInput()
{
    setFlag(_inputPaused, false);
    // The destructor moves the camera out, so a page being destroyed has none to resume.
    if (!_disposed)
        _camera->resume();
}

// ---- Submitting a read ----------------------------------------------------------------

void ScannerPageModel::cancelWelcomeCue()
{
    // Stopping the timer handles a welcome already due; the new generation handles one not yet
    // started. If read A runs as generation 5 and read B moves it to 6, A's result still plays its
    // feedback but no longer starts a welcome.
    ++_submitGeneration;
    _welcomeTimer->stop();
}

void ScannerPageModel::onWelcome(uint64_t generation)
{
    // Conditions are tested again when the timer fires, because the page or the application may
    // have changed during the delay.
    if (_disposed || !_appResumed || generation != _submitGeneration || !_feedbackPlayer)
        return;
    startDetached(_feedbackPlayer->playWelcome(), "play-welcome");
}

void ScannerPageModel::playFeedback(ScanStatus status)
{
    // Detached, so a read does not wait for its sound. Without a player the page is silent.
    if (_feedbackPlayer)
        startDetached(_feedbackPlayer->playScanFeedback(status), "play-scan-feedback");
}

QCoro::Task<void> ScannerPageModel::submitScan(std::string payload, ScanSource source)
{
    // Trimming is just the test for an empty read; the payload goes on with its white space
    // untouched. Reads during guest capture end here silently, so inputs that owe the operator a
    // message must give it before calling.
    if (text::trimWhiteSpace(payload).empty() || _guestCaptureOpen || _disposed)
        co_return;
    co_await runSubmission(std::move(payload), source);
}

QCoro::Task<void> ScannerPageModel::runSubmission(std::string payload, ScanSource source)
{
    // From here to the end the page may vanish at any co_await. Failures are reported and heard
    // but not passed on, so an input can await its read without handling errors.
    auto watch = _alive.watch();
    cancelWelcomeCue();
    // Taken after the cancel above, so it is this read's own generation. Any later cancel makes
    // the two differ.
    const uint64_t generation = _submitGeneration;
    // Separate from the generation, which also moves on for refused reads and guest check-ins. The
    // serial names the owner of a guest capture and must not change while that submission runs.
    const uint64_t submission = ++_submissionSerial;
    // Kept for the submission's length, whatever happens to the page.
    const EngineSubmit submitToEngine = _submitToEngine;
    // The engine may call back after the page has gone, so the callbacks hold it weakly and answer
    // with a cancel or no choice.
    QPointer<ScannerPageModel> self(this);
    // Done before the engine is asked, so the read is known by the time its card reaches the deck.
    _deck->rememberRead(payload);
    try {
        const std::optional<ScanResultCardModel> card = co_await submitToEngine(
            payload, source,
            [self, submission](TicketSnapshot ticket, GuestCapturePolicy policy) {
                return requestGuestCapture(self, submission, std::move(ticket), std::move(policy));
            },
            [self](Json request) { return confirmGuestMatch(self, std::move(request)); });
        // A submission may end without a card; then there is neither a breadcrumb nor a sound.
        if (watch.alive() && !_disposed && card) {
            // The breadcrumb carries the source and the status, not the code that was read.
            _reporting.breadcrumb("scan.completed", Json{{"source", std::string(writtenForm(source))},
                                                         {"status", std::string(writtenForm(card->status()))}});
            playFeedback(card->status());
            // The welcome follows an accepted ticket after a delay, and just if nothing has
            // cancelled the cue since this read began.
            if (card->status() == ScanStatus::accepted && _submitGeneration == generation)
                _welcomeTimer->start(welcomeDelay, true);
        }
    } catch (...) {
        const auto failure = std::current_exception();
        if (watch.alive()) {
            _reporting.report(failure, "submit-scan");
            if (!_disposed)
                playFeedback(ScanStatus::syncConflict);
        }
    }
    // Only the submission that asked for guest details ends their pause.
    if (watch.alive() && _guestCaptureOpen && _guestCaptureOwner == submission)
        finishGuestCapture();
}

// ---- Guest capture for the scan engine -----------------------------------------------

QCoro::Task<GuestCaptureDecision> ScannerPageModel::requestGuestCapture(QPointer<ScannerPageModel> page,
                                                                        uint64_t submission, TicketSnapshot ticket,
                                                                        GuestCapturePolicy policy)
{
    // Another code's sheet is being answered: this request waits its turn.
    while (page && page->_guestCaptureOpen && page->_guestCaptureOwner != submission) {
        // Copied, as the page may go during the wait. The loop tests again afterwards: of several
        // waiting requests the first to resume takes the capture, and the others wait for the next
        // end. A submission does not wait for itself, because its own capture ends when it does.
        const Completion<bool> ended = page->_guestCaptureEnded;
        co_await ended.wait();
    }
    // A page that has gone answers with a cancel, so the engine's submission can still finish.
    if (!page || page->_disposed)
        co_return GuestCaptureDecision::cancel();
    // When the same submission asks a second time, the completion stays as it is, since other
    // requests may already be waiting on it.
    if (!page->_guestCaptureOpen)
        page->_guestCaptureEnded = Completion<bool>();
    // Open and owner are set before the co_await below. A request that arrives while the camera is
    // stopping then sees the capture as taken.
    page->_guestCaptureOpen = true;
    page->_guestCaptureOwner = submission;
    page->_camera->dropParkedCode();
    co_await page->pauseInput();
    if (!page || page->_disposed)
        co_return GuestCaptureDecision::cancel();
    // The capture stays open after the sheet has closed. The engine still has to work with the
    // decision, and runSubmission ends the pause once that is done.
    const GuestCaptureDecision decision =
        co_await page->_guestSheets.capture(page->_ui.navigator, std::move(ticket), std::move(policy));
    co_return page ? decision : GuestCaptureDecision::cancel();
}

QCoro::Task<std::optional<Json>> ScannerPageModel::confirmGuestMatch(QPointer<ScannerPageModel> page, Json request)
{
    if (!page || page->_disposed)
        co_return std::nullopt;
    // No value means that no match was chosen, and also that the page went while the chooser was
    // open.
    const std::optional<Json> chosen = co_await page->_guestSheets.chooseMatch(page->_ui.navigator, std::move(request));
    co_return page ? chosen : std::nullopt;
}

void ScannerPageModel::finishGuestCapture()
{
    // Both are cleared before the focus is asked for and the waiters are woken, so whatever runs
    // next sees the capture as free.
    _guestCaptureOpen = false;
    _guestCaptureOwner = 0;
    _camera->dropParkedCode();
    resumeInput();
    refocusScannerField();
    // Last on purpose: a waiting request may take the capture as soon as it is woken, and steps
    // after this one would undo its pause and its ownership.
    _guestCaptureEnded.complete(true);
}

// ---- Typed codes and the deck ---------------------------------------------------------

void ScannerPageModel::manualInputRejected()
{
    cancelWelcomeCue();
    playFeedback(ScanStatus::invalidTicket);
}

void ScannerPageModel::playSelectionTick()
{
    if (!_feedbackPlayer)
        return;
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine's frame, while captures would die with this local lambda when the function
    // returns, before the tick has ended.
    auto tick = [](ReportingHooks reporting, QCoro::Task<void> play) -> QCoro::Task<void> {
        try {
            co_await std::move(play);
        } catch (...) {
            reporting.report(std::current_exception(), "play-scan-selection-haptic");
        }
    };
    startDetached(tick(_reporting, _feedbackPlayer->playSelectionTick()), "play-scan-selection-haptic");
}

void ScannerPageModel::showFeedbackFailure(std::exception_ptr failure, const std::string &operation)
{
    // The report is made in any case; the message needs a page that is still attached.
    _reporting.report(std::move(failure), operation);
    if (attached())
        showSnackBar(feedbackFailureText, std::chrono::seconds(4));
}

QCoro::Task<void> ScannerPageModel::dismissFeedback(ScanResultCardModel card)
{
    auto watch = _alive.watch();
    // A copy of the shared pointer keeps the engine alive through the co_await, even if the page
    // releases its own.
    const auto controller = _scanController;
    try {
        co_await controller->dismissFeedback(card.clientScanId());
    } catch (...) {
        if (watch.alive())
            showFeedbackFailure(std::current_exception(), "dismiss-scan-feedback");
    }
}

QCoro::Task<void> ScannerPageModel::clearFeedback(std::set<std::string> loadingIds)
{
    auto watch = _alive.watch();
    const auto controller = _scanController;
    try {
        co_await controller->clearFeedback(std::move(loadingIds));
    } catch (...) {
        if (watch.alive())
            showFeedbackFailure(std::current_exception(), "clear-scan-feedback");
    }
}

// ---- App bar actions ------------------------------------------------------------------

QCoro::Task<void> ScannerPageModel::findGuest()
{
    // Refused while another sheet or the closing flow holds the input, because resuming at the end
    // would also end that hold.
    if (_inputPaused || _disposed)
        co_return;
    auto watch = _alive.watch();
    co_await pauseInput();
    if (!watch.alive())
        co_return;
    try {
        // Search, confirmation and check-in follow one another, and each runs just if the one
        // before gave a result. A cancelled step falls through to the resume at the end.
        std::optional<GuestSearchMatch> match;
        if (attached())
            match = co_await openGuestSearchSheet(_ui.navigator, _scanController.get());
        if (!watch.alive())
            co_return;
        bool confirmed = false;
        if (match && attached()) {
            confirmed = co_await confirm(_ui.navigator, guestCheckInConfirmation(match->ticket));
            if (!watch.alive())
                co_return;
        }
        if (confirmed && attached()) {
            // The welcome of an earlier scan must not play over this guest's result.
            cancelWelcomeCue();
            const auto controller = _scanController;
            // Goes straight to the engine and not through runSubmission, so it takes no submission
            // serial and asks for no guest details through this page.
            const ScanResultCardModel card = co_await controller->checkInGuest(match->ticket);
            if (!watch.alive())
                co_return;
            // A guest check-in has no breadcrumb and no welcome.
            if (attached())
                playFeedback(card.status());
        }
    } catch (...) {
        // Shown to the operator and not thrown on, so the input is resumed after a refusal just as
        // after success.
        const auto failure = std::current_exception();
        if (!watch.alive())
            co_return;
        if (attached())
            showSnackBar(refusalText(failure), SnackBarHost::defaultDuration);
    }
    resumeInput();
}

// Runs step with the camera paused, then after, which must end the pause. A failure of step is
// held until after has run, so the page is usable again before the caller sees the error. If the
// page has gone, neither after nor the rethrow takes place.
QCoro::Task<void> ScannerPageModel::whileInputPaused(std::function<QCoro::Task<void>()> step,
                                                     std::function<void()> after)
{
    auto watch = _alive.watch();
    co_await pauseInput();
    if (!watch.alive())
        co_return;
    std::exception_ptr failure;
    try {
        // The step is a coroutine lambda whose captures live in this function's parameter, so they
        // last until it has ended.
        co_await step();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    after();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ScannerPageModel::addMoreDevices()
{
    // Without a session there is nothing to pair with: the button is off then.
    QPointer<LocalSessionCoordinator> current = coordinator();
    // Tests its own flag and not the input pause, so a second press cannot push a second pairing
    // page.
    if (_pairingOpen || !canOpenPairing() || _disposed)
        co_return;
    setFlag(_pairingOpen, true);
    co_await whileInputPaused(
        [this, current]() -> QCoro::Task<void> {
            // Tested again, because the coordinator or the route may have gone while the camera
            // was being stopped.
            if (attached() && current && _ui.navigator)
                co_await _ui.navigator->push(pairingRoute(current, _lifecycle, _clock));
        },
        [this] {
            setFlag(_pairingOpen, false);
            resumeInput();
        });
}

QCoro::Task<void> ScannerPageModel::syncEvent()
{
    // One sync at a time; a second press is ignored and not queued. Input is not paused, so
    // scanning goes on meanwhile.
    if (_syncing || _disposed)
        co_return;
    auto watch = _alive.watch();
    setFlag(_syncing, true);
    // Copied out of the page, so the function and what it holds outlast the page during the sync.
    const auto sync = _sync.syncEvent;
    std::exception_ptr failure;
    try {
        const SyncOutcome outcome = co_await sync(_event);
        if (watch.alive() && attached())
            showSnackBar(_sync.delivery ? _sync.delivery().syncResult(outcome)
                                        : QString::fromStdString(outcome.summary()),
                         SnackBarHost::defaultDuration);
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag is cleared before the failure is thrown on, so the page does not stay in its
    // syncing state.
    if (watch.alive())
        setFlag(_syncing, false);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ScannerPageModel::runMenuAction(ScannerMenuAction action)
{
    if (action == ScannerMenuAction::feedbackInfo)
        return showFeedbackInfo();
    return openMenuSheet(action);
}

QCoro::Task<void> ScannerPageModel::openMenuSheet(ScannerMenuAction action)
{
    // Of the menu's actions two reach this point, so whatever is not the guest policy is the
    // review.
    const bool policy = action == ScannerMenuAction::guestDetails;
    // Copied: the sheet runs on whatever happens to the page meanwhile.
    const auto sheet = _guestSheets.policy;
    const auto review = _guestSheets.review;
    if (_inputPaused || _disposed || !_appController || (policy ? !sheet : !review))
        co_return;
    co_await whileInputPaused(
        [this, policy, sheet, review]() -> QCoro::Task<void> {
            // Held weakly and tested after the pause, because the controller is not the page's own
            // and may have gone by now.
            QPointer<AppController> app = _appController;
            if (!attached() || !app)
                co_return;
            if (policy)
                co_await sheet(_ui.navigator, *app, _event.eventUuid(), _scanController->capturePolicy());
            else
                co_await review(_ui.navigator, *app, _event.eventUuid());
        },
        [this] { finishGuestCapture(); });
}

QCoro::Task<void> ScannerPageModel::showFeedbackInfo()
{
    if (_disposed)
        co_return;
    // Opens even while another action holds the camera, and ends that hold.
    co_await whileInputPaused(
        [this]() -> QCoro::Task<void> {
            if (attached())
                co_await showNotice(_ui.navigator, QString::fromLatin1(feedbackInfoRoute),
                                    QStringLiteral("Scanner feedback"), feedbackInfoText);
        },
        [this] { resumeInput(); });
}

// This and the next two functions are plain entry points for buttons: they start the coroutine
// detached, under the name its failures are reported with.
void ScannerPageModel::openGuestSearch()
{
    startDetached(findGuest(), "scanner-find-guest");
}

void ScannerPageModel::openPairingPage()
{
    startDetached(addMoreDevices(), "scanner-add-device");
}

void ScannerPageModel::syncEventNow()
{
    startDetached(syncEvent(), "scanner-sync");
}

// The names must match those the view sends. An unknown name starts nothing.
void ScannerPageModel::selectMenuAction(const QString &action)
{
    static const std::pair<QLatin1String, ScannerMenuAction> actions[] = {
        {QLatin1String("guestDetails"), ScannerMenuAction::guestDetails},
        {QLatin1String("guestReview"), ScannerMenuAction::guestReview},
        {QLatin1String("feedbackInfo"), ScannerMenuAction::feedbackInfo},
    };
    for (const auto &[name, value] : actions) {
        if (action == name)
            startDetached(runMenuAction(value), "scanner-menu");
    }
}

// ---- Closing --------------------------------------------------------------------------

void ScannerPageModel::popRefused()
{
    // The constructor forbids popping, so a back request arrives here instead of closing the page.
    startDetached(handleCloseRequest(), "scanner-close");
}

// Explains why scans are left over: being signed out comes first, then the sync's own message,
// then the unreachable backend. For 1 pending scan, signed in and with no message, it reads "1
// scan is still stored on this device. The backend is currently unreachable."
QString ScannerPageModel::unsyncedWarningText(int64_t pending, const SyncOutcome &outcome) const
{
    QString reason;
    if (_sync.isAuthenticated && !_sync.isAuthenticated()) {
        // A peer without an account cannot send the scans itself; telling it
        // to open the event would send it nowhere.
        reason = QStringLiteral("This device is not signed in. ") +
                 (_sync.canUploadScans && _sync.canUploadScans()
                      ? QStringLiteral("A signed-in connected device can upload scans.")
                      : QStringLiteral("Waiting for a signed-in device to upload scans."));
    } else if (outcome.message()) {
        reason = QString::fromStdString(*outcome.message());
    } else {
        reason = unreachableText;
    }
    return QStringLiteral("%1 %2 still stored on this device. ")
               .arg(pending)
               .arg(pending == 1 ? QStringLiteral("scan is") : QStringLiteral("scans are")) +
           reason;
}

// Empty unless the page is waiting for its closing sync; with 3 pending it begins "Sending 3
// check-ins before closing…".
QString ScannerPageModel::closingStatus() const
{
    if (!_closingWait)
        return {};
    return QStringLiteral("Sending %1 before closing… Back again stops waiting.").arg(checkIns(_closingPending));
}

// Starts a sync and waits for it for at most closingSyncWait. The wait ends with the sync's
// outcome, with its failure, when the time is up, or when another back request completes
// _closingWait.
QCoro::Task<std::optional<SyncOutcome>> ScannerPageModel::sendBeforeClosing(int64_t pending)
{
    auto watch = _alive.watch();
    Completion<std::optional<SyncOutcome>> ended;
    // Shares its state with the local completion, which is how handleCloseRequest can end the wait
    // from outside.
    _closingWait = ended;
    _closingPending = pending;
    Q_EMIT stateChanged();
    startDetached(settleClosingSync(ended, _sync.syncEvent(_event)), "scanner-close-sync");
    // Two levels: the outer is empty when the time ran out, the inner when the operator stopped
    // waiting. The caller gets no outcome in both cases.
    std::optional<std::optional<SyncOutcome>> result;
    std::exception_ptr failure;
    try {
        result = co_await ended.waitFor(_clock, closingSyncWait);
    } catch (...) {
        failure = std::current_exception();
    }
    // The sync goes on without the page; whatever it ends with is not waited for.
    ended.complete(std::nullopt);
    if (watch.alive()) {
        _closingWait.reset();
        _closingPending = 0;
        Q_EMIT stateChanged();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result ? *result : std::nullopt;
}

// Counts the pending scans, tries to send them, counts again and asks the operator if some are
// left. Any failure on the way keeps the page open.
QCoro::Task<void> ScannerPageModel::handleCloseRequest()
{
    if (_disposed || !route())
        co_return;
    if (_closing) {
        // Asked again while the scans are being sent: stop waiting for them.
        if (_closingWait)
            _closingWait->complete(std::nullopt);
        co_return;
    }
    auto watch = _alive.watch();
    // Set before the first co_await, so a second back request cannot start a second closing flow.
    setFlag(_closing, true);
    co_await pauseInput();
    if (!watch.alive())
        co_return;

    // Undoes what the closing flow has set up, so the page scans again and a later back request
    // starts afresh.
    const auto stay = [this] {
        setFlag(_closing, false);
        resumeInput();
        refocusScannerField();
        Q_EMIT popDeclined();
    };
    std::exception_ptr failure;
    bool leave = false;
    try {
        // The route may have closed while the camera was being paused.
        if (!route())
            throw StateError("The scanner page closed.");
        // Nothing owed: the page goes at once.
        int64_t pending = co_await _sync.refreshPendingScanCount();
        if (!watch.alive())
            co_return;
        std::optional<SyncOutcome> outcome;
        if (pending > 0) {
            outcome = co_await sendBeforeClosing(pending);
            if (!watch.alive())
                co_return;
            // The first count is out of date by now. If 3 were pending and the sync sent 2, the
            // warning speaks of 1; if none is left, it is not shown.
            pending = co_await _sync.refreshPendingScanCount();
            if (!watch.alive())
                co_return;
        }
        leave = true;
        if (pending > 0 && route()) {
            // The confirming button is "Close and sync later", so true means leave; "Stay and
            // retry" is the cancelling one.
            leave = co_await confirm(_ui.navigator,
                                     {QString::fromLatin1(unsyncedWarningRoute),
                                      QStringLiteral("Scans still waiting to sync"),
                                      unsyncedWarningText(pending, outcome.value_or(SyncOutcome(SyncOutcome::Fields{}))),
                                      QStringLiteral("Stay and retry"), QStringLiteral("Close and sync later"), false});
            if (!watch.alive())
                co_return;
        }
    } catch (...) {
        // Kept and thrown on further down, so that stay runs first and the operator is not left
        // with a paused page.
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    if (failure || !leave || !route()) {
        stay();
        // Not the page's to handle: the application's handling of uncaught
        // failures reports it.
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // Asked for on each way out, even with nothing pending, and without delay, so leftover scans
    // need not wait for the event to be opened again.
    _sync.scheduleSync(closingSyncReason, std::chrono::milliseconds(0));
    // Must come before finish, because the constructor forbade popping. _closing stays set, so
    // further back requests do nothing while the page goes.
    setPopAllowed(true);
    finish();
}

} // namespace kr
