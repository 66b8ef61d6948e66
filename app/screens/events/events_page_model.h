#pragma once
// The events page: the signed-in operator's events in three sections
// (happening now, upcoming, past), one card per event with its schedule,
// venue, role, access and offline readiness, and per event opening the
// scanner, requesting access, making it available offline, sending its
// check-ins and removing its offline data. The page keeps no data of its
// own: it reads the controller and follows its changes; a card keeps only
// the action it runs and the message of a failed access request.

#include "controller/app_controller.h"
#include "screens/account/account_page_model.h"
#include "ui/page_model.h"
#include "ui/ui_root.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kr {

class EventsPageModel;

// One event's card.
class EventCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Event cards belong to the events page.")
    Q_PROPERTY(QString eventId READ eventId CONSTANT)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    // The start date, "Sat, Mar 14, 2026" in the current locale.
    Q_PROPERTY(QString startsText READ startsText NOTIFY changed)
    Q_PROPERTY(QString venue READ venue NOTIFY changed)
    Q_PROPERTY(bool isPrivate READ isPrivate NOTIFY changed)
    Q_PROPERTY(QString roleLabel READ roleLabel NOTIFY changed)
    Q_PROPERTY(QString roleIcon READ roleIcon NOTIFY changed)
    Q_PROPERTY(QString accessLabel READ accessLabel NOTIFY changed)
    Q_PROPERTY(QString accessIcon READ accessIcon NOTIFY changed)
    Q_PROPERTY(QColor accessColor READ accessColor NOTIFY changed)
    Q_PROPERTY(bool offlineReady READ offlineReady NOTIFY changed)
    Q_PROPERTY(bool approved READ approved NOTIFY changed)
    Q_PROPERTY(bool actionable READ actionable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(Action runningAction READ runningAction NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    // "Request access", "Resend request" or "Request again"; empty without the button.
    Q_PROPERTY(QString rarudaLabel READ rarudaLabel NOTIFY changed)
    Q_PROPERTY(QString inlineMessage READ inlineMessage NOTIFY changed)
    // The menu: the offline item's label, and whether the two others are offered.
    Q_PROPERTY(QString offlineLabel READ offlineLabel NOTIFY changed)
    Q_PROPERTY(bool canSync READ canSync NOTIFY changed)
    Q_PROPERTY(bool canClearOffline READ canClearOffline NOTIFY changed)

public:
    enum class Action { None, OpenScanner, Access, Offline, Sync, ClearOffline };
    Q_ENUM(Action)

    EventCardModel(EventsPageModel *page, EventSummary event);
    ~EventCardModel() override;

    const EventSummary &summary() const { return _event; }
    void setEvent(EventSummary event);

    QString eventId() const { return QString::fromStdString(_event.eventUuid()); }
    QString name() const { return QString::fromStdString(_event.name()); }
    QString startsText() const;
    QString venue() const { return QString::fromStdString(_event.venueSummary()); }
    bool isPrivate() const { return _event.visibility() == EventVisibility::private_; }
    QString roleLabel() const;
    QString roleIcon() const;
    QString accessLabel() const;
    QString accessIcon() const;
    QColor accessColor() const;
    bool offlineReady() const { return _event.offlineReady(); }
    bool approved() const { return _event.rarudaStatus() == RarudaStatus::approved; }
    bool actionable() const { return approved() || _event.effectiveRole() == EffectiveEventRole::admin; }
    bool busy() const;
    Action runningAction() const { return _running; }
    bool running() const { return _running != Action::None; }
    QString rarudaLabel() const;
    QString inlineMessage() const { return _inlineMessage; }
    QString offlineLabel() const;
    bool canSync() const;
    bool canClearOffline() const { return offlineReady(); }

    // "Check in guests".
    Q_INVOKABLE void openScanner();
    Q_INVOKABLE void requestRaruda();
    // A menu item: Offline, Sync or ClearOffline.
    Q_INVOKABLE void chooseAction(kr::EventCardModel::Action action);

    QCoro::Task<void> runOpenScanner();
    QCoro::Task<void> runRequestRaruda();
    QCoro::Task<void> runSecondaryAction(Action action);

Q_SIGNALS:
    void changed();

private:
    // Runs `body` as the card's one action; nothing when one runs already.
    QCoro::Task<void> runCardAction(Action action, std::function<QCoro::Task<void>()> body);
    QCoro::Task<void> syncEvent();
    void setRunning(Action action);
    void showSnack(const QString &text);

    QPointer<EventsPageModel> _page;
    EventSummary _event;
    Action _running = Action::None;
    QString _inlineMessage;
    LivenessGuard _liveness;
};

class EventsPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The events page is opened from C++.")
    Q_PROPERTY(bool offline READ offline NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool initialLoading READ initialLoading NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
    Q_PROPERTY(QString accountInitials READ accountInitials NOTIFY changed)
    // [{title, icon, cards: [EventCardModel]}] of the sections with events.
    Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)

public:
    // The scanner page for an event and the scan engine it shows.
    using ScannerRoute = std::function<RouteRequest(EventSummary, std::shared_ptr<ScanController>)>;

    struct Options {
        ScannerRoute scannerRoute;
        // What the account page is opened with.
        AccountPageModel::Options account;
    };

    EventsPageModel(AppController *controller, UiServices ui, Options options, QObject *parent = nullptr);
    ~EventsPageModel() override;

    AppController *controller() const { return _controller; }
    const UiServices &ui() const { return _ui; }
    const Options &options() const { return _options; }

    bool offline() const;
    QString errorMessage() const;
    bool initialLoading() const;
    bool empty() const;
    bool refreshing() const { return _refreshing; }
    QString accountName() const;
    QString accountInitials() const { return accountInitialsOf(accountName()); }
    QVariantList sections() const;
    // The card of an event, or null.
    EventCardModel *card(const std::string &eventUuid) const;

    // Pull-to-refresh and Cmd/Ctrl+R.
    Q_INVOKABLE void refresh() { startDetached(refreshEvents(), "refresh-events-page"); }
    Q_INVOKABLE void openAccount();
    // Columns of a section this wide at the theme's text scale.
    Q_INVOKABLE int columnsFor(qreal width) const;

    QCoro::Task<void> refreshEvents();

    // One column below 680, two below 1040, else three; large text takes one
    // (at 1.6) or up to two (at 1.3) away.
    static int columnCount(qreal width, qreal textScale);
    // The name's first letter, or the first letters of its first and last words.
    static QString accountInitialsOf(const QString &name);

Q_SIGNALS:
    void changed();

private:
    void rebuild();

    QPointer<AppController> _controller;
    UiServices _ui;
    Options _options;
    bool _refreshing = false;
    // Cards by event id, kept across rebuilds so their running actions survive.
    std::map<std::string, std::unique_ptr<EventCardModel>> _cards;
    LivenessGuard _liveness;
};

// The page under its route name "events".
RouteRequest eventsRoute(AppController *controller, UiServices ui, EventsPageModel::Options options);

} // namespace kr
