#include "data/scanner_api.h"

#include "core/admission_time_contract.h"
#include "core/build_settings.h"
#include "core/crash_report_client.h"
#include "core/request_failure.h"
#include "core/json_elements.h"
#include "core/text.h"
#include "core/worker_run.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <array>

namespace kr {

namespace {

constexpr char kRequestTokenPath[] = "/v1/scanner/auth/request-token";
constexpr char kVerifyTokenPath[] = "/v1/scanner/auth/verify-token";
constexpr char kSessionPath[] = "/v1/scanner/auth/session";
constexpr char kLogoutPath[] = "/v1/scanner/auth/logout";
constexpr char kEventsPath[] = "/v1/scanner/events";
constexpr char kDefaultDisplayName[] = "Event operator";
constexpr char kClientClosedMessage[] = "The backend client was closed.";

// An id inserted into a path stays one segment: everything but the unreserved
// characters is percent-encoded, so an ordinary UUID is sent unchanged. The
// dot segments and the empty text cannot be made safe that way.
std::string pathSegment(const std::string &id)
{
    if (id.empty() || id == "." || id == "..")
        throw ArgumentError("An event or session id cannot name a path segment.");
    return QUrl::toPercentEncoding(QString::fromStdString(id)).toStdString();
}

std::string queryComponent(const std::string &value)
{
    return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

std::string eventPath(const std::string &eventUuid)
{
    return "/v1/events/" + pathSegment(eventUuid);
}

bool hasDataObject(const Json &body)
{
    if (!body.is_object())
        return false;
    const auto it = body.find("data");
    return it != body.end() && it->is_object();
}

// The reply object of a body: {"data": {...}} unwrapped, anything else as it is.
Json unwrapData(Json body)
{
    if (body.is_null())
        return Json::object();
    if (hasDataObject(body))
        return std::move(body["data"]);
    return body;
}

// ---- Decoding off the main thread ----------------------------------------------

// A body that does not parse as JSON.
struct NotJson {};

// What a worker made of a reply body: the value, or the body's text when it
// was not JSON, or the failure to read the value (rethrown as it was).
template <class T>
struct Decoded {
    std::optional<T> value;
    std::optional<std::string> notJson;
    std::exception_ptr failure;
};

bool isBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
}

// The whole body as a document; null for an empty one.
Json bodyDocument(std::string_view text)
{
    if (isBlank(text))
        return Json();
    try {
        return json::parse(text);
    } catch (const FormatError &) {
        throw NotJson{};
    }
}

// Runs `read` on the body's text on a worker: a large body is neither copied
// nor parsed on the main thread. `read` throws NotJson for a body that does
// not parse. The body is the worker's own, so a client closed meanwhile
// leaves it nothing to touch.
template <class T, class Read>
QCoro::Task<Decoded<T>> decodeOnWorker(QByteArray body, Read read)
{
    co_return co_await runOnWorkerIf(true, [body = std::move(body), read = std::move(read)] {
        Decoded<T> out;
        try {
            out.value.emplace(read(std::string_view(body.constData(), size_t(body.size()))));
        } catch (const NotJson &) {
            out.notJson = body.toStdString();
        } catch (...) {
            out.failure = std::current_exception();
        }
        return out;
    });
}

template <class T>
T decodedValue(Decoded<T> decoded, const std::string &method, const std::string &path, std::optional<int> status)
{
    if (decoded.notJson)
        throw RequestError(RequestFailureKind::badResponse, method, path, status, std::move(*decoded.notJson),
                           method + " " + path + " failed: the reply is not JSON");
    if (decoded.failure)
        std::rethrow_exception(decoded.failure);
    return std::move(*decoded.value);
}

// The full manifest of a reply body. Each ticket is read as soon as it is
// parsed, so the document never holds the whole list; the tickets are those
// of the reply object (inside the "data" envelope when there is one).
OfflineManifest manifestFromBody(std::string_view text)
{
    struct Listed {
        std::vector<TicketSnapshot> tickets;
        std::exception_ptr failure;
    };
    std::array<Listed, 2> listed; // at the top, inside "data"
    Json body;
    if (!isBlank(text)) {
        const auto take = [&listed](size_t path, Json &&ticket) {
            Listed &list = listed[path];
            if (list.failure)
                return;
            try {
                if (!ticket.is_object())
                    throw TypeError("Expected an object for a ticket, got " + std::string(ticket.type_name()));
                list.tickets.push_back(TicketSnapshot::fromJson(std::move(ticket)));
            } catch (...) {
                list.failure = std::current_exception();
            }
        };
        try {
            body = json::parse(text, {{"tickets"}, {"data", "tickets"}}, take);
        } catch (const FormatError &) {
            throw NotJson{};
        }
    }
    Listed &mine = listed[hasDataObject(body) ? 1 : 0];
    Json reply = unwrapData(std::move(body));
    if (!reply.is_object())
        throw TypeError("The manifest reply is not an object.");
    const auto more = reply.find("has_more");
    if (more != reply.end() && more->is_boolean() && more->get<bool>())
        throw FormatError(kIncompleteManifestMessage);
    // The reply's relay proof is the manifest's only one; it and the tickets
    // join the header once that has been read, uncopied.
    std::vector<Json> proofs;
    if (const auto proof = reply.find("relay_proof"); proof != reply.end() && proof->is_object())
        proofs.push_back(std::move(*proof));
    reply["relay_proofs"] = Json::array();
    OfflineManifest::Fields fields = OfflineManifest::fromJson(std::move(reply)).fields();
    if (mine.failure)
        std::rethrow_exception(mine.failure);
    fields.tickets = std::move(mine.tickets);
    fields.relayProofs = std::move(proofs);
    return OfflineManifest(std::move(fields));
}

// The list a successful reply must carry: an empty list is an answer, a
// missing one is not, and must not empty what the station holds.
Json eventListFrom(const Json &body)
{
    if (body.is_object()) {
        const auto it = body.find("data");
        if (it != body.end() && it->is_array())
            return *it;
    }
    throw FormatError(kEventListMissingMessage);
}

std::string userIdFrom(const Json &reply)
{
    const Json *value = json::find(reply, "user_uuid");
    if (!value)
        value = json::find(reply, "scanner_user_id");
    if (!value || !value->is_string())
        throw FormatError(kInvalidUserUuidMessage);
    const std::string id(text::trimmed(value->get_ref<const std::string &>()));
    if (id.empty())
        throw FormatError(kInvalidUserUuidMessage);
    return id;
}

std::vector<AccountRole> rolesFrom(const Json &reply)
{
    const auto it = reply.find("roles");
    if (it == reply.end() || !it->is_array())
        return {};
    std::vector<std::string> names;
    for (const Json &element : *it)
        if (element.is_string())
            names.push_back(element.get<std::string>());
    return AccountRoleValue::parseAll(names);
}

// The session of a sign-in or session reply, with the user id already read.
AuthSession authSessionFrom(const Json &reply, std::string userId, std::string email)
{
    return AuthSession(AuthSession::Fields{
        .scannerUserId = std::move(userId),
        .displayName = json::optString(reply, "display_name").value_or(kDefaultDisplayName),
        .email = std::move(email),
        .whatsappPhone = json::optString(reply, "whatsapp_phone"),
        .expiresAt = json::requireTimestamp(reply, "expires_at"),
        .roles = rolesFrom(reply),
        .isAdmin = json::optBool(reply, "is_admin").value_or(false),
    });
}

RequestError requestError(RequestFailureKind kind, const std::string &method, const std::string &path,
                          const std::string &message)
{
    return RequestError(kind, method, path, std::nullopt, std::string(), message);
}

// A failed recovery as the failure of the request that waited for it.
RequestError recoveryFailure(std::exception_ptr failure, const std::string &method, const std::string &path)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RequestError &error) {
        return error;
    } catch (const CancelledError &error) {
        RequestError wrapped = requestError(RequestFailureKind::cancel, method, path, error.what());
        wrapped.setCause(failure);
        return wrapped;
    } catch (const std::exception &error) {
        RequestError wrapped = requestError(RequestFailureKind::unknown, method, path, error.what());
        wrapped.setCause(failure);
        return wrapped;
    } catch (...) {
        RequestError wrapped = requestError(RequestFailureKind::unknown, method, path, "Token recovery failed.");
        wrapped.setCause(failure);
        return wrapped;
    }
}

