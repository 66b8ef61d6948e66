#include "core/request_failure.h"

#include "core/async.h"

#include <QMetaEnum>
#include <QNetworkRequest>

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
    const QString full = url.toString(QUrl::RemoveFragment);
    QString base = baseUrl.toString(QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    QString path;
    if (!base.isEmpty() && full.startsWith(base))
        path = full.mid(base.size());
    else
        path = url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return path.toStdString();
}

namespace {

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

RequestError requestErrorFromReply(QNetworkReply *reply, const QUrl &baseUrl)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<int> status;
    if (statusAttribute.isValid())
        status = statusAttribute.toInt();
    const bool cancelledByToken = reply->property(CancelToken::cancelledReplyProperty).toBool();
    const bool hadTransferTimeout = reply->request().transferTimeout() > 0;
    const RequestFailureKind kind =
        requestFailureKind(reply->error(), status.has_value(), cancelledByToken, hadTransferTimeout);

    // A response carries its own status; the transport's error is only named
    // when the failure lies below HTTP.
    std::string transportErrorType;
    if (!status && reply->error() != QNetworkReply::NoError)
        transportErrorType = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());

    const std::string method = methodOf(reply);
    const std::string path = requestPathOf(reply->request().url(), baseUrl);
    std::string message = method + " " + path + " failed: ";
    message += status ? "status " + std::to_string(*status) : reply->errorString().toStdString();
    // An aborted reply is closed and has no body left to read.
    const std::string body = reply->isOpen() ? reply->readAll().toStdString() : std::string();
    return RequestError(kind, method, path, status, body, message,
                        std::move(transportErrorType));
}

} // namespace kr
