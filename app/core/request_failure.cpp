/*
 * Turns a failed QNetworkReply into a RequestError, and reads and writes the HTTP dates that a
 * Retry-After header may hold. requestErrorFromReply draws the first part together: it sorts the
 * transport error into a kind, lets a time-out mark override it, then adds the method, path,
 * status, body and message. Cancel and time-out marks travel as properties on the reply itself, so
 * they must be there before the reply is evaluated. One retryAfterOf works the wait out from the
 * reply's headers, the other takes it back out of an error that already carries it.
 */
#include "core/request_failure.h"

#include "core/async.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkRequest>

#include <algorithm>
#include <array>

namespace kr {

// The first switch holds the errors that settle the kind even if a status line has arrived. A
// response then outranks whatever is left: RemoteHostClosedError after a status is badResponse,
// and only without one does the second switch make it connectionError.
RequestFailureKind requestFailureKind(QNetworkReply::NetworkError error, bool hasResponse, bool cancelledByToken,
                                      bool hadTransferTimeout)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        // Qt reports its own transfer time-out as an abort.
        if (!cancelledByToken && hadTransferTimeout)
            return RequestFailureKind::receiveTimeout;
        // Reached when a token cancelled the reply, even if the request had a transfer time-out,
        // and for an abort of a request without one.
        return RequestFailureKind::cancel;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return RequestFailureKind::connectionTimeout;
    case QNetworkReply::SslHandshakeFailedError:
        return RequestFailureKind::badCertificate;
    default:
        break;
    }
    if (hasResponse)
        return RequestFailureKind::badResponse;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return RequestFailureKind::connectionError;
    default:
        return RequestFailureKind::unknown;
    }
}

std::string requestPathOf(const QUrl &url, const QUrl &baseUrl)
{
    // Encoded, as sent: an id holding "/" must not read as two segments.
    const QString full = url.toString(QUrl::RemoveFragment | QUrl::FullyEncoded);
    // The base loses its trailing slash so that the slash stays at the front of the remainder.
    QString base = baseUrl.toString(QUrl::RemoveFragment | QUrl::StripTrailingSlash | QUrl::FullyEncoded);
    QString path;
    if (!base.isEmpty() && full.startsWith(base))
        path = full.mid(base.size());
    else
        path = url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded);
    // A URL equal to the base leaves nothing over and becomes "/"; one that adds just a query
    // becomes "/?x=1".
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return path.toStdString();
}

namespace {

// markReplyTimedOut writes this property and requestErrorFromReply reads it; both must use the
// same name.
constexpr const char *timedOutReplyProperty = "krTimedOutKind";

std::string methodOf(const QNetworkReply *reply)
{
    switch (reply->operation()) {
    case QNetworkAccessManager::HeadOperation: return "HEAD";
    case QNetworkAccessManager::GetOperation: return "GET";
    case QNetworkAccessManager::PutOperation: return "PUT";
    case QNetworkAccessManager::PostOperation: return "POST";
    case QNetworkAccessManager::DeleteOperation: return "DELETE";
    // Verbs without an operation of their own, such as PATCH, are kept by Qt as a request
    // attribute.
    case QNetworkAccessManager::CustomOperation:
        return reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray().toStdString();
    default: return "UNKNOWN";
    }
}

} // namespace

void markReplyTimedOut(QNetworkReply *reply, RequestFailureKind kind)
{
    // Stored as a plain int and cast back when read. The mark counts only if the reply then ends
    // as aborted and no token cancelled it.
    reply->setProperty(timedOutReplyProperty, int(kind));
}

namespace {

// The quotes make GMT fixed text: the formatter converts nothing, so the time handed to it must
// already be UTC.
constexpr char kHttpDateFormat[] = "ddd, dd MMM yyyy hh:mm:ss 'GMT'";
// The position in the table plus one is the month's number, so the order matters.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};

// Reads an HTTP date's text from the front, one piece at a time; every
// piece must stand exactly where the grammar puts it.
class DateText {
public:
    explicit DateText(std::string_view text) : _rest(text) {}