// The hook's own copy lives in this frame for the whole run: a hook that is
// a lambda keeps its captures there, and the client may drop its copy meanwhile.
QCoro::Task<std::string> runRecoveryHook(ScannerApi::TokenRecovery hook, CancelToken cancelToken)
{
    std::string token = co_await hook(cancelToken);
    co_return token;
}

// Leaves the reply to the event loop; the network manager may have deleted it already.
class ReplyOwner {
public:
    explicit ReplyOwner(QNetworkReply *reply) : _reply(reply) {}
    ReplyOwner(const ReplyOwner &) = delete;
    ReplyOwner &operator=(const ReplyOwner &) = delete;
    ~ReplyOwner()
    {
        if (_reply)
            _reply->deleteLater();
    }

private:
    QPointer<QNetworkReply> _reply;
};

// Request tracing for the crash-report service: a breadcrumb per request and
// a child span when work runs inside one. Failed requests are not reported.
class RequestTrace {
public:
    RequestTrace(const std::string &method, const QUrl &url) : _client(CrashReportClient::current())
    {
        if (!_client)
            return;
        _method = method;
        _url = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::FullyEncoded).toStdString();
        if (const auto &parent = _client->scope().span())
            _span = parent->startChild("http.client", method + " " + _url);
    }

    void addHeaders(QNetworkRequest &request, const QUrl &url) const
    {
        if (!_client)
            return;
        if (const auto traceparent = _client->traceparentFor(url.toString(QUrl::FullyEncoded)))
            request.setRawHeader("traceparent", QByteArray::fromStdString(*traceparent));
    }

    void finish(std::optional<int> status, const std::string &failureType)
    {
        if (!_client)
            return;
        Json data = {{"method", _method}, {"url", _url}};
        if (status)
            data["status_code"] = *status;
        if (!failureType.empty())
            data["reason"] = failureType;
        _client->addBreadcrumb(CrashReportBreadcrumb{
            .timestamp = _client->clock().nowUtc(),
            .message = std::string(),
            .category = "http",
            .level = CrashReportLevel::info,
            .data = data,
        });
        if (_span) {
            _span->setData("http.request.method", _method);
            if (status)
                _span->setData("http.response.status_code", *status);
            const bool ok = status && *status >= 200 && *status < 300 && failureType.empty();
            _span->setStatus(ok ? "ok" : "internal_error");
            _span->finish();
        }
    }

