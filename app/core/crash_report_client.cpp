/*
 * Builds JSON reports of exceptions, messages, hangs, native crashes and timed spans, and hands
 * them to a transport that posts them over HTTP or keeps them in a bounded spool. Errors pass
 * through captureEvent, which samples, copies the client's scope, lets a callback alter the copy
 * and adds the payload. Transactions go through sendTransaction when their root span finishes,
 * with the children that finished before it. The spans of one transaction share a trace that
 * refers weakly to the client. start() makes a client current for the calling thread only.
 */
#include "core/crash_report_client.h"

#include "core/crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>

#include <chrono>
#include <cstdlib>

namespace kr {

const char *crashReportLevelName(CrashReportLevel level) noexcept
{
    switch (level) {
    case CrashReportLevel::debug: return "debug";
    case CrashReportLevel::info: return "info";
    case CrashReportLevel::warning: return "warning";
    case CrashReportLevel::error: return "error";
    case CrashReportLevel::fatal: return "fatal";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new level is not handled.
    return "error";
}

// Two hex digits come from each byte, so 32 digits take 16 random bytes. The count must be even: 5
// would give 4 digits.
std::string newCrashReportId(int digits)
{
    try {
        return crypto::toHex(crypto::randomBytes(digits / 2));
    } catch (const std::exception &) {
        // An id needs no secrecy; never let a report fail over it.
        QByteArray bytes(digits / 2, '\0');
        for (auto &byte : bytes)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        return crypto::toHex(bytes);
    }
}

// ---- Breadcrumbs and scope --------------------------------------------------

Json CrashReportBreadcrumb::toJson() const
{
    Json out = Json::object();
    out["timestamp"] = timestamp.toUtc().toIso8601();
    out["message"] = message;
    out["category"] = category;
    out["level"] = crashReportLevelName(level);
    // Anything but an object is replaced by an empty one, so a reader can rely on the member's
    // type.
    out["data"] = data.is_object() ? data : Json::object();
    return out;
}

// Keeps the newest entries: with a limit of 3 and three kept, a fourth pushes out the oldest. A
// limit of zero or less drops the new entry and leaves the kept ones alone.
void CrashReportScope::addBreadcrumb(CrashReportBreadcrumb breadcrumb, int limit)
{
    if (limit <= 0)
        return;
    _breadcrumbs.push_back(std::move(breadcrumb));
    while (static_cast<int>(_breadcrumbs.size()) > limit)
        _breadcrumbs.pop_front();
}

// Only what says who and where is written; breadcrumbs, level, fingerprint and span stay out.
// applyIdentity reads the same shape back.
Json CrashReportScope::identityJson() const
{
    Json identity = Json::object();
    if (_userId)
        identity["user"] = Json{{"id", *_userId}};
    identity["tags"] = _tags;
    identity["contexts"] = _contexts;
    return identity;
}

// Merges a recorded identity into this scope: equal keys are replaced and other entries stay. Each
// member is checked for its type and skipped if it does not fit, so a damaged record still yields
// its usable parts.
void CrashReportScope::applyIdentity(const Json &identity)
{
    if (!identity.is_object())
        return;
    if (const auto user = identity.find("user"); user != identity.end() && user->is_object()) {
        if (const auto id = user->find("id"); id != user->end() && id->is_string())
            _userId = id->get<std::string>();
    }
    if (const auto tags = identity.find("tags"); tags != identity.end() && tags->is_object()) {
        for (const auto &[key, value] : tags->items()) {
            if (value.is_string())
                _tags[key] = value;
        }
    }
    if (const auto contexts = identity.find("contexts"); contexts != identity.end() && contexts->is_object()) {
        for (const auto &[key, value] : contexts->items()) {
            if (value.is_object())
                _contexts[key] = value;
        }
    }
    _changed();
}

// ---- Spans --------------------------------------------------------------------

struct CrashReportSpan::Trace {
    ~Trace()
    {
        // A trace that ends unsent ends its profile unsent too.
        if (profiling) {
            // If the client is already being destroyed the lock fails, and its destructor has
            // stopped the open profiles through setProfiler(nullptr).
            if (auto owner = client.lock())
                owner->endProfile(*this);
        }
    }

    // Weak because the client itself holds the display spans, which hold their trace; a strong
    // pointer would close a cycle and the client would never be destroyed.
    std::weak_ptr<CrashReportClient> client;
    std::string traceId;
    // Becomes the transaction's name in sendTransaction; the root span also carries it as its
    // description.
    std::string name;
    // Drawn once when the transaction starts and shared by its spans, so a trace is not sampled in
    // part.
    bool sampled = false;
    // Drawn for a profile; `profiling` while the profiler records it.
    bool profiled = false;
    bool profiling = false;
    // Set once the transaction is being sent; a child that finishes later has nothing left to join
    // and is dropped.
    bool rootFinished = false;
    // Children already turned to JSON, in the order they finished, waiting for the root to finish.
    std::vector<Json> finishedChildren;
};

CrashReportSpan::CrashReportSpan(std::shared_ptr<Trace> trace, std::string parentSpanId, std::string operation,
                                 std::string description)
    : _trace(std::move(trace)), _spanId(newCrashReportId(16)), _parentSpanId(std::move(parentSpanId)),
      _operation(std::move(operation)), _description(std::move(description))
{
    // Without a client there is no clock, and the start time keeps its default value.
    if (auto client = _trace->client.lock())
        _start = client->clock().nowUtc();
}

// The child shares this span's trace and names this span as its parent. Children may have
// children; all of them collect in the trace's one flat list, and the parent ids keep the tree.
std::shared_ptr<CrashReportSpan> CrashReportSpan::startChild(std::string operation, std::string description)
{
    return std::shared_ptr<CrashReportSpan>(
        new CrashReportSpan(_trace, _spanId, std::move(operation), std::move(description)));
}

void CrashReportSpan::setData(const std::string &key, Json value)
{
    _data[key] = std::move(value);
}

bool CrashReportSpan::isSampled() const
{
    return _trace->sampled;
}

const std::string &CrashReportSpan::traceId() const
{
    return _trace->traceId;
}

// Records the end time, then either files a child with the trace or, for the root, sends the whole
// transaction. Children have to finish before their root to be part of it.
void CrashReportSpan::finish()
{
    // A second call changes nothing, so the end time stays as first recorded and a transaction is
    // not sent twice.
    if (_end)
        return;
    auto client = _trace->client.lock();
    // With the client gone the span ends where it started and has no length.
    _end = client ? client->clock().nowUtc() : _start;
    // An unsampled span still gets its end time but is reported nowhere.
    if (!_trace->sampled || _trace->rootFinished || !client)
        return;
    if (!isTransaction()) {
        // The child is frozen here: data or a status set on it afterwards does not reach the
        // report.
        _trace->finishedChildren.push_back(toJson());
        return;
    }
    _trace->rootFinished = true;
    client->sendTransaction(*this, _trace->finishedChildren);
    _trace->finishedChildren.clear();
}

// Describes a child for its transaction's span list; sendTransaction writes the root's fields
// itself. "timestamp" is the end time, and empty optional fields are left out.
Json CrashReportSpan::toJson() const
{
    Json out = Json::object();
    out["trace_id"] = _trace->traceId;
    out["span_id"] = _spanId;
    if (!_parentSpanId.empty())
        out["parent_span_id"] = _parentSpanId;
    out["op"] = _operation;
    out["description"] = _description;
    if (!_status.empty())
        out["status"] = _status;
    if (!_failureType.empty())
        out["failure_type"] = _failureType;
    out["data"] = _data;
    out["start_timestamp"] = _start.toIso8601();
    if (_end)
        out["timestamp"] = _end->toIso8601();
    return out;
}

// ---- HTTP transport -----------------------------------------------------------

HttpCrashReportTransport::HttpCrashReportTransport(QUrl endpoint, int maxQueued, QObject *parent)
    : QObject(parent), _endpoint(std::move(endpoint)), _maxQueued(std::max(1, maxQueued)),
      _network(new QNetworkAccessManager(this))
{
}

// The order matters: first the replies are cut off from this object, then the manager is deleted
// while the members are still alive. Left to the QObject base, the manager would go only after
// they were destroyed.
HttpCrashReportTransport::~HttpCrashReportTransport()
{
    // Replies aborted by the manager's destruction must not call back into us.
    for (auto *reply : _network->findChildren<QNetworkReply *>())
        reply->disconnect(this);
    delete _network;
}

// Queues the event and starts a post if none is running. The running one has left the queue and
// does not count: with a limit of 2 and A on its way, sending B, C and D drops B and keeps C and
// D.
void HttpCrashReportTransport::send(Json event)
{
    _queue.push_back(std::move(event));
    while (static_cast<int>(_queue.size()) > _maxQueued)
        _queue.pop_front();
    if (!_inFlight)
        postNext();
}

void HttpCrashReportTransport::postNext()
{
    if (_queue.empty())
        return;
    // Taken off the queue before the outcome is known, so a failed post is logged but not
    // repeated.
    Json event = std::move(_queue.front());
    _queue.pop_front();
    QNetworkRequest request(_endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A stalled transfer is aborted after 30 seconds and so still reaches the finished handler.
    // Without a timeout it could leave _inFlight set and hold up the events behind it.
    request.setTransferTimeout(30000);
    const std::string body = json::dump(event);
    _inFlight = true;
    QNetworkReply *reply = _network->post(request, QByteArray::fromStdString(body));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reply can end without a network error and still not be a success, such as a redirect
        // that was not followed, so the status must be 2xx as well. With no answer at all the
        // status reads 0.
        const bool delivered = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
        if (!delivered)
            qWarning("Crash report could not be sent (network error %d, status %d)", int(reply->error()), status);
        _inFlight = false;
        // A slot on postFinished may delete this transport; the guarded pointer then turns null
        // and the queue is not touched.
        const QPointer<HttpCrashReportTransport> self(this);
        Q_EMIT postFinished(delivered);
        if (self)
            postNext();
    });
}

// ---- Spool ----------------------------------------------------------------------

SpoolCrashReportTransport::SpoolCrashReportTransport(QString directory, int maxItems)
    : _directory(std::move(directory)), _maxItems(std::max(1, maxItems))
{
}

// Sorted by name, which is the order of writing. A missing directory gives an empty list.
QStringList SpoolCrashReportTransport::spoolFiles() const
{
    QDir dir(_directory);
    return dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

// Without a directory, events are kept in memory under the same limit. With one, each event
// becomes a file of its own, and the oldest files are removed once the new one is written. A
// failure is logged, never thrown to the caller.
void SpoolCrashReportTransport::send(Json event)
{
    if (_directory.isEmpty()) {
        _memory.push_back(std::move(event));
        while (static_cast<int>(_memory.size()) > _maxItems)
            _memory.pop_front();
        return;
    }
    try {
        QDir dir(_directory);
        if (!dir.exists()) {
            if (!QDir().mkpath(_directory))
                throw std::runtime_error("cannot create the spool directory");
            // Owner only, since reports carry user ids and messages. A directory that already
            // exists keeps its permissions.
            QFile::setPermissions(_directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // Names sort by the time written, so the oldest come first.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // Zero padding makes text order equal number order: 1700000000000000 microseconds and
        // sequence 1 give 00001700000000000000-00000001.json. The sequence keeps apart events
        // written in the same microsecond.
        const QString name = QStringLiteral("%1-%2.json")
                                 .arg(micros, 20, 10, QLatin1Char('0'))
                                 .arg(++_sequence, 8, 10, QLatin1Char('0'));
        // QSaveFile writes to a temporary file and renames it on commit, so a reader never meets a
        // half-written report under its final name.
        QSaveFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot open a spool file");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        const std::string text = json::dump(event);
        file.write(text.data(), static_cast<qint64>(text.size()));
        // commit() also fails if an earlier write did, which is why the result of write() is not
        // looked at.
        if (!file.commit())
            throw std::runtime_error("cannot write a spool file");
        const QStringList files = spoolFiles();
        // With 33 files and a limit of 30 the first three names go. When the limit is not exceeded
        // the bound is zero or negative and the loop does not run.
        for (int i = 0; i < files.size() - _maxItems; ++i)
            dir.remove(files.at(i));
    } catch (const std::exception &error) {
        qWarning("Crash report could not be spooled: %s", error.what());
    }
}

// Returns the kept events, oldest first. A file that cannot be opened or parsed is passed over and
// stays on disk, so one bad file does not hide the others.
std::vector<Json> SpoolCrashReportTransport::events() const
{
    if (_directory.isEmpty())
        return {_memory.begin(), _memory.end()};
    std::vector<Json> out;
    QDir dir(_directory);
    for (const QString &name : spoolFiles()) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        try {
            out.push_back(json::parse(file.readAll().toStdString()));
        } catch (const FormatError &) {
        }
    }
    return out;
}

void SpoolCrashReportTransport::clear()
{
    _memory.clear();
    if (_directory.isEmpty())
        return;
    QDir dir(_directory);
    for (const QString &name : spoolFiles())
        dir.remove(name);
}

// ---- Client -----------------------------------------------------------------------

namespace {

// Each thread has its own current client, and a thread that started none has null. This is an
// owning reference.
thread_local std::shared_ptr<CrashReportClient> threadClient;

// Run by Qt as the application object is destroyed. It clears whichever client is current then,
// not just the one that was current at registration.
void stopMainThreadClient()
{
    threadClient.reset();
}

// A rate of 1 or more takes everything, and zero or less takes nothing. Between them the draw has
// to lie below the rate: at 0.25 a draw of 0.1 passes and 0.25 does not.
bool sampledAt(double rate, double draw)
{
    if (rate >= 1.0)
        return true;
    return rate > 0.0 && draw < rate;
}

} // namespace

CrashReportClient::CrashReportClient(CrashReportOptions options, std::shared_ptr<CrashReportTransport> transport,
                                     Clock &clock)
    : _options(std::move(options)), _transport(std::move(transport)), _clock(&clock),
      _random([] { return QRandomGenerator::global()->generateDouble(); }),
      _propagationTraceId(newCrashReportId(32)), _propagationSpanId(newCrashReportId(16))
{
}

CrashReportClient::~CrashReportClient()
{
    // The watchdog's thread ends before anything it reports to does.
    _hangWatchdog.reset();
    // Stops the profiles still open while the profiler pointer and the list exist; the traces can
    // no longer reach this client to end their own.
    setProfiler(nullptr);
}

// Creates the client, makes it current for this thread and then opens what depends on a finished
// client: the display transaction and the hang watchdog. A client started earlier on this thread
// is released here.
std::shared_ptr<CrashReportClient> CrashReportClient::start(CrashReportOptions options,
                                                            std::shared_ptr<CrashReportTransport> transport,
                                                            Clock &clock)
{
    // A transport passed in wins; otherwise an empty endpoint selects the spool and any other the
    // HTTP transport. maxCacheItems bounds either one.
    if (!transport) {
        if (options.endpoint.empty())
            transport = std::make_shared<SpoolCrashReportTransport>(options.spoolDirectory, options.maxCacheItems);
        else
            transport = std::make_shared<HttpCrashReportTransport>(
                QUrl(QString::fromStdString(options.endpoint)), options.maxCacheItems);
    }
    // The shared pointer must exist before startTransaction runs, because that calls
    // weak_from_this(), which is still empty inside the constructor.
    auto client = std::shared_ptr<CrashReportClient>(new CrashReportClient(std::move(options), std::move(transport), clock));
    threadClient = client;
    // Opened now so that the measured time runs from the client's start until
    // reportFullyDisplayed().
    if (client->_options.enableTimeToFullDisplayTracing) {
        client->_displayTransaction = client->startTransaction("root", "ui.load");
        client->_fullDisplaySpan = client->_displayTransaction->startChild("ui.load.full_display", "root full display");
    }
    // The main thread's client (and its network manager) must go before the
    // application object does.
    static bool cleanupRegistered = false;
    auto *app = QCoreApplication::instance();
    const bool mainThread = app && QThread::currentThread() == app->thread();
    // Registered once per process, however often a client is started, since qAddPostRoutine would
    // otherwise add the routine again each time.
    if (mainThread && !cleanupRegistered) {
        cleanupRegistered = true;
        qAddPostRoutine(stopMainThreadClient);
    }
    if (mainThread && client->_options.appHangTimeout.count() > 0) {
        // The client owns the watchdog, which owns the callback; a strong pointer in it would keep
        // the client alive for good.
        const std::weak_ptr<CrashReportClient> weak = client;
        client->_hangWatchdog = std::make_unique<AppHangWatchdog>(client->_options.appHangTimeout,
                                                                  [weak](AppHangWatchdog::Hang hang) {
                                                                      if (const auto owner = weak.lock())
                                                                          owner->reportAppHang(hang);
                                                                  });
    }
    if (client->_options.reportSilentUiErrors)
        installToolkitMessageHandler();
    return client;
}

std::shared_ptr<CrashReportClient> CrashReportClient::current()
{
    return threadClient;
}

// Gives up this thread's reference only; the client lives on while anyone else holds it.
void CrashReportClient::stop()
{
    threadClient.reset();
}

double CrashReportClient::nextRandom() const
{
    // Without a random source the draw is 0, which passes any rate above zero.
    return _random ? _random() : 0.0;
}

// Goes to the client's own scope, so later error reports carry it until newer entries push it out.
void CrashReportClient::addBreadcrumb(CrashReportBreadcrumb breadcrumb)
{
    _scope.addBreadcrumb(std::move(breadcrumb), _options.maxBreadcrumbs);
}

// The members common to errors and transactions. Empty options are left out rather than sent as
// empty text.
Json CrashReportClient::baseEvent(const std::string &eventId, const CrashReportScope &scope) const
{
    Json event = Json::object();
    event["event_id"] = eventId;
    event["timestamp"] = _clock->nowUtc().toIso8601();
    event["platform"] = "native";
    if (!_options.release.empty())
        event["release"] = _options.release;
    if (!_options.environment.empty())
        event["environment"] = _options.environment;
    if (!_options.dist.empty())
        event["dist"] = _options.dist;
    if (scope.userId())
        event["user"] = Json{{"id", *scope.userId()}};
    event["tags"] = scope.tags();
    event["contexts"] = scope.contexts();
    // Ties the report to the span that is open in the scope, replacing any context that was set
    // under the name "trace".
    if (scope.span())
        event["contexts"]["trace"] = Json{{"trace_id", scope.span()->traceId()},
                                          {"span_id", scope.span()->spanId()},
                                          {"op", scope.span()->operation()}};
    return event;
}

bool CrashReportClient::isInApp(const std::string &frame) const
{
    for (const auto &include : _options.inAppIncludes) {
        // An empty entry is skipped because it would be found in every frame and mark them all as
        // the application's own.
        if (!include.empty() && frame.find(include) != std::string::npos)
            return true;
    }
    return false;
}

// Turns each line of a stack trace into a frame, in the given order, trimmed and without blank
// lines: "  a", an empty line and "b" become the two frames "a" and "b".
Json CrashReportClient::framesOf(const std::string &stackTrace) const
{
    Json frames = Json::array();
    size_t start = 0;
    while (start < stackTrace.size()) {
        size_t end = stackTrace.find('\n', start);
        if (end == std::string::npos)
            end = stackTrace.size();
        std::string line = stackTrace.substr(start, end - start);
        // Steps past the line break. On a last line without one this lands beyond the text and
        // ends the loop.
        start = end + 1;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        frames.push_back(Json{{"function", line}, {"in_app", isInApp(line)}});
    }
    return frames;
}

// The common path of all error reports. Returns the id of the event handed to the transport, which
// does not mean it was delivered, or an empty string when the event was sampled out or could not
// be built.
std::string CrashReportClient::captureEvent(Json payload, CrashReportLevel defaultLevel, ScopeCallback configure)
{
    try {
        // Drawn first, so a report that is not taken costs no copy of the scope and its callback
        // does not run.
        if (!sampledAt(_options.sampleRate, nextRandom()))
            return {};
        // The report's own scope: a copy, so its fields never reach later reports.
        CrashReportScope scope = _scope;
        if (configure)
            configure(scope);
        const std::string eventId = newCrashReportId(32);
        Json event = baseEvent(eventId, scope);
        // A level set in the scope, for instance by the callback, goes before the caller's
        // default.
        event["level"] = crashReportLevelName(scope.level().value_or(defaultLevel));
        if (!scope.fingerprint().empty())
            event["fingerprint"] = scope.fingerprint();
        // The payload is laid over the base event, so a member of the same name replaces the base
        // one.
        for (auto it = payload.begin(); it != payload.end(); ++it)
            event[it.key()] = std::move(*it);
        Json breadcrumbs = Json::array();
        for (const auto &crumb : scope.breadcrumbs())
            breadcrumbs.push_back(crumb.toJson());
        event["breadcrumbs"] = std::move(breadcrumbs);
        // Describes only the thread that reports, by its object name or else as "main" or
        // "worker".
        if (_options.attachThreads) {
            auto *thread = QThread::currentThread();
            auto *app = QCoreApplication::instance();
            const bool isMain = app && thread == app->thread();
            std::string name = thread->objectName().toStdString();
            if (name.empty())
                name = isMain ? "main" : "worker";
            event["threads"] = Json{{"values", Json::array({Json{
                                                   {"id", static_cast<uint64_t>(
                                                              reinterpret_cast<quintptr>(QThread::currentThreadId()))},
                                                   {"name", name},
                                                   {"current", true},
                                                   {"main", isMain},
                                               }})}};
        }
        _transport->send(std::move(event));
        return eventId;
    } catch (const std::exception &error) {
        // Caught here so that reporting an error does not throw a second one into the code that is
        // handling the first.
        qWarning("Crash report could not be built: %s", error.what());
        return {};
    }
}

std::string CrashReportClient::captureException(CrashReportException exception, ScopeCallback configure)
{
    Json payload = Json::object();
    payload["exception"] = Json{{"values", Json::array({Json{
                                               {"type", exception.type},
                                               {"value", exception.message},
                                               {"stacktrace", Json{{"frames", framesOf(exception.stackTrace)}}},
                                           }})}};
    return captureEvent(std::move(payload), CrashReportLevel::error, std::move(configure));
}

std::string CrashReportClient::captureMessage(std::string message, CrashReportLevel level, ScopeCallback configure)
{
    Json payload = Json::object();
    payload["message"] = Json{{"formatted", std::move(message)}};
    return captureEvent(std::move(payload), level, std::move(configure));
}

// Draws the sampling decisions, creates the root span and starts a profile if one was drawn. The
// client must be owned by a shared pointer, as start() sees to.
std::shared_ptr<CrashReportSpan> CrashReportClient::startTransaction(std::string name, std::string operation)
{
    auto trace = std::make_shared<CrashReportSpan::Trace>();
    trace->client = weak_from_this();
    trace->traceId = newCrashReportId(32);
    trace->name = name;
    trace->sampled = sampledAt(_options.tracesSampleRate, nextRandom());
    // Only a sampled trace takes the second draw, so the profile rate is a share of the sampled
    // ones: with both rates at 0.5 about a quarter of all transactions are profiled.
    trace->profiled = trace->sampled && sampledAt(_options.profilesSampleRate, nextRandom());
    // The empty parent id leaves the root without a parent_span_id.
    auto root = std::shared_ptr<CrashReportSpan>(new CrashReportSpan(trace, {}, std::move(operation), std::move(name)));
    startProfile(*trace);
    return root;
}

// Does nothing without a profiler, for a trace not drawn for a profile or for one already
// recorded, so setProfiler can call it again for the display transaction.
void CrashReportClient::startProfile(CrashReportSpan::Trace &trace)
{
    if (!_profiler || !trace.profiled || trace.profiling)
        return;
    try {
        _profiler->startProfiling(trace.traceId);
        // Marked only after the profiler has started without throwing; a failed start leaves
        // nothing to be stopped later.
        trace.profiling = true;
        _profiling.push_back(trace.traceId);
    } catch (const std::exception &error) {
        qWarning("Profiling could not start: %s", error.what());
    }
}

// Stops the trace's profile and returns it, or none if there is nothing to stop. sendTransaction
// puts the result into the event; a trace that dies unsent discards it.
std::optional<Json> CrashReportClient::endProfile(CrashReportSpan::Trace &trace)
{
    if (!trace.profiling)
        return std::nullopt;
    // Cleared first, so that the trace's destructor does not end the profile again after it was
    // sent.
    trace.profiling = false;
    const auto open = std::find(_profiling.begin(), _profiling.end(), trace.traceId);
    // Ended already when its profiler was replaced.
    if (open == _profiling.end() || !_profiler)
        return std::nullopt;
    _profiling.erase(open);
    try {
        auto profile = _profiler->stopProfiling(trace.traceId);
        if (profile && profile->contains("frames")) {
            // The profiler's frames are judged by the same inAppIncludes as stack traces.
            for (auto &frame : (*profile)["frames"])
                frame["in_app"] = isInApp(frame.value("function", std::string()));
        }
        return profile;
    } catch (const std::exception &error) {
        qWarning("Profile could not be taken: %s", error.what());
        return std::nullopt;
    }
}

// The pointer is not owned: the profiler must stay valid until it is replaced or the client is
// destroyed. Setting the same one again changes nothing.
void CrashReportClient::setProfiler(CrashReportProfiler *profiler)
{
    if (profiler == _profiler)
        return;
    if (_profiler) {
        // Profiles open with the old profiler are stopped and thrown away. Emptying the list is
        // what tells endProfile that such a trace has no profile to fetch from the new one.
        for (const auto &traceId : std::exchange(_profiling, {})) {
            try {
                _profiler->stopProfiling(traceId);
            } catch (const std::exception &) {
            }
        }
    }
    _profiler = profiler;
    // The display transaction opens with the client, before any profiler.
    if (_profiler && _displayTransaction)
        startProfile(*_displayTransaction->_trace);
}

// Ends the display measurement that start() opened. Returns false if tracing was off or the end
// was reported before.
bool CrashReportClient::reportFullyDisplayed()
{
    if (!_fullDisplaySpan)
        return false;
    const auto span = std::exchange(_fullDisplaySpan, nullptr);
    const auto transaction = std::exchange(_displayTransaction, nullptr);
    span->setStatus("ok");
    // The child has to finish before the transaction, which sends only children already finished;
    // the other way round this span would be lost.
    span->finish();
    transaction->setStatus("ok");
    transaction->finish();
    return true;
}

// Called by finish() of a sampled root. The event takes the client's scope for user, tags and
// contexts but carries no breadcrumbs, and sampleRate is not applied, as the trace had its own
// draw.
void CrashReportClient::sendTransaction(const CrashReportSpan &root, const std::vector<Json> &children)
{
    try {
        Json trace = Json::object();
        trace["trace_id"] = root.traceId();
        trace["span_id"] = root.spanId();
        trace["op"] = root.operation();
        if (!root.status().empty())
            trace["status"] = root.status();
        if (!root._failureType.empty())
            trace["failure_type"] = root._failureType;
        trace["data"] = root.data();

        Json event = baseEvent(newCrashReportId(32), _scope);
        event["type"] = "transaction";
        event["transaction"] = root._trace->name;
        event["start_timestamp"] = root.startTime().toIso8601();
        event["timestamp"] = root.endTime().value_or(root.startTime()).toIso8601();
        // Replaces the trace context that baseEvent may have filled from the scope's current span,
        // which need not be this root.
        event["contexts"]["trace"] = std::move(trace);
        event["spans"] = children;
        if (auto profile = endProfile(*root._trace))
            event["profile"] = std::move(*profile);
        _transport->send(std::move(event));
    } catch (const std::exception &error) {
        qWarning("Crash report transaction could not be built: %s", error.what());
    }
}

// Gives the traceparent header value for a request, or none if the address matches no target.
// Targets are regular expressions that may match anywhere in the address; an invalid pattern is
// skipped.
std::optional<std::string> CrashReportClient::traceparentFor(const QString &url) const
{
    bool matches = false;
    for (const auto &target : _options.tracePropagationTargets) {
        const QRegularExpression pattern(QString::fromStdString(target));
        if (pattern.isValid() && pattern.match(url).hasMatch()) {
            matches = true;
            break;
        }
    }
    if (!matches)
        return std::nullopt;
    // The parts are version, trace id, span id and flags, where 01 says that the trace is sampled.
    if (const auto &span = _scope.span())
        return "00-" + span->traceId() + "-" + span->spanId() + (span->isSampled() ? "-01" : "-00");
    // Outside a span the ids drawn in the constructor serve, so such requests share one trace id
    // for the client's lifetime.
    return "00-" + _propagationTraceId + "-" + _propagationSpanId + "-00";
}

namespace {

// One report per hang, whether sent as the loop answers or from its kept
// record; `identity` is the scope of a run that has ended.
std::string captureAppHang(CrashReportClient &client, std::chrono::milliseconds timeout, std::string stack,
                           Json context, const Json *identity)
{
    // The message names the limit, not the measured length, so hangs under one limit share the
    // same text: 5000 gives "App hanging for at least 5000 ms".
    const auto milliseconds = static_cast<int64_t>(timeout.count());
    CrashReportException exception{"App hanging", "App hanging for at least " + std::to_string(milliseconds) + " ms",
                                   std::move(stack)};
    context["timeout_ms"] = milliseconds;
    context["thread"] = "main";
    // Capturing by reference is sound because captureEvent runs the callback before it returns.
    return client.captureException(std::move(exception), [&context, identity](CrashReportScope &scope) {
        // Applied first, so a recorded context named "app_hang" cannot replace the one set below.
        if (identity)
            scope.applyIdentity(*identity);
        scope.setLevel(CrashReportLevel::error);
        scope.setContext("app_hang", context);
    });
}

// The release and distribution an earlier run's record names.
Json recordedRelease(const Json &recordContext)
{
    // Kept for the report's context, since the event's own release and dist are those of the
    // client that sends it.
    Json out = Json::object();
    for (const char *key : {"release", "dist"}) {
        if (const auto value = recordContext.find(key); value != recordContext.end() && value->is_string())
            out[key] = *value;
    }
    return out;
}

} // namespace

// Called from the watchdog's callback. The hang belongs to this run, so the client's present scope
// serves and no recorded identity is passed.
std::string CrashReportClient::reportAppHang(const AppHangWatchdog::Hang &hang)
{
    return captureAppHang(*this, hang.timeout, describeFrames(hang.frames),
                          Json{{"duration_ms", static_cast<int64_t>(hang.duration.count())}}, nullptr);
}

void CrashReportClient::setAppHangRecorder(AppHangWatchdog::Recorder *recorder)
{
    // There is no watchdog, and the recorder is not used, if the client was started off the main
    // thread or without a positive timeout.
    if (_hangWatchdog)
        _hangWatchdog->setRecorder(recorder);
}

// Reports a message of the UI toolkit as an exception, unless the limiter holds it back. A
// held-back message returns an empty id and leaves no breadcrumb either.
std::string CrashReportClient::reportToolkitMessage(const ToolkitMessage &message)
{
    const auto decision = _toolkitMessages.admit(message.key(), _clock->monotonic());
    if (!decision.send)
        return {};
    Json data = Json::object();
    data["category"] = message.category;
    if (!message.file.empty()) {
        data["file"] = message.file;
        data["line"] = message.line;
    }
    const bool critical = message.type == QtCriticalMsg;
    // Added before the capture, which copies the scope, so the report shows the message among its
    // own breadcrumbs.
    addBreadcrumb({_clock->nowUtc(), message.text, "ui.toolkit",
                   critical ? CrashReportLevel::error : CrashReportLevel::warning, data});
    // A copy, so the counts of held-back messages go into the report but not into the breadcrumb's
    // data.
    Json context = data;
    context["held_back"] = decision.heldBack;
    context["others_held_back"] = decision.othersHeldBack;
    CrashReportException exception;
    exception.message = message.text;
    if (message.isQml()) {
        // Where in the view; the C++ stack would show only the engine.
        exception.type = "QmlError";
        if (!message.file.empty())
            exception.stackTrace = message.file + ":" + std::to_string(message.line);
    } else {
        exception.type = critical ? "QtCritical" : "QtWarning";
        exception.stackTrace = captureStackTrace(2);
    }
    return captureException(std::move(exception), [&context](CrashReportScope &scope) {
        // The report is an error even for a warning; the exception type and the breadcrumb keep
        // the difference.
        scope.setLevel(CrashReportLevel::error);
        scope.setTag("handled", "true");
        scope.setContext("ui_toolkit", context);
    });
}

// ---- Native crashes -------------------------------------------------------------------

Json nativeCrashContext(const CrashReportClient &client)
{
    // Identity, release and dist lie side by side in one object, the layout that applyIdentity and
    // recordedRelease read from a crash record.
    Json context = client.scope().identityJson();
    context["release"] = client.options().release;
    context["dist"] = client.options().dist;
    return context;
}

// Sends a crash record through the given client as a fatal exception, under the identity stored in
// the record.
std::string reportNativeCrash(CrashReportClient &client, const NativeCrash &crash)
{
    CrashReportException exception;
    exception.type = crash.kind;
    // Without a detail the kind fills in: a kind of "SIGSEGV" reads "Native crash: SIGSEGV".
    exception.message = crash.detail.empty() ? "Native crash: " + crash.kind : crash.detail;
    exception.stackTrace = crash.backtrace;
    Json native = Json::object();
    native["kind"] = crash.kind;
    if (!crash.faultAddress.empty())
        native["fault_address"] = crash.faultAddress;
    if (!crash.thread.empty())
        native["thread"] = crash.thread;
    native["record_complete"] = crash.complete;
    // The recorded release goes into this context because the event itself names the reporting
    // client's release.
    native.update(recordedRelease(crash.context));
    return client.captureException(std::move(exception), [&crash, &native](CrashReportScope &scope) {
        // Applied before the lines below, so a recorded "handled" tag or "native_crash" context
        // gives way to theirs.
        scope.applyIdentity(crash.context);
        scope.setLevel(CrashReportLevel::fatal);
        scope.setTag("handled", "no");
        scope.setContext("native_crash", native);
    });
}

// The record's context serves twice: its release and dist go into the hang's context, and its
// identity is applied to the scope.
std::string reportKeptAppHang(CrashReportClient &client, const NativeCrash &hang)
{
    // How long it went on is not known: the run ended before the loop answered.
    return captureAppHang(client, hang.hangTimeout, hang.backtrace, recordedRelease(hang.context), &hang.context);
}

} // namespace kr