    bool literal(std::string_view piece)
    {
        // A mismatch consumes nothing. name() relies on this to try one entry after another, and
        // asctimeDate to test for an optional blank.
        if (!_rest.starts_with(piece))
            return false;
        _rest.remove_prefix(piece.size());
        return true;
    }
    template <size_t N>
    std::optional<int> name(const std::array<std::string_view, N> &names)
    {
        // No entry of a table is the start of another in the same table, so the first match is the
        // right one.
        for (size_t i = 0; i < N; ++i)
            if (literal(names[i]))
                return int(i);
        return std::nullopt;
    }
    // Exactly `count` digits.
    std::optional<int> number(size_t count)
    {
        if (_rest.size() < count)
            return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            const char c = _rest[i];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // The front moves only after every digit has passed, so a failed read leaves the text as
        // it was.
        _rest.remove_prefix(count);
        return value;
    }
    // "hh:mm:ss"
    bool clock(int &hour, int &minute, int &second)
    {
        // Checks the shape only: "99:99:99" passes here and is turned down by instantOf. The
        // outputs are written once all three numbers have been read.
        const auto h = number(2);
        if (!h || !literal(":"))
            return false;
        const auto m = number(2);
        if (!m || !literal(":"))
            return false;
        const auto s = number(2);
        if (!s)
            return false;
        hour = *h;
        minute = *m;
        second = *s;
        return true;
    }
    bool atEnd() const { return _rest.empty(); }

private:
    // A view, not a copy: the caller's text must outlive the reader.
    std::string_view _rest;
};

// Numbers as written, not yet checked for range. In the RFC 850 form the year holds just two
// digits until parseHttpDate completes it.
struct DateFields {
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A day name, ", ", the day, the month and the year apart by `separator`,
// the time and " GMT": "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate: short
// names, " ", four-digit year) or "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850:
// long names, "-", the year's last two digits).
std::optional<DateFields> dayFirstDate(std::string_view text, const std::array<std::string_view, 7> &days,
                                       std::string_view separator, int yearDigits)
{
    DateText in(text);
    DateFields f;
    // The day name's index is dropped: it has to be spelled right but is not compared with the
    // date. "Sunday, " fails with the short names, because "day, " is left where ", " must stand.
    if (!in.name(days) || !in.literal(", "))
        return std::nullopt;
    const auto day = in.number(2);
    if (!day || !in.literal(separator))
        return std::nullopt;
    const auto month = in.name(kMonths);
    if (!month || !in.literal(separator))
        return std::nullopt;
    const auto year = in.number(yearDigits);
    // The pieces are read from left to right and the first miss ends the chain; atEnd() turns down
    // text after "GMT".
    if (!year || !in.literal(" ") || !in.clock(f.hour, f.minute, f.second) || !in.literal(" GMT") || !in.atEnd())
        return std::nullopt;
    f.year = *year;
    f.month = *month + 1;
    f.day = *day;
    return f;
}

// "Sun Nov  6 08:49:37 1994": the day is blank-padded to two places.
std::optional<DateFields> asctimeDate(std::string_view text)
{
    DateText in(text);
    DateFields f;
    if (!in.name(kShortDays) || !in.literal(" "))
        return std::nullopt;
    const auto month = in.name(kMonths);
    if (!month || !in.literal(" "))
        return std::nullopt;
    // The blank after the month is already gone, so a second one means a one-digit day: "Nov  6"
    // reads one digit, "Nov 16" two.
    std::optional<int> day = in.literal(" ") ? in.number(1) : in.number(2);
    if (!day || !in.literal(" ") || !in.clock(f.hour, f.minute, f.second) || !in.literal(" "))
        return std::nullopt;
    const auto year = in.number(4);
    if (!year || !in.atEnd())
        return std::nullopt;
    f.year = *year;
    f.month = *month + 1;
    f.day = *day;
    return f;
}

// The instant of valid fields, read as UTC; a leap second counts as the
// second before it.
std::optional<Timestamp> instantOf(const DateFields &f)
{
    // Second 60 is let through for the leap second, so 23:59:60 becomes 23:59:59. QDate turns down
    // days such as 30 February.
    if (f.hour > 23 || f.minute > 59 || f.second > 60 || !QDate::isValid(f.year, f.month, f.day))
        return std::nullopt;
    return Timestamp::utc(f.year, f.month, f.day, f.hour, f.minute, std::min(f.second, 59));
}

} // namespace

std::string httpDate(const Timestamp &time)
{
    const int64_t micros = time.microsSinceEpoch();
    // Rounds down, also before 1970, where plain division would round towards zero: -2500000
    // microseconds give -2 - 1 = -3 seconds.
    const int64_t seconds = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    // The C locale keeps the day and month names English whatever the system's language.
    return QLocale::c().toString(utc, QString::fromLatin1(kHttpDateFormat)).toStdString();
}

std::optional<Timestamp> parseHttpDate(std::string_view text, const Timestamp &reference)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // No text fits two of the forms, so the order of the attempts does not change the result. A
    // text that fits a form but names an impossible date ends here without trying the others.
    if (auto fields = dayFirstDate(text, kShortDays, " ", 4))
        return instantOf(*fields);
    if (auto fields = asctimeDate(text))
        return instantOf(*fields);
    auto fields = dayFirstDate(text, kLongDays, "-", 2);
    if (!fields)
        return std::nullopt;
    // A two-digit year is the nearest with those digits, but never more
    // than 50 years ahead: then it is the one a century before.
    const QDateTime now = reference.toUtc().toQDateTime();
    // Puts the two digits into the reference's century: in 2026, "94" becomes 94 + 2000 = 2094.
    fields->year += now.date().year() - (now.date().year() % 100 + 100) % 100;
    // Moves a year too far back into the next century: in 2080, "10" gives 2010, which lies before
    // 2030, and becomes 2110.
    if (QDate(fields->year, 1, 1) < now.date().addYears(-50))
        fields->year += 100;
    const auto read = instantOf(*fields);
    if (!read || read->toQDateTime() <= now.addYears(50))
        return read;
    // The 2094 of the example lies beyond 2026 + 50 = 2076 and so becomes 1994.
    fields->year -= 100;
    return instantOf(*fields);
}