private:
    std::shared_ptr<CrashReportClient> _client;
    std::shared_ptr<CrashReportSpan> _span;
    std::string _method;
    std::string _url;
};

} // namespace

// A network manager of its own thread, for the replies that are too large to
// move through the main thread's event loop. Work is handed to it whole and
// waited for: short set-up steps only, never a transfer.
class TransferThread {
public:
    TransferThread()
    {
        _thread.setObjectName(QStringLiteral("backend-transfers"));
        _anchor.moveToThread(&_thread);
        _thread.start();
        run([this] {
            _network = new QNetworkAccessManager;
            // The time-outs are the client's own timers.
            _network->setTransferTimeout(0);
        });
    }
    TransferThread(const TransferThread &) = delete;
    TransferThread &operator=(const TransferThread &) = delete;
    ~TransferThread()
    {
        // The manager takes its replies with it, on its own thread.
        QThread *const owner = QThread::currentThread();
        run([this, owner] {
            delete _network;
            _anchor.moveToThread(owner);
        });
        _thread.quit();
        _thread.wait();
    }

    QNetworkAccessManager &network() { return *_network; }
    // Runs `work` on the transfer thread; returns once it has run.
    template <class Work>
    void run(Work work)
    {
        QMetaObject::invokeMethod(&_anchor, std::move(work), Qt::BlockingQueuedConnection);
    }

private:
    QThread _thread;
    QObject _anchor;
    QNetworkAccessManager *_network = nullptr;
};

Json sessionReference(const std::string &sessionUuid, int contractVersion)
{
    const int version = admissionTimeContractVersionValue(Json(contractVersion));
    if (version == 0)
        return Json{{"session_uuid", sessionUuid}};
    return Json{{"session", {{"uuid", sessionUuid}, {"contract", "admission-time-v1"}}}};
}

ScannerApi::ScannerApi(QUrl baseUrl, Clock &clock, QObject *parent)
    : QObject(parent), _baseUrl(std::move(baseUrl)), _clock(clock)
{
    // The time-outs are our own timers.
    _network.setTransferTimeout(0);
}

ScannerApi::~ScannerApi()
{
    // Requests still running end as cancelled; their coroutines find the
    // client gone and touch nothing of it.
    _alive.reset();
    const auto replies = _inFlight;
    for (QNetworkReply *reply : replies)
        if (!_offMainThread.contains(reply))
            reply->abort();
    if (_transfers)
        _transfers->run([away = _offMainThread] {
            for (QNetworkReply *reply : away)
                reply->abort();
        });
}

QUrl ScannerApi::buildBaseUrl()
{
    return QUrl(QString::fromStdString(buildSettings().apiBaseUrl));
}

const std::vector<std::string> &ScannerApi::offlineSessionCapabilities()
{
    static const std::vector<std::string> capabilities{"admission-v3",   "admission-time-v1", "manifest-delta",
                                                       "typed-receipts", "guest-capture-v1",  "ticket-notes-v1"};
    return capabilities;
}

void ScannerApi::setBearerToken(std::optional<std::string> token, std::optional<Timestamp> validUntil)
{
    ++_tokenGeneration;
    _tokenRecovery = nullptr;
    _recovery.reset();
    if (token != _token)
        _admissionTimeUnsupportedUntil.reset();
    if (token && !token->empty()) {
        _token = std::move(token);
        _tokenValidUntil = validUntil;
    } else {
        _token.reset();
        _tokenValidUntil.reset();
    }
}

