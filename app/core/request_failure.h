#pragma once
// Turns a finished, failed QNetworkReply into the one request failure callers
// see (kr::RequestError), for every HTTP client of the station.

#include "core/errors.h"

#include <QNetworkReply>
#include <QUrl>

#include <string>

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

// Reads the rest of the reply's body. Call once the reply has finished with an
// error (an HTTP error status counts).
RequestError requestErrorFromReply(QNetworkReply *reply, const QUrl &baseUrl = {});

} // namespace kr