std::optional<std::chrono::seconds> retryAfterOf(const RequestError &error)
{
    // Works only on the error as it was thrown or passed by reference; copied into a plain
    // RequestError it loses the wait.
    if (const auto *later = dynamic_cast<const RetryLaterError *>(&error))
        return later->wait();
    return std::nullopt;
}

std::optional<std::chrono::seconds> retryAfterOf(const QNetworkReply *reply, const Timestamp &reference)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || (status.toInt() != 429 && status.toInt() != 503))
        return std::nullopt;
    const QByteArray value = reply->rawHeader("Retry-After").trimmed();
    if (value.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const qlonglong seconds = value.toLongLong(&isNumber);
    // A number is final: a negative one means no wait and is not tried as a date.
    if (isNumber)
        return seconds >= 0 ? std::optional<std::chrono::seconds>(seconds) : std::nullopt;
    const auto until = parseHttpDate(value.toStdString(), reference);
    const auto sent = parseHttpDate(reply->rawHeader("Date").toStdString(), reference);
    if (!until || !sent)
        return std::nullopt;
    // Both times come from the server, so the client's clock does not distort the wait. A negative
    // span counts as zero.
    return std::chrono::seconds(std::max<int64_t>(0, sent->microsUntil(*until) / 1000000));
}

RequestError requestErrorFromReply(QNetworkReply *reply, const QUrl &baseUrl)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<int> status;
    if (statusAttribute.isValid())
        status = statusAttribute.toInt();
    const bool cancelledByToken = reply->property(CancelToken::cancelledReplyProperty).toBool();
    const bool hadTransferTimeout = reply->request().transferTimeout() > 0;
    RequestFailureKind kind =
        requestFailureKind(reply->error(), status.has_value(), cancelledByToken, hadTransferTimeout);
    const QVariant timedOut = reply->property(timedOutReplyProperty);
    // A token's cancel outranks the mark, and a mark on a reply that ended in another way is
    // ignored. Without this step an abort by the owner's timer could read as a cancel.
    const bool ownTimeout = timedOut.isValid() && !cancelledByToken
                            && reply->error() == QNetworkReply::OperationCanceledError;
    if (ownTimeout)
        kind = RequestFailureKind(timedOut.toInt());

    // A response carries its own status; the transport's error is only named
    // when the failure lies below HTTP.
    std::string transportErrorType;
    if (!status && reply->error() != QNetworkReply::NoError)
        transportErrorType = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());

    const std::string method = methodOf(reply);
    const std::string path = requestPathOf(reply->request().url(), baseUrl);
    // Gives for example "GET /tickets/7 failed: status 404". The time-out is asked for before the
    // status, so a reply aborted after its status line still reads as timed out.
    std::string message = method + " " + path + " failed: ";
    if (ownTimeout)
        message += kind == RequestFailureKind::connectionTimeout ? "the connection timed out"
                                                                  : "the reply timed out";
    else if (status)
        message += "status " + std::to_string(*status);
    else
        message += reply->errorString().toStdString();
    // An aborted reply is closed and has no body left to read.
    const std::string body = reply->isOpen() ? reply->readAll().toStdString() : std::string();
    // Reading has used up the body, so a second call on the same reply would find it empty.
    return RequestError(kind, method, path, status, body, message, std::move(transportErrorType));
}

} // namespace kr