void ScannerApi::_learnTime(const Reply &reply, const Json *decoded)
{
    std::optional<Timestamp> validUntil;
    switch (reply.lesson) {
    case TimeLesson::none: return;
    case TimeLesson::installedToken:
        // A reply to a request of an earlier token says nothing of this one.
        if (reply.tokenGeneration == _tokenGeneration)
            validUntil = _tokenValidUntil;
        break;
    case TimeLesson::replyExpiry:
        if (decoded && decoded->is_object())
            if (const auto expires = json::optString(*decoded, "expires_at"))
                validUntil = Timestamp::tryParse(*expires);
        break;
    }
    if (!validUntil)
        return;
    if (_backendClock.learn({.date = reply.date,
                             .sentAt = reply.sentAt,
                             .receivedAt = reply.receivedAt,
                             .tokenValidUntil = *validUntil}))
        Q_EMIT backendTimeChanged();
}

void ScannerApi::setTokenRecovery(TokenRecovery hook)
{
    _tokenRecovery = std::move(hook);
}

void ScannerApi::ensureAdmissionTimeSupported(int contractVersion) const
{
    const int version = admissionTimeContractVersionValue(Json(contractVersion));
    if (version == 1 && _admissionTimeUnsupportedUntil && _clock.now().isBefore(*_admissionTimeUnsupportedUntil))
        throw admissionTimeBackendUnavailable();
}

std::string ScannerApi::_requestPath(const Request &request) const
{
    return request.query.empty() ? request.path : request.path + "?" + request.query;
}

// ---- Sending ---------------------------------------------------------------

QCoro::Task<void> ScannerApi::_recoverToken(Request request)
{
    const auto watch = _alive->watch();
    const std::string method = request.method.toStdString();
    const std::string path = _requestPath(request);
    const uint64_t generation = _tokenGeneration;
    if (!_recovery)
        _recovery = RecoveryRun{++_nextRecoveryId,
                                SharedTask<std::string>(runRecoveryHook(_tokenRecovery, request.cancelToken))};
    const RecoveryRun run = *_recovery;

    std::optional<std::string> token;
    std::exception_ptr failure;
    try {
        token = co_await run.task.get();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive())
        throw requestError(RequestFailureKind::cancel, method, path, kClientClosedMessage);
    if (_recovery && _recovery->id == run.id)
        _recovery.reset();
    if (failure)
        throw recoveryFailure(failure, method, path);
    if (_tokenGeneration != generation)
        throw requestError(RequestFailureKind::cancel, method, path, kAccountChangedDuringRecoveryMessage);
    _token = std::move(token);
    _tokenRecovery = nullptr;
}

QCoro::Task<Json> ScannerApi::_send(Request request)
{
    const auto watch = _alive->watch();
    const std::string method = request.method.toStdString();
    const std::string path = _requestPath(request);
    Reply reply = co_await _exchange(std::move(request));
    auto decoded = co_await decodeOnWorker<Json>(std::move(reply.body), bodyDocument);
    if (!watch.alive())
        throw requestError(RequestFailureKind::cancel, method, path, kClientClosedMessage);
    Json body = decodedValue(std::move(decoded), method, path, reply.status);
    const Json replyObject = reply.lesson == TimeLesson::replyExpiry ? unwrapData(body) : Json();
    _learnTime(reply, &replyObject);
    co_return body;
}

