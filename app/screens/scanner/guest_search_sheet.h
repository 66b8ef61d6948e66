#pragma once
// The "scanner-guest-search" sheet: finds tickets by holder name through the
// page's scan controller, page by page, and closes with the row the operator
// picks. Admitting the guest is the scanner page's business.
//
// Searches are numbered: only the newest one's answer is shown, so a page of
// an older query that arrives late is dropped. A new ticket list (the
// controller's manifest revision) repeats the search, keeping the old rows
// until the new first page replaces them.

#include "core/async.h"
#include "scan/scan_controller.h"
#include "ui/navigator.h"

#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

namespace kr {

class GuestSearchSheetModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the scanner page.")
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    // Rows: {"title", "subtitle", "enabled"}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // What the body shows: "hint", "progress", "list" or "error".
    Q_PROPERTY(QString body READ body NOTIFY changed)
    // "Showing 50+ matching tickets"; empty without rows.
    Q_PROPERTY(QString countText READ countText NOTIFY changed)

public:
    static constexpr const char *routeName = "scanner-guest-search";

    explicit GuestSearchSheetModel(QPointer<ScanController> controller, QObject *parent = nullptr);
    ~GuestSearchSheetModel() override;

    QString query() const { return _query; }
    // Every change of the search field starts a new search.
    void setQuery(const QString &query);
    QVariantList rows() const;
    bool loading() const { return _loading; }
    bool hasMore() const { return _hasMore; }
    QString error() const { return _error; }
    QString body() const;
    QString countText() const;
    const std::vector<GuestSearchMatch> &matches() const { return _matches; }
    uint64_t searchGeneration() const { return _generation; }

    // The "Load more" button.
    Q_INVOKABLE void loadMore();
    // The error button: the search again, keeping the rows shown.
    Q_INVOKABLE void retry();
    // A tap on a row; only a row that can be checked in closes the sheet.
    Q_INVOKABLE void choose(int row);
    // Enter in the search field: the one match there is, when it can be
    // checked in.
    Q_INVOKABLE void chooseOnlyMatch();

    // The page hands over another controller: the search starts afresh.
    void setController(QPointer<ScanController> controller);
    // Where the match the sheet closes with is put; it outlives the sheet.
    std::shared_ptr<std::optional<GuestSearchMatch>> chosen() const { return _chosen; }

Q_SIGNALS:
    void changed();
    // Only when the rows themselves change, so that views keep their place.
    void rowsChanged();

private:
    void resetSearch(const QString &value, bool retainMatches);
    QCoro::Task<void> runSearch(uint64_t generation, bool continuing);
    void onControllerChanged();
    void listen();
    void stopListening();

    QPointer<ScanController> _controller;
    ScanController::ListenerId _listener = 0;
    int64_t _manifestRevision = 0;
    QString _query;
    std::vector<GuestSearchMatch> _matches;
    QString _error;
    bool _loading = false;
    bool _hasMore = false;
    uint64_t _generation = 0;
    std::shared_ptr<std::optional<GuestSearchMatch>> _chosen = std::make_shared<std::optional<GuestSearchMatch>>();
    LivenessGuard _alive;
};

// Opens the sheet and waits: the chosen match, or none when it was closed
// any other way (or there is no navigator).
QCoro::Task<std::optional<GuestSearchMatch>> openGuestSearchSheet(QPointer<Navigator> navigator,
                                                                  QPointer<ScanController> controller);

} // namespace kr
