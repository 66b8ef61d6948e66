#pragma once
// Turns a finished, failed QNetworkReply into the one request failure callers
// see (kr::RequestError), for every HTTP client of the station.

#include "core/errors.h"
#include "core/timestamp.h"

#include <QNetworkReply>
#include <QUrl>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// The failure kind of a reply error. `hasResponse` tells that a status line
// arrived; `cancelledByToken` that a CancelToken aborted the reply (an abort
// otherwise is Qt's transfer time-out when the request had one).
RequestFailureKind requestFailureKind(QNetworkReply::NetworkError error, bool hasResponse, bool cancelledByToken,
                                      bool hadTransferTimeout);

// The path a request was made with: the URL without the base URL (path and
// query), always starting with "/".
std::string requestPathOf(const QUrl &url, const QUrl &baseUrl = {});

// Marks a reply that its owner aborts because one of its own timers ran out
// (`kind` is a time-out kind): the abort then reads as that time-out, not as
// a cancel. Call before abort().
void markReplyTimedOut(QNetworkReply *reply, RequestFailureKind kind);

// A failed request whose reply (429 or 503) asked the client to wait before
// it tries again. It is the RequestError it carries, and named as one.
class RetryLaterError : public RequestError {
public:
    RetryLaterError(RequestError error, std::chrono::seconds wait) : RequestError(std::move(error)), _wait(wait) {}
    std::chrono::seconds wait() const { return _wait; }

private:
    std::chrono::seconds _wait;
};

// The wait a failed request was asked for, if any.
std::optional<std::chrono::seconds> retryAfterOf(const RequestError &error);

// The wait a 429 or 503 reply's Retry-After asks for: seconds, or an HTTP
// date taken against the reply's own Date header (none without one).
// `reference` is the recipient's now, as parseHttpDate takes it.
std::optional<std::chrono::seconds> retryAfterOf(const QNetworkReply *reply, const Timestamp &reference);

// The HTTP form of a time ("Sat, 14 Mar 2026 17:00:00 GMT"), to the second.
std::string httpDate(const Timestamp &time);
// Any of the three forms an HTTP date may take: "Sun, 06 Nov 1994 08:49:37
// GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"; none
// for anything else (a date that does not exist included). The second form's
// two-digit year is read against `reference`, the recipient's now: the year
// of that century, or of the one before when that would lie more than 50
// years ahead.
std::optional<Timestamp> parseHttpDate(std::string_view text, const Timestamp &reference);

// Reads the rest of the reply's body. Call once the reply has finished with an
// error (an HTTP error status counts).
RequestError requestErrorFromReply(QNetworkReply *reply, const QUrl &baseUrl = {});

} // namespace kr