QCoro::Task<ScannerApi::Reply> ScannerApi::_exchange(Request request)
{
    const auto watch = _alive->watch();
    const std::string method = request.method.toStdString();
    const std::string path = _requestPath(request);

    if (_tokenRecovery && !request.skipTokenRecovery && request.path != kRequestTokenPath
        && request.path != kVerifyTokenPath) {
        co_await _recoverToken(request);
        if (!watch.alive())
            throw requestError(RequestFailureKind::cancel, method, path, kClientClosedMessage);
    }
    if (request.cancelToken.isCancelled())
        throw requestError(RequestFailureKind::cancel, method, path, request.cancelToken.reason());

    const QByteArray base = _baseUrl.toEncoded(QUrl::StripTrailingSlash | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QUrl url = QUrl::fromEncoded(base + QByteArray::fromStdString(path), QUrl::StrictMode);
    QNetworkRequest networkRequest(url);
    networkRequest.setRawHeader("Accept", "application/json");
    const bool sendsBody = request.method != "GET";
    if (sendsBody)
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    const std::optional<std::string> &bearer = request.bearerOverride ? request.bearerOverride : _token;
    if (bearer)
        networkRequest.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(*bearer));
    RequestTrace trace(method, url);
    trace.addHeaders(networkRequest, url);

    const QByteArray payload = request.body ? QByteArray::fromStdString(json::dump(*request.body)) : QByteArray();
    // Only a reply to this station's own token may teach the backend's time.
    const TimeLesson lesson = request.bearerOverride ? TimeLesson::none : request.lesson;
    const uint64_t generation = _tokenGeneration;
    const Timestamp sentAt = _clock.now();
    // A reply that may be larger than an ordinary one moves on the transfer
    // thread: its bytes never pass through the main thread's event loop.
    const bool away = request.maxReplyBytes > replyLimit;
    if (away && !_transfers)
        _transfers = std::make_unique<TransferThread>();

    // Connecting and waiting for the reply are timed apart: the first ends
    // once the request is on its way, the second restarts whenever the reply
    // sends something.
    const auto connectTimer = _clock.createTimer();
    const auto replyTimer = _clock.createTimer();
    ClockTimer *connecting = connectTimer.get();
    ClockTimer *waiting = replyTimer.get();
    // A third timer bounds the whole request.
    const auto deadlineTimer = _clock.createTimer();
    ClockTimer *overall = deadlineTimer.get();
    const auto replyTimeout = request.replyTimeout;
    const auto oversized = std::make_shared<bool>(false);
    const qint64 maxReplyBytes = request.maxReplyBytes;
    const auto body = std::make_shared<QByteArray>();
    // Awaited through an object of this frame: the resumption is queued,
    // and by then a closed client's network manager has deleted the reply.
    SharedTaskNotifier finished;

    // Everything that touches the reply while it runs is connected in the
    // reply's own thread, before that thread's event loop can move it on.
    const auto wire = [&](QNetworkAccessManager &network) {
        QNetworkReply *reply = nullptr;
        if (request.method == "GET")
            reply = network.get(networkRequest);
        else if (request.method == "POST")
            reply = network.post(networkRequest, payload);
        else
            reply = network.sendCustomRequest(networkRequest, request.method, payload);
        request.cancelToken.bind(reply);
        const auto timeOut = [reply](RequestFailureKind kind) {
            if (!reply->isRunning())
                return;
            markReplyTimedOut(reply, kind);
            reply->abort();
        };
        QObject::connect(connecting, &ClockTimer::timeout, reply,
                         [timeOut] { timeOut(RequestFailureKind::connectionTimeout); });
        QObject::connect(waiting, &ClockTimer::timeout, reply,
                         [timeOut] { timeOut(RequestFailureKind::receiveTimeout); });
        QObject::connect(overall, &ClockTimer::timeout, reply,
                         [timeOut] { timeOut(RequestFailureKind::receiveTimeout); });
        const auto heard = [connecting, waiting, replyTimeout] {
            connecting->stop();
            waiting->start(replyTimeout, true);
        };
        // A body over the bound is refused as soon as it is announced or arrives.
        const auto bound = [reply, oversized, maxReplyBytes](qint64 bytes) {
            if (bytes <= maxReplyBytes || !reply->isRunning())
                return;
            *oversized = true;
            reply->abort();
        };
        QObject::connect(reply, &QNetworkReply::requestSent, waiting, heard);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, waiting, heard);
        // A successful body is taken as it arrives, a piece at a time, so that
        // no single read copies all of it; a failed one stays in the reply
        // for its error.
        const auto succeeded = [reply] {
            const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            return code.isValid() && code.toInt() >= 200 && code.toInt() <= 299;
        };
        const auto drain = [reply, body, succeeded] {
            if (succeeded())
                body->append(reply->readAll());
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                         [reply, bound, body, succeeded, maxReplyBytes] {
                             const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                             if (!length.isValid())
                                 return;
                             bound(length.toLongLong());
                             if (succeeded() && length.toLongLong() <= maxReplyBytes)
                                 body->reserve(qsizetype(length.toLongLong()));
                         });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
        QObject::connect(reply, &QNetworkReply::downloadProgress, waiting, heard);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [bound](qint64 received, qint64) { bound(received); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, connecting, [connecting](qint64 sent, qint64) {
            if (sent > 0)
                connecting->stop();
        });
        // Off the main thread the rest of the body is taken there too, before
        // the waiting frame hears of the end.
        if (away)
            QObject::connect(reply, &QNetworkReply::finished, reply, drain);
        QObject::connect(reply, &QNetworkReply::finished, &finished, &SharedTaskNotifier::finished);
        return reply;
    };
    QNetworkReply *reply = nullptr;
    if (away)
        _transfers->run([&] { reply = wire(_transfers->network()); });
    else
        reply = wire(_network);
    const ReplyOwner owned(reply);
    _inFlight.insert(reply);
    if (away)
        _offMainThread.insert(reply);
    connecting->start(connectTimeout, true);
    overall->start(request.deadline, true);

    // A reply of the transfer thread cannot have finished unheard: its end
    // is connected above.
    if (away || !reply->isFinished())
        co_await qCoro(&finished, &SharedTaskNotifier::finished);
    if (!watch.alive())
        throw requestError(RequestFailureKind::cancel, method, path, kClientClosedMessage);
    connecting->stop();
    waiting->stop();
    overall->stop();
    _inFlight.erase(reply);
    _offMainThread.erase(reply);
    const Timestamp receivedAt = _clock.now();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::optional<int> status = statusAttribute.isValid() ? std::optional<int>(statusAttribute.toInt())
                                                                : std::nullopt;
    if (*oversized && !request.cancelToken.isCancelled()) {
        trace.finish(status, requestFailureKindName(RequestFailureKind::badResponse));
        RequestError error(RequestFailureKind::badResponse, method, path, status, std::string(),
                           method + " " + path + " failed: the reply is too large");
        error.setCause(std::make_exception_ptr(FormatError("The reply is larger than " + std::to_string(maxReplyBytes)
                                                           + " bytes.")));
        throw error;
    }
    if (reply->error() != QNetworkReply::NoError || !status || *status < 200 || *status > 299) {
        RequestError error = requestErrorFromReply(reply, _baseUrl);
        trace.finish(status, requestFailureKindName(error.kind()));
        if (error.isCancelled() && request.cancelToken.isCancelled())
            throw RequestError(error.kind(), error.method(), error.path(), error.status(), error.body(),
                               request.cancelToken.reason(), error.transportErrorType());
        if (const auto wait = retryAfterOf(reply, receivedAt))
            throw RetryLaterError(std::move(error), *wait);
        throw error;
    }
    trace.finish(status, std::string());
    if (!away)
        body->append(reply->readAll());
    co_return Reply{.status = status,
                    .body = std::move(*body),
                    .date = parseHttpDate(reply->rawHeader("Date").toStdString(), receivedAt),
                    .sentAt = sentAt,
                    .receivedAt = receivedAt,
                    .tokenGeneration = generation,
                    .lesson = lesson};
}

