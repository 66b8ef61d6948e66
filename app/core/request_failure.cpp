#include "core/request_failure.h"

#include "core/async.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkRequest>

#include <algorithm>

namespace kr {

RequestFailureKind requestFailureKind(QNetworkReply::NetworkError error, bool hasResponse, bool cancelledByToken,
                                      bool hadTransferTimeout)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        // Qt reports its own transfer time-out as an abort.
        if (!cancelledByToken && hadTransferTimeout)
            return RequestFailureKind::receiveTimeout;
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
    QString base = baseUrl.toString(QUrl::RemoveFragment | QUrl::StripTrailingSlash | QUrl::FullyEncoded);
    QString path;
    if (!base.isEmpty() && full.startsWith(base))
        path = full.mid(base.size());
    else
        path = url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return path.toStdString();
}

namespace {

constexpr const char *timedOutReplyProperty = "krTimedOutKind";

std::string methodOf(const QNetworkReply *reply)
{
    switch (reply->operation()) {
    case QNetworkAccessManager::HeadOperation: return "HEAD";
    case QNetworkAccessManager::GetOperation: return "GET";
    case QNetworkAccessManager::PutOperation: return "PUT";
    case QNetworkAccessManager::PostOperation: return "POST";
    case QNetworkAccessManager::DeleteOperation: return "DELETE";
    case QNetworkAccessManager::CustomOperation:
        return reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray().toStdString();
    default: return "UNKNOWN";
    }
}

} // namespace

void markReplyTimedOut(QNetworkReply *reply, RequestFailureKind kind)
{
    reply->setProperty(timedOutReplyProperty, int(kind));
}

namespace {
constexpr char kHttpDateFormat[] = "ddd, dd MMM yyyy hh:mm:ss 'GMT'";
}

std::string httpDate(const Timestamp &time)
{
    const int64_t micros = time.microsSinceEpoch();
    const int64_t seconds = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    return QLocale::c().toString(utc, QString::fromLatin1(kHttpDateFormat)).toStdString();
}

std::optional<Timestamp> parseHttpDate(std::string_view text)
{
    QDateTime parsed = QLocale::c().toDateTime(QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed(),
                                               QString::fromLatin1(kHttpDateFormat));
    if (!parsed.isValid())
        return std::nullopt;
    parsed.setTimeSpec(Qt::UTC);
    return Timestamp::fromMillisSinceEpoch(parsed.toMSecsSinceEpoch(), true);
}

std::optional<std::chrono::seconds> retryAfterOf(const RequestError &error)
{
    if (const auto *later = dynamic_cast<const RetryLaterError *>(&error))
        return later->wait();
    return std::nullopt;
}

std::optional<std::chrono::seconds> retryAfterOf(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || (status.toInt() != 429 && status.toInt() != 503))
        return std::nullopt;
    const QByteArray value = reply->rawHeader("Retry-After").trimmed();
    if (value.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const qlonglong seconds = value.toLongLong(&isNumber);
    if (isNumber)
        return seconds >= 0 ? std::optional<std::chrono::seconds>(seconds) : std::nullopt;
    const auto until = parseHttpDate(value.toStdString());
    const auto sent = parseHttpDate(reply->rawHeader("Date").toStdString());
    if (!until || !sent)
        return std::nullopt;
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
    return RequestError(kind, method, path, status, body, message, std::move(transportErrorType));
}

} // namespace kr
