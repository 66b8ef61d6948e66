/*
 * Searches the scanner's guests by text and returns the ticket the operator picks. A changed
 * query, a new controller or a new ticket list goes through resetSearch(), which raises a
 * generation number and starts a search; loadMore() adds a page under the same number. When a
 * search returns, its result is used only if the model is alive and the number still matches, so a
 * late answer cannot overwrite a newer one. The chosen match lies in shared storage that the
 * opener reads after the sheet closes.
 */
#include "screens/scanner/guest_search_sheet.h"

#include "core/text.h"
#include "ui/qml_module.h"

#include <QVariantMap>

namespace kr {

namespace {

constexpr const char *kSearchFailed = "Could not search guests. Try again.";

// Counts code points after trimming, not bytes: " a " has one and is not searched, and neither is
// a lone "é", though it takes two bytes in UTF-8.
bool isSearchable(const QString &value)
{
    return text::codePointCount(text::trimWhiteSpace(value.toStdString())) >= 2;
}

QString subtitleOf(const GuestSearchMatch &match)
{
    // Contacts that are absent or empty leave no stray separator: ticket "VIP" with label
    // "Unassigned" and no contact gives "VIP · Unassigned".
    QStringList parts{QString::fromStdString(match.ticket.ticketName()), QString::fromStdString(match.label)};
    for (const auto *contact : {&match.ticket.maskedEmail(), &match.ticket.maskedPhone()}) {
        if (*contact && !contact->value().empty())
            parts.append(QString::fromStdString(**contact));
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

// Why a row that cannot be checked in by name is grey, where its label alone
// does not say.
QString reasonOf(const GuestSearchMatch &match)
{
    if (match.canCheckIn)
        return {};
    // The labels are compared as exact text, so a change in their wording has to be made here too,
    // or the row loses its reason.
    if (match.label == "Unassigned")
        return QStringLiteral("No guest is named on this ticket yet: scan its code to check it in.");
    if (match.label == "Not available for check in")
        return QStringLiteral("This ticket cannot be checked in by name: scan its code instead.");
    return {};
}

} // namespace

GuestSearchSheetModel::GuestSearchSheetModel(QPointer<ScanController> controller, QObject *parent)
    : PageModel(parent), _controller(std::move(controller))
{
    if (_controller)
        _manifestRevision = _controller->manifestRevision();
    listen();
}

// The listener holds a bare `this`, so it must be removed before the model goes.
GuestSearchSheetModel::~GuestSearchSheetModel()
{
    stopListening();
}

void GuestSearchSheetModel::listen()
{
    if (!_controller)
        return;
    _listener = _controller->addListener([this] { onControllerChanged(); });
}

void GuestSearchSheetModel::stopListening()
{
    if (_controller && _listener)
        _controller->removeListener(_listener);
    // Zero stands for no listener, which makes a second call harmless.
    _listener = 0;
}

void GuestSearchSheetModel::setController(QPointer<ScanController> controller)
{
    if (controller == _controller)
        return;
    // Must come before _controller is replaced, as the listener has to be removed from the
    // controller it was added to.
    stopListening();
    _controller = std::move(controller);
    _manifestRevision = _controller ? _controller->manifestRevision() : 0;
    listen();
    // Rows from the former controller are dropped, and the same query runs on the new one.
    resetSearch(_query, false);
}

void GuestSearchSheetModel::onControllerChanged()
{
    // Only a new ticket list repeats the search, not a scan or a receipt.
    if (!_controller || _controller->manifestRevision() == _manifestRevision)
        return;
    // Stored before the search starts, so further notices with the same revision do not start it
    // again.
    _manifestRevision = _controller->manifestRevision();
    resetSearch(_query, true);
}

void GuestSearchSheetModel::setQuery(const QString &query)
{
    if (query == _query)
        return;
    resetSearch(query, false);
}

// With retainMatches the old rows stay visible until the new first page replaces them, so a
// refreshed ticket list does not blank the sheet. A query too short to search still raises the
// generation, which discards a search under way.
void GuestSearchSheetModel::resetSearch(const QString &value, bool retainMatches)
{
    _query = value;
    const uint64_t generation = ++_generation;
    const bool cleared = !retainMatches && !_matches.empty();
    if (!retainMatches) {
        _matches.clear();
        _hasMore = false;
    }
    _error.clear();
    _loading = isSearchable(value);
    // The rows have their own signal, sent here only if some were really removed.
    if (cleared)
        Q_EMIT rowsChanged();
    Q_EMIT changed();
    if (_loading)
        startDetached(runSearch(generation, false), "search-guests");
}

void GuestSearchSheetModel::loadMore()
{
    // One page at a time: a second request during a wait would start from the same offset and add
    // the same rows twice.
    if (_loading || !_hasMore)
        return;
    _loading = true;
    _error.clear();
    Q_EMIT changed();
    startDetached(runSearch(_generation, true), "search-guests");
}

void GuestSearchSheetModel::retry()
{
    // Starts from the first page again, even if the failure came from loadMore(); rows already
    // shown stay meanwhile.
    resetSearch(_query, !_matches.empty());
}

void GuestSearchSheetModel::choose(int row)
{
    if (row < 0 || size_t(row) >= _matches.size() || !_matches[size_t(row)].canCheckIn)
        return;
    *_chosen = _matches[size_t(row)];
    finish(true);
}

QCoro::Task<void> GuestSearchSheetModel::runSearch(uint64_t generation, bool continuing)
{
    // The watch, the controller and the query are taken before the wait, as the model may change
    // or be gone afterwards.
    const auto watch = _alive.watch();
    const QPointer<ScanController> controller = _controller;
    const std::string query = _query.toStdString();
    // The rows already held give the next offset: with 50 rows loaded, the next page starts at 50.
    const int64_t offset = continuing ? int64_t(_matches.size()) : 0;
    std::optional<GuestSearchPage> page;
    try {
        // A missing controller is thrown into the same path as a failed search, so both leave
        // `page` empty and show one message.
        if (!controller)
            throw StateError("The scanner is closed.");
        page = co_await controller->searchGuests(query, offset);
    } catch (...) {
    }
    // Liveness is tested first, since _generation belongs to the model. A stale search leaves
    // _loading alone, because that flag now describes the newer one.
    if (!watch.alive() || generation != _generation)
        co_return;
    _loading = false;
    if (!page) {
        _error = QString::fromUtf8(kSearchFailed);
    } else {
        // Retained rows are removed only now that their replacement has arrived; after a failure
        // they stay.
        if (!continuing)
            _matches.clear();
        _matches.insert(_matches.end(), page->matches.begin(), page->matches.end());
        _hasMore = page->hasMore;
        _error.clear();
        Q_EMIT rowsChanged();
    }
    Q_EMIT changed();
}

QVariantList GuestSearchSheetModel::rows() const
{
    QVariantList rows;
    rows.reserve(qsizetype(_matches.size()));
    for (const auto &match : _matches) {
        rows.append(QVariantMap{{QStringLiteral("title"), QString::fromStdString(match.ticket.ticketHolderName())},
                                {QStringLiteral("subtitle"), subtitleOf(match)},
                                {QStringLiteral("reason"), reasonOf(match)},
                                {QStringLiteral("enabled"), match.canCheckIn}});
    }
    return rows;
}

void GuestSearchSheetModel::chooseOnlyMatch()
{
    // With more pages to come, a single loaded row is not proof of a single match. choose() still
    // refuses a row that cannot be checked in.
    if (_matches.size() == 1 && !_hasMore)
        choose(0);
}

QString GuestSearchSheetModel::body() const
{
    if (!isSearchable(_query))
        return QStringLiteral("hint");
    // The order matters: progress and error take the whole body only when there are no rows. A
    // search that found nothing gives "list", and a failure with rows present keeps them on view.
    if (_loading && _matches.empty())
        return QStringLiteral("progress");
    if (_error.isEmpty() || !_matches.empty())
        return QStringLiteral("list");
    return QStringLiteral("error");
}

QString GuestSearchSheetModel::countText() const
{
    if (_matches.empty())
        return {};
    // The plus sign marks an open count: 50 loaded rows with more to come read "Showing 50+
    // matching tickets".
    return QStringLiteral("Showing %1%2 matching tickets")
        .arg(qsizetype(_matches.size()))
        .arg(_hasMore ? QStringLiteral("+") : QString());
}

QCoro::Task<std::optional<GuestSearchMatch>> openGuestSearchSheet(QPointer<Navigator> navigator,
                                                                  QPointer<ScanController> controller)
{
    if (!navigator)
        co_return std::nullopt;
    auto model = std::make_unique<GuestSearchSheetModel>(controller);
    // Taken before the model is moved away. It stays empty if the sheet closes without a choice.
    const auto chosen = model->chosen();
    co_await navigator->push(RouteRequest::sheet(QString::fromUtf8(GuestSearchSheetModel::routeName),
                                                 qmlFile(QStringLiteral("screens/scanner/GuestSearchSheet.qml")),
                                                 std::move(model)));
    co_return *chosen;
}

} // namespace kr