QCoro::Task<Json> ScannerApi::_postSync(CancelToken cancelToken, Json body, std::string eventUuid,
                                        int contractVersion)
{
    ensureAdmissionTimeSupported(contractVersion);
    const auto watch = _alive->watch();
    Request request{.method = "POST",
                    .path = eventPath(eventUuid) + "/offline-check-in/sync",
                    .body = std::move(body),
                    .cancelToken = cancelToken,
                    .deadline = syncDeadline,
                    .maxReplyBytes = syncReplyLimit};
    try {
        Json reply = co_await _send(std::move(request));
        co_return reply;
    } catch (const RequestError &error) {
        if (watch.alive() && error.hasResponse()
            && isAdmissionTimeContractRejection(error.status(), error.body(), contractVersion))
            _admissionTimeUnsupportedUntil = _clock.now().addSeconds(admissionTimeHold.count());
        throw;
    }
}

// ---- Sign-in and session -------------------------------------------------

QCoro::Task<void> ScannerApi::requestLoginToken(std::optional<std::string> email,
                                                std::optional<std::string> whatsappPhone)
{
    Json body = Json::object();
    body["email"] = json::orNull(email);
    body["whatsapp_phone"] = json::orNull(whatsappPhone);
    co_await _send(Request{.method = "POST", .path = kRequestTokenPath, .body = std::move(body),
                           .lesson = TimeLesson::none});
}

QCoro::Task<AuthSession> ScannerApi::verifyLoginToken(std::string identifier, std::string passcode)
{
    const auto watch = _alive->watch();
    Json body = {{"identifier", identifier}, {"token", passcode}};
    const Json reply = unwrapData(co_await _send(
        Request{.method = "POST", .path = kVerifyTokenPath, .body = body, .lesson = TimeLesson::replyExpiry}));
    watch.ensureAlive();
    std::string userId = userIdFrom(reply);
    setBearerToken(json::optString(reply, "raruda_token"));
    std::string email = json::optString(reply, "email").value_or(identifier);
    AuthSession session = authSessionFrom(reply, std::move(userId), std::move(email));
    if (_token)
        _tokenValidUntil = session.expiresAt();
    co_return session;
}

