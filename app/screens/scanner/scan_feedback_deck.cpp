/*
 * Turns result cards into the maps a view displays and keeps track of which card is in front. The
 * list changes only through setResults(), which rebuilds the maps, adds the codes stored by
 * rememberRead() and works out the new front position. Moves by key or scroll end in
 * setSelected(), which shifts the index and ticks. Dismissing and clearing go through runAction()
 * under a busy flag and take no card out themselves: the cards stay until setResults() brings a
 * new list. The selected index is 0 for an empty deck and otherwise a valid position.
 */
#include "screens/scanner/scan_feedback_deck.h"

#include "core/scan_hash.h"
#include "core/text.h"
#include "scan/scan_controller.h"

#include <QDateTime>

#include <algorithm>

namespace kr {

namespace {

QString fromUtf8(const std::string &text)
{
    return QString::fromStdString(text);
}

// Present and not blank.
bool hasText(const std::optional<std::string> &text)
{
    return text && !text::trimWhiteSpace(*text).empty();
}

QString clockTime(const Timestamp &time)
{
    return time.toLocal().toQDateTime().toString(QStringLiteral("HH:mm:ss"));
}

// One look per answer at the door: let in (a tick), wait (a clock), stop (a
// cross), so that the icon never says other than the title.
QString statusIcon(ScanStatus status)
{
    switch (scanStatusGroup(status)) {
    case ScanStatusGroup::neutral:
        return QStringLiteral("progress");
    case ScanStatusGroup::success:
        return QStringLiteral("check_circle");
    case ScanStatusGroup::warning:
        return QStringLiteral("schedule");
    case ScanStatusGroup::error:
        break;
    }
    return QStringLiteral("cancel");
}

} // namespace

QString scanStatusTitle(ScanStatus status)
{
    // There is no default branch, so a compiler can warn when a new status has no title; a value
    // outside the enumeration gives an empty string.
    switch (status) {
    case ScanStatus::loading:
        return QStringLiteral("Checking");
    case ScanStatus::accepted:
        return QStringLiteral("Accepted");
    case ScanStatus::provisional:
        return QStringLiteral("Provisionally admitted");
    case ScanStatus::alreadyCheckedIn:
    case ScanStatus::duplicateOfflineScan:
        return QStringLiteral("Already checked in");
    case ScanStatus::wrongEvent:
        return QStringLiteral("Wrong event");
    case ScanStatus::invalidTicket:
        return QStringLiteral("Invalid ticket");
    case ScanStatus::unknownTicket:
        return QStringLiteral("Unknown ticket");
    case ScanStatus::unsupportedVersion:
        return QStringLiteral("Update app to scan");
    case ScanStatus::syncPending:
        return QStringLiteral("Sync pending");
    case ScanStatus::syncConflict:
        return QStringLiteral("Sync conflict");
    case ScanStatus::processingFailed:
        return QStringLiteral("Check not completed");
    }
    return {};
}

ScanStatusGroup scanStatusGroup(ScanStatus status)
{
    switch (status) {
    case ScanStatus::loading:
        return ScanStatusGroup::neutral;
    case ScanStatus::accepted:
        return ScanStatusGroup::success;
    // Admitted, but not yet confirmed: the guest goes in, the card waits.
    case ScanStatus::provisional:
    case ScanStatus::syncPending:
        return ScanStatusGroup::warning;
    // Takes in every status not named above, such as alreadyCheckedIn or unknownTicket. A newly
    // added status therefore shows the cross until it is given a group here.
    default:
        return ScanStatusGroup::error;
    }
}

QString scanStatusGroupName(ScanStatusGroup group)
{
    switch (group) {
    case ScanStatusGroup::neutral:
        return QStringLiteral("neutral");
    case ScanStatusGroup::success:
        return QStringLiteral("success");
    case ScanStatusGroup::warning:
        return QStringLiteral("warning");
    case ScanStatusGroup::error:
        return QStringLiteral("error");
    }
    return {};
}

QString scanResultTimeLine(const ScanResultCardModel &card)
{
    if (card.checkInTime())
        return QStringLiteral("Checked ") + clockTime(*card.checkInTime()) + QStringLiteral(" - latest ") +
               clockTime(card.latestSeenAt());
    return QStringLiteral("Latest ") + clockTime(card.latestSeenAt());
}

QString shortenedReadCode(const std::string &payload)
{
    constexpr qsizetype kept = 32;
    constexpr qsizetype head = 20;
    QString code = fromUtf8(text::trimWhiteSpace(payload)).simplified();
    // A code of 32 characters stays whole. One of 40 becomes its first 20, the ellipsis and its
    // last 11, which makes 32 again.
    if (code.size() > kept)
        code = code.left(head) + QStringLiteral("…") + code.right(kept - head - 1);
    return code;
}

// setResults() compares these maps with the former ones, so a change in a card reaches the view
// only if it alters a value here. The badge counts the first scan as well: a repeatCount of 2
// gives "x3", and 0 gives no badge.
QVariantMap scanResultCardView(const ScanResultCardModel &card, const QString &readCode)
{
    QStringList ticketLine;
    // The quantity is shown only beside a ticket name; without a name the whole line is empty,
    // even if a quantity is known.
    if (card.ticketName()) {
        ticketLine << fromUtf8(*card.ticketName());
        if (card.quantity())
            ticketLine << QStringLiteral("Qty %1").arg(*card.quantity());
    }
    return {
        {QStringLiteral("id"), fromUtf8(card.id())},
        {QStringLiteral("clientScanId"), fromUtf8(card.clientScanId())},
        {QStringLiteral("status"), fromUtf8(std::string(writtenForm(card.status())))},
        {QStringLiteral("group"), scanStatusGroupName(scanStatusGroup(card.status()))},
        {QStringLiteral("icon"), statusIcon(card.status())},
        {QStringLiteral("title"), scanStatusTitle(card.status())},
        {QStringLiteral("badge"),
         card.repeatCount() > 0 ? QStringLiteral("x%1").arg(card.repeatCount() + 1) : QString()},
        {QStringLiteral("holder"), card.ticketHolderName() ? fromUtf8(*card.ticketHolderName()) : QString()},
        {QStringLiteral("ticketLine"), ticketLine.join(QStringLiteral(" - "))},
        {QStringLiteral("note"), hasText(card.note()) ? fromUtf8(*card.note()) : QString()},
        {QStringLiteral("timeLine"), scanResultTimeLine(card)},
        {QStringLiteral("loading"), card.status() == ScanStatus::loading},
        // Why an admission still waits (for its host, for the session
        // network): the title alone does not say.
        {QStringLiteral("reason"), scanStatusGroup(card.status()) == ScanStatusGroup::warning &&
                                               !text::trimWhiteSpace(card.message()).empty()
                                       ? fromUtf8(text::trimWhiteSpace(card.message()))
                                       : QString()},
        {QStringLiteral("read"), card.status() == ScanStatus::unknownTicket ? readCode : QString()},
    };
}

QString scanResultDescription(const ScanResultCardModel &card, int position, int count)
{
    QStringList parts{scanStatusTitle(card.status())};
    // Absent and blank parts are skipped, so the joined text has no empty sentences: an accepted
    // card with only a ticket name might read "2 of 5. Accepted. Standard".
    for (const auto &part : {card.ticketHolderName(), card.ticketName(), std::optional<std::string>(card.message())}) {
        if (hasText(part))
            parts << fromUtf8(text::trimWhiteSpace(*part));
    }
    return QStringLiteral("%1 of %2. ").arg(position).arg(count) + parts.join(QStringLiteral(". "));
}

// ---- The deck ---------------------------------------------------------------------

ScanFeedbackDeck::ScanFeedbackDeck(SelectionTick onSelectionTick, Dismiss onDismiss, ClearAll onClearAll,
                                   Clock &clock, QObject *parent)
    : QObject(parent), _onSelectionTick(std::move(onSelectionTick)), _onDismiss(std::move(onDismiss)),
      _onClearAll(std::move(onClearAll)), _clock(clock), _interactionTimer(clock.createTimer())
{
    connect(_interactionTimer.get(), &ClockTimer::timeout, this, [this] { _userInteracting = false; });
}

ScanFeedbackDeck::~ScanFeedbackDeck() = default;

void ScanFeedbackDeck::rememberRead(const std::string &payload)
{
    // Hashed from payloadOf() because setResults() looks the code up by the card's
    // rawPayloadHash(). The cards on show are not rebuilt here; a remembered code appears with the
    // next setResults().
    const std::string hash = scanPayloadHash(ScanController::payloadOf(payload));
    // A code read again moves to the end and stays unique in the list. The front entry is thus the
    // one read longest ago, and it is the one dropped when 64 are held.
    std::erase_if(_reads, [&hash](const auto &read) { return read.first == hash; });
    if (_reads.size() >= rememberedReads)
        _reads.erase(_reads.begin());
    _reads.emplace_back(hash, shortenedReadCode(payload));
}

void ScanFeedbackDeck::setResults(std::vector<ScanResultCardModel> results)
{
    // The old ids and description must be taken before the list is replaced, since _selected is an
    // index into the old list until the end of this method.
    const std::string oldNewest = _results.empty() ? std::string() : _results.front().id();
    const std::string oldSelected = _results.empty() ? std::string() : _results[size_t(_selected)].id();
    const QString oldDescription = description();
    _results = std::move(results);
    QVariantList cards;
    cards.reserve(qsizetype(_results.size()));
    for (const auto &card : _results) {
        QString read;
        for (const auto &[hash, code] : _reads) {
            if (hash == card.rawPayloadHash())
                read = code;
        }
        cards.append(scanResultCardView(card, read));
    }
    // The engine tells of every change of its own (receipts, uploads,
    // counters); only a change of what the cards show makes the view redo
    // its cards.
    if (cards != _cards) {
        _cards = std::move(cards);
        Q_EMIT cardsChanged();
    }

    // The deck's own moves never tick: only the operator's do.
    _userInteracting = false;
    // If the selected card is gone, its index is kept, so the card that moves up into its place
    // comes to the front. With three cards and the last one selected, removing that card clamps
    // index 2 to 1.
    int keep = _selected;
    for (size_t i = 0; i < _results.size(); ++i) {
        if (_results[i].id() == oldSelected) {
            keep = int(i);
            break;
        }
    }
    // The inner max keeps the upper bound at 0 for an empty list; std::clamp is undefined when the
    // upper bound lies below the lower one.
    keep = std::clamp(keep, 0, std::max(count() - 1, 0));
    if (!_results.empty() && _results.front().id() != oldNewest) {
        // A new scan comes to the front: the card that was in front first
        // stays where it went, then the deck moves on to the new one.
        if (keep > 0 && !oldNewest.empty())
            Q_EMIT positionJumped(keep);
        // For example, B is in front of A and C arrives: B is found at 1, the view jumps there,
        // and the index returns to 0. The index is then the same as before, so the change is
        // noticed by the card's id below.
        keep = 0;
    }
    const bool moved = keep != _selected;
    _selected = keep;
    // Also when the index stayed: the card in front may be another one, or
    // say something else.
    const std::string selected = _results.empty() ? std::string() : _results[size_t(_selected)].id();
    if (moved || selected != oldSelected || description() != oldDescription)
        Q_EMIT selectedIndexChanged();
}

QString ScanFeedbackDeck::description() const
{
    if (_results.empty())
        return {};
    return scanResultDescription(_results[size_t(_selected)], _selected + 1, count());
}

void ScanFeedbackDeck::setSelected(int index, bool byUser)
{
    // Clamping comes before the distance is taken, so only cards really passed tick: in a deck of
    // five, a scroll of 4 from index 3 stops at 4 and ticks once.
    index = std::clamp(index, 0, std::max(count() - 1, 0));
    if (index == _selected)
        return;
    const int passed = std::abs(index - _selected);
    _selected = index;
    Q_EMIT selectedIndexChanged();
    if (byUser && _onSelectionTick) {
        for (int i = 0; i < passed; ++i)
            _onSelectionTick();
    }
}

void ScanFeedbackDeck::select(int index)
{
    if (_results.empty())
        return;
    index = std::clamp(index, 0, count() - 1);
    if (index == _selected)
        return;
    // Asked for only after the early returns, so a key that moves nothing does not request the
    // focus.
    Q_EMIT focusRequested();
    // Set just around the move, so that handlers called directly by selectedIndexChanged see the
    // operator at work.
    _userInteracting = true;
    setSelected(index, true);
    _userInteracting = false;
}

void ScanFeedbackDeck::scrollBy(int cards)
{
    if (_results.empty() || cards == 0)
        return;
    // The operator scrolls: every card passed ticks until the scrolling has
    // rested for a while.
    _userInteracting = true;
    // Unlike in select(), the flag outlives this call, until the timer fires or select() or
    // setResults() clears it. It is set even when the scroll is stopped by the end of the deck.
    _interactionTimer->start(interactionTimeout, true);
    setSelected(_selected + cards, true);
}

bool ScanFeedbackDeck::handleKey(int key, int modifiers, const QString &text)
{
    switch (key) {
    case Qt::Key_Down:
    case Qt::Key_PageDown:
        // select() clamps the index and ignores an empty deck, so the key counts as used even when
        // no card moves and is not passed on to the page.
        select(_selected + 1);
        return true;
    case Qt::Key_Up:
    case Qt::Key_PageUp:
        select(_selected - 1);
        return true;
    case Qt::Key_Home:
        select(0);
        return true;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        if (modifiers & Qt::ShiftModifier)
            clearAll();
        else
            dismissSelected();
        return true;
    default:
        break;
    }
    Q_EMIT keyPassedOn(key, text);
    return false;
}

void ScanFeedbackDeck::setBusy(bool busy)
{
    if (busy == _busy)
        return;
    _busy = busy;
    Q_EMIT busyChanged();
}

QCoro::Task<void> ScanFeedbackDeck::runAction(std::function<QCoro::Task<void>()> action)
{
    // Taken before the wait, because the deck may be destroyed while the action runs. In that case
    // nothing of it is touched afterwards and a failure is dropped.
    auto watch = _alive.watch();
    setBusy(true);
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        // The page's callbacks report their own failures.
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    // Busy is cleared first, so that a handler of actionEnded can start another action. The
    // failure is rethrown last, so that it cannot keep either signal from being sent.
    setBusy(false);
    Q_EMIT actionEnded();
    if (failure)
        std::rethrow_exception(failure);
}

void ScanFeedbackDeck::dismissSelected()
{
    // A request made while another action runs is dropped, not queued.
    if (_busy || _results.empty() || !_onDismiss)
        return;
    ScanResultCardModel card = _results[size_t(std::clamp(_selected, 0, count() - 1))];
    // The callback and the card are captured by copy and live in the coroutine's frame, so they
    // remain valid if setResults() replaces the list or the deck is destroyed during the wait.
    startDetached(runAction([dismiss = _onDismiss, card]() { return dismiss(card); }), "dismiss-scan-feedback");
}

void ScanFeedbackDeck::clearAll()
{
    if (_busy || _results.empty() || !_onClearAll)
        return;
    // Gathers the scans still being checked at the moment of the request, by clientScanId and not
    // by card id; a scan that starts later is not in the set.
    std::set<std::string> loadingIds;
    for (const auto &card : _results) {
        if (card.status() == ScanStatus::loading)
            loadingIds.insert(card.clientScanId());
    }
    startDetached(runAction([clear = _onClearAll, loadingIds]() { return clear(loadingIds); }),
                  "clear-scan-feedback");
}

} // namespace kr
