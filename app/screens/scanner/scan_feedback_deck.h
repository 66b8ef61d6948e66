#pragma once
// The deck of result cards on the scanner page: the newest card in front,
// older ones stacked behind. The operator browses it with the keys, the mouse
// wheel or trackpad, dismisses the card in front or clears the whole deck.
// The deck holds no data of its own: it shows the list the page hands it and
// reports dismissals and clear-alls back; the page turns them into calls of
// the scan engine. Tones for verdicts are the page's, the deck only asks for
// the selection tick when the operator moves through the cards.

#include "core/async.h"
#include "core/clock.h"
#include "core/scan_record.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kr {

enum class ScanStatusGroup { neutral, success, warning, error };

// The card's title for a status ("Checking", "Accepted", ...).
QString scanStatusTitle(ScanStatus status);
ScanStatusGroup scanStatusGroup(ScanStatus status);
// "neutral", "success", "warning", "error".
QString scanStatusGroupName(ScanStatusGroup group);
// What one card shows, as the card's view reads it: id, clientScanId, status,
// group, icon, title, badge ("x3" or empty), holder, ticketLine, note,
// timeLine, loading, read (for an unknown ticket, the code that was read, as
// `readCode` gives it shortened; else empty).
QVariantMap scanResultCardView(const ScanResultCardModel &card, const QString &readCode = {});
// A read code as a card shows it: on one line, a long one cut in the middle.
QString shortenedReadCode(const std::string &payload);
// "Latest 14:05:09", or "Checked 09:12:00 - latest 09:40:05", in local time.
QString scanResultTimeLine(const ScanResultCardModel &card);
// Position, " of ", count, ". ", then status title, holder, ticket and
// message where present, joined by ". ".
QString scanResultDescription(const ScanResultCardModel &card, int position, int count);

class ScanFeedbackDeck final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList cards READ cards NOTIFY cardsChanged)
    Q_PROPERTY(int count READ count NOTIFY cardsChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectedIndexChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The spoken description of the front card.
    Q_PROPERTY(QString description READ description NOTIFY selectedIndexChanged)

public:
    using SelectionTick = std::function<void()>;
    using Dismiss = std::function<QCoro::Task<void>(ScanResultCardModel card)>;
    using ClearAll = std::function<QCoro::Task<void>(std::set<std::string> loadingIds)>;

    static constexpr std::chrono::milliseconds interactionTimeout{600};
    // Cards painted at once, whatever the length of the list.
    static constexpr int paintedCards = 6;

    ScanFeedbackDeck(SelectionTick onSelectionTick, Dismiss onDismiss, ClearAll onClearAll, Clock &clock,
                     QObject *parent = nullptr);
    ~ScanFeedbackDeck() override;

    // The page's list, newest first. A new newest card comes to the front;
    // otherwise the card in front stays in front where it still exists.
    void setResults(std::vector<ScanResultCardModel> results);
    const std::vector<ScanResultCardModel> &results() const { return _results; }
    // A code read on this station, so that its card can show what was read
    // (the card itself keeps only the code's hash). The latest reads only.
    void rememberRead(const std::string &payload);
    static constexpr size_t rememberedReads = 64;

    QVariantList cards() const { return _cards; }
    int count() const { return int(_results.size()); }
    int selectedIndex() const { return _selected; }
    bool busy() const { return _busy; }
    QString description() const;
    bool userInteracting() const { return _userInteracting; }

    // Moves the front to the card at `index` (clamped) as the operator asked:
    // one selection tick per card passed.
    Q_INVOKABLE void select(int index);
    // A key while the deck has the focus; true when the deck used it. Keys
    // it has no use for go to the page (typed text belongs to the scanner
    // field, not to the deck).
    Q_INVOKABLE bool handleKey(int key, int modifiers, const QString &text);
    // A pointer scroll over the deck, in cards (positive: towards older ones).
    Q_INVOKABLE void scrollBy(int cards);
    Q_INVOKABLE void dismissSelected();
    Q_INVOKABLE void clearAll();

Q_SIGNALS:
    void cardsChanged();
    void selectedIndexChanged();
    void busyChanged();
    // The view gives the deck the keyboard focus (it moved the front card).
    void focusRequested();
    // A key the deck does not use, with its text: it belongs to the page.
    void keyPassedOn(int key, const QString &text);
    // The view jumps its stack to `index` without animating (the card in
    // front moved one place back under a new scan) before it animates on.
    void positionJumped(int index);
    // A dismiss or clear-all ended.
    void actionEnded();

private:
    void setSelected(int index, bool byUser);
    void setBusy(bool busy);
    QCoro::Task<void> runAction(std::function<QCoro::Task<void>()> action);

    SelectionTick _onSelectionTick;
    Dismiss _onDismiss;
    ClearAll _onClearAll;
    Clock &_clock;
    std::unique_ptr<ClockTimer> _interactionTimer;
    std::vector<ScanResultCardModel> _results;
    // Payload hash -> shortened code, oldest read first.
    std::vector<std::pair<std::string, QString>> _reads;
    QVariantList _cards;
    int _selected = 0;
    bool _busy = false;
    bool _userInteracting = false;
    LivenessGuard _alive;
};

} // namespace kr