QCoro::Task<AuthSession> ScannerApi::fetchSession(CancelToken cancelToken, std::optional<std::string> recoveryToken)
{
    const auto watch = _alive->watch();
    Request request{
        .method = "GET", .path = kSessionPath, .cancelToken = cancelToken, .lesson = TimeLesson::replyExpiry};
    const bool ownToken = !recoveryToken;
    if (recoveryToken) {
        request.bearerOverride = std::move(recoveryToken);
        request.skipTokenRecovery = true;
    }
    const uint64_t generation = _tokenGeneration;
    const Json reply = unwrapData(co_await _send(std::move(request)));
    watch.ensureAlive();
    std::string userId = userIdFrom(reply);
    std::optional<std::string> email = json::optString(reply, "email");
    if (!email)
        email = json::optString(reply, "whatsapp_phone");
    AuthSession session = authSessionFrom(reply, std::move(userId), email.value_or(std::string()));
    // The backend's word on how long the installed token lasts.
    if (ownToken && _token && _tokenGeneration == generation)
        _tokenValidUntil = session.expiresAt();
    co_return session;
}

QCoro::Task<void> ScannerApi::logout()
{
    const auto watch = _alive->watch();
    co_await _send(Request{.method = "POST", .path = kLogoutPath});
    watch.ensureAlive();
    setBearerToken(std::nullopt);
}

// ---- Events ----------------------------------------------------------------

QCoro::Task<std::vector<EventSummary>> ScannerApi::fetchEvents(CancelToken cancelToken)
{
    const Json list = eventListFrom(co_await _send(Request{.method = "GET", .path = kEventsPath,
                                                           .cancelToken = cancelToken}));
    std::vector<EventSummary> events;
    events.reserve(list.size());
    for (const Json &element : list) {
        if (!element.is_object())
            throw TypeError("An event of the event list is not an object.");
        events.push_back(EventSummary::fromJson(element));
    }
    co_return events;
}

QCoro::Task<RarudaStatus> ScannerApi::requestEventRaruda(std::string eventUuid, CancelToken cancelToken)
{
    Request request{.method = "POST",
                    .path = std::string(kEventsPath) + "/" + pathSegment(eventUuid) + "/raruda-requests",
                    .cancelToken = cancelToken};
    const Json reply = unwrapData(co_await _send(std::move(request)));
    co_return parseRarudaStatus(json::optString(reply, "status").value_or("notRequested"));
}

QCoro::Task<Json> ScannerApi::fetchEventRaruda(std::string eventUuid, CancelToken cancelToken)
{
    Request request{.method = "GET",
                    .path = std::string(kEventsPath) + "/" + pathSegment(eventUuid) + "/raruda",
                    .cancelToken = cancelToken};
    co_return unwrapData(co_await _send(std::move(request)));
}

QCoro::Task<void> ScannerApi::updateCapturePolicy(std::string eventUuid, CancelToken cancelToken,
                                                  int64_t expectedRevision, std::string modeName,
                                                  std::string operationUuid)
{
    Json body = Json::object();
    body["operation_uuid"] = operationUuid;
    body["capture_policy"] = {{"mode", modeName}, {"expected_revision", expectedRevision}};
    co_await _send(Request{.method = "PATCH", .path = eventPath(eventUuid), .body = std::move(body),
                           .cancelToken = cancelToken});
}

// ---- Offline check-in --------------------------------------------------------

QCoro::Task<std::string> ScannerApi::openOfflineSession(std::string deviceId, std::string eventUuid,
                                                        std::string manifestHash, std::string sessionUuid,
                                                        CancelToken cancelToken)
{
    Json body = Json::object();
    body["manifest_hash"] = manifestHash;
    body["device_id"] = deviceId;
    body["session_uuid"] = sessionUuid;
    body["capabilities"] = offlineSessionCapabilities();
    const Json reply = unwrapData(co_await _send(Request{.method = "POST",
                                                         .path = eventPath(eventUuid) + "/offline-check-in/sessions",
                                                         .body = std::move(body),
                                                         .cancelToken = cancelToken}));
    co_return json::requireString(reply, "session_uuid");
}

QCoro::Task<Json> ScannerApi::uploadScans(ScanUpload upload)
{
    for (const Json &record : upload.scans) {
        if (!record.is_object())
            throw TypeError("An upload record is not an object.");
        if (admissionTimeContractVersion(record) != upload.contractVersion)
            throw FormatError(kHomogeneousUploadMessage);
        Json times = record;
        const auto scannedAt = record.find("scanned_at");
        const auto checkInAt = record.find("check_in_at");
        times["captured_at"] = scannedAt != record.end() ? *scannedAt : Json();
        times["admission_check_in_at"] = checkInAt != record.end() ? *checkInAt : Json();
        validateAdmissionTime(times);
    }
    Json body = sessionReference(upload.sessionUuid, upload.contractVersion);
    body["event_uuid"] = upload.eventUuid;
    body["manifest_hash"] = upload.manifestHash;
    body["leader_term"] = upload.leaderTerm;
    body["device_id"] = upload.deviceId;
    body["uploaded_by_device_id"] = upload.deviceId;
    body["scans"] = Json(upload.scans);
    Json reply = unwrapData(
        co_await _postSync(upload.cancelToken, std::move(body), upload.eventUuid, upload.contractVersion));
    const auto results = reply.is_object() ? reply.find("results") : reply.end();
    if (results == reply.end() || !results->is_array())
        throw FormatError(kSyncResultsMissingMessage);
    co_return reply;
}

QCoro::Task<Json> ScannerApi::submitCaptureOperation(CaptureOperationUpload upload)
{
    if (!upload.operation.is_object())
        throw TypeError("A guest capture operation is not an object.");
    Json body = Json::object();
    body["event_uuid"] = upload.eventUuid;
    const Json reference = sessionReference(upload.sessionUuid, upload.contractVersion);
    for (const auto &[key, value] : reference.items())
        body[key] = value;
    body["device_id"] = upload.deviceId;
    body["uploaded_by_device_id"] = upload.deviceId;
    body["scans"] = Json::array();
    body["capture_operations"] = Json::array({upload.operation});
    const Json reply = unwrapData(
        co_await _postSync(upload.cancelToken, std::move(body), upload.eventUuid, upload.contractVersion));

    const Json *results = reply.is_object() ? json::find(reply, "capture_operation_results") : nullptr;
    if (!results || !results->is_array() || results->size() != 1 || !results->front().is_object())
        throw FormatError(kCaptureResultUnavailableMessage);
    const Json &result = results->front();
    const auto resultId = result.find("operation_uuid");
    const auto requestId = upload.operation.find("operation_uuid");
    if (resultId == result.end() || requestId == upload.operation.end() || !json::sameValue(*resultId, *requestId)
        || resultId->is_null())
        throw FormatError(kCaptureResultMismatchMessage);
    Json copy = result;
    co_return copy;
}

QCoro::Task<Json> ScannerApi::fetchSessionStatus(CancelToken cancelToken, std::vector<std::string> scanIds,
                                                 std::string eventUuid, std::string sessionUuid)
{
    Request request{.method = "GET",
                    .path = eventPath(eventUuid) + "/offline-check-in/sessions/" + pathSegment(sessionUuid)
                            + "/status",
                    .cancelToken = cancelToken,
                    .maxReplyBytes = syncReplyLimit};
    if (!scanIds.empty()) {
        std::string joined;
        const size_t count = std::min(scanIds.size(), size_t(sessionStatusIdLimit));
        for (size_t i = 0; i < count; ++i) {
            if (i)
                joined += ",";
            joined += scanIds[i];
        }
        request.query = "capture_scan_ids=" + queryComponent(joined);
    }
    co_return unwrapData(co_await _send(std::move(request)));
}

QCoro::Task<Json> ScannerApi::fetchManifestDelta(std::string eventUuid, CancelToken cancelToken, std::string cursor,
                                                 int waitSeconds)
{
    const int wait = std::max(waitSeconds, 0);
    Request request{.method = "GET",
                    .path = eventPath(eventUuid) + "/offline-check-in/manifest",
                    .query = "mode=delta&cursor=" + queryComponent(cursor),
                    .cancelToken = cancelToken,
                    .replyTimeout = std::chrono::seconds(wait) + deltaReplyAllowance,
                    .deadline = std::chrono::seconds(wait) + syncDeadline,
                    .maxReplyBytes = manifestPageReplyLimit};
    if (wait > 0)
        request.query += "&wait_seconds=" + std::to_string(wait);
    co_return unwrapData(co_await _send(std::move(request)));
}

QCoro::Task<OfflineManifest> ScannerApi::fetchManifest(std::string eventUuid, CancelToken cancelToken)
{
    const auto watch = _alive->watch();
    Request request{.method = "GET",
                    .path = eventPath(eventUuid) + "/offline-check-in/manifest",
                    .cancelToken = cancelToken,
                    .deadline = manifestDeadline,
                    .maxReplyBytes = manifestReplyLimit};
    const std::string path = _requestPath(request);
    Reply reply = co_await _exchange(std::move(request));
    auto decoded = co_await decodeOnWorker<OfflineManifest>(std::move(reply.body), manifestFromBody);
    if (!watch.alive())
        throw requestError(RequestFailureKind::cancel, "GET", path, kClientClosedMessage);
    OfflineManifest manifest = decodedValue(std::move(decoded), "GET", path, reply.status);
    _learnTime(reply, nullptr);
    co_return manifest;
}

} // namespace kr
