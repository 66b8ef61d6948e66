#pragma once
// Our own small crash-report client: a scope (user, tags, contexts, breadcrumb
// ring), handled reports built as one JSON event each, transactions and spans
// with trace sampling and sampled profiles, reports of the main thread's
// hangs and of the UI toolkit's silent errors, and a transport that either
// posts the events to the built-in endpoint or keeps them in a bounded local
// spool.
//
// One client runs per thread (the main loop, or a background worker's loop).
// Nothing here throws towards callers for a failure of the client itself.

#include "core/app_hang_watchdog.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/stack_trace.h"
#include "core/timestamp.h"
#include "core/toolkit_messages.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace kr {

enum class CrashReportLevel { debug, info, warning, error, fatal };
const char *crashReportLevelName(CrashReportLevel level) noexcept;

struct CrashReportOptions {
    // Empty keeps every event in the local spool.
    std::string endpoint;
    std::string environment;
    // Left out of events when empty.
    std::string release;
    std::string dist;
    // Share of error events sent, of transactions traced and of traces profiled.
    double sampleRate = 1.0;
    double tracesSampleRate = 0.0;
    double profilesSampleRate = 0.0;
    int maxBreadcrumbs = 100;
    bool attachThreads = false;
    // The client has no HTTP instrumentation of its own; when this is off no
    // caller should turn a failed response into an event by itself either.
    bool captureFailedRequests = true;
    // Stack frames whose text contains one of these are the application's own.
    std::vector<std::string> inAppIncludes;
    // Regular expressions; trace headers go only to URLs that match one.
    std::vector<std::string> tracePropagationTargets{".*"};
    // Bound of the spool and of the outgoing queue.
    int maxCacheItems = 30;
    // Spool directory; empty keeps the spool in memory.
    QString spoolDirectory;
    // The start of the client opens a "ui.load" transaction whose full-display
    // span runs until reportFullyDisplayed().
    bool enableTimeToFullDisplayTracing = false;
    // When the main thread's loop has not answered for this long, one
    // "App hanging" report; zero watches nothing. Only a client of the main
    // thread watches.
    std::chrono::milliseconds appHangTimeout{0};
    // The UI toolkit's warnings (see toolkit_messages.h) as handled reports.
    bool reportSilentUiErrors = false;
};

struct CrashReportBreadcrumb {
    Timestamp timestamp;
    std::string message;
    std::string category;
    CrashReportLevel level = CrashReportLevel::info;
    Json data = Json::object();

    Json toJson() const;
};

class CrashReportSpan;

// User, tags, contexts and breadcrumbs attached to every event, plus the
// per-event level and fingerprint when set inside a report's own scope.
class CrashReportScope {
public:
    using Observer = std::function<void(const CrashReportScope &)>;

    void setUserId(std::optional<std::string> id)
    {
        _userId = std::move(id);
        _changed();
    }
    const std::optional<std::string> &userId() const { return _userId; }
    void setTag(const std::string &key, std::string value)
    {
        _tags[key] = std::move(value);
        _changed();
    }
    void removeTag(const std::string &key)
    {
        _tags.erase(key);
        _changed();
    }
    const Json &tags() const { return _tags; }
    // `value` is an object; a later context of the same key replaces it.
    void setContext(const std::string &key, Json value)
    {
        _contexts[key] = std::move(value);
        _changed();
    }
    const Json &contexts() const { return _contexts; }
    void setLevel(CrashReportLevel level) { _level = level; }
    const std::optional<CrashReportLevel> &level() const { return _level; }
    void setFingerprint(std::vector<std::string> fingerprint) { _fingerprint = std::move(fingerprint); }
    const std::vector<std::string> &fingerprint() const { return _fingerprint; }
    // Keeps at most `limit` breadcrumbs; the oldest go first.
    void addBreadcrumb(CrashReportBreadcrumb breadcrumb, int limit);
    const std::deque<CrashReportBreadcrumb> &breadcrumbs() const { return _breadcrumbs; }
    void clearBreadcrumbs() { _breadcrumbs.clear(); }
    // The span that work started now belongs to, if any.
    void setSpan(std::shared_ptr<CrashReportSpan> span) { _span = std::move(span); }
    const std::shared_ptr<CrashReportSpan> &span() const { return _span; }

    // Told of every change of the user, a tag or a context. A copy of the
    // scope (a report's own) has no observer.
    void observeChanges(Observer observer) { _observer.function = std::move(observer); }
    // The user, tags and contexts, as a native crash record keeps them.
    Json identityJson() const;
    void applyIdentity(const Json &identity);

private:
    struct ObserverSlot {
        ObserverSlot() = default;
        ObserverSlot(const ObserverSlot &) {}
        ObserverSlot &operator=(const ObserverSlot &) { return *this; }
        Observer function;
    };
    void _changed() const
    {
        if (_observer.function)
            _observer.function(*this);
    }

    ObserverSlot _observer;
    std::optional<std::string> _userId;
    Json _tags = Json::object();
    Json _contexts = Json::object();
    std::optional<CrashReportLevel> _level;
    std::vector<std::string> _fingerprint;
    std::deque<CrashReportBreadcrumb> _breadcrumbs;
    std::shared_ptr<CrashReportSpan> _span;
};

class CrashReportClient;

// A span of a transaction; the transaction is its root span. Only a sampled
// transaction is sent, once its root finishes, with every child finished by then.
class CrashReportSpan : public std::enable_shared_from_this<CrashReportSpan> {
public:
    std::shared_ptr<CrashReportSpan> startChild(std::string operation, std::string description);
    void setData(const std::string &key, Json value);
    void setStatus(std::string status) { _status = std::move(status); }
    // Notes the failure the span ended with (its type name only).
    void setFailure(std::string typeName) { _failureType = std::move(typeName); }
    // Later calls do nothing.
    void finish();

    bool isSampled() const;
    bool isFinished() const { return _end.has_value(); }
    bool isTransaction() const { return _parentSpanId.empty(); }
    const std::string &traceId() const;
    const std::string &spanId() const { return _spanId; }
    const std::string &parentSpanId() const { return _parentSpanId; }
    const std::string &operation() const { return _operation; }
    const std::string &description() const { return _description; }
    const std::string &status() const { return _status; }
    const Json &data() const { return _data; }
    Timestamp startTime() const { return _start; }
    std::optional<Timestamp> endTime() const { return _end; }
    Json toJson() const;

private:
    friend class CrashReportClient;
    struct Trace;
    CrashReportSpan(std::shared_ptr<Trace> trace, std::string parentSpanId, std::string operation,
                    std::string description);

    std::shared_ptr<Trace> _trace;
    std::string _spanId;
    std::string _parentSpanId;
    std::string _operation;
    std::string _description;
    std::string _status;
    std::string _failureType;
    Json _data = Json::object();
    Timestamp _start;
    std::optional<Timestamp> _end;
};

// Where finished events go. send() never throws.
class CrashReportTransport {
public:
    virtual ~CrashReportTransport() = default;
    virtual void send(Json event) = 0;
};

// Posts one event per request to the endpoint, one request at a time. A full
// queue drops its oldest event; a failed post is logged and dropped.
class HttpCrashReportTransport final : public QObject, public CrashReportTransport {
    Q_OBJECT
public:
    HttpCrashReportTransport(QUrl endpoint, int maxQueued, QObject *parent = nullptr);
    ~HttpCrashReportTransport() override;
    void send(Json event) override;
    int pendingCount() const { return static_cast<int>(_queue.size()) + (_inFlight ? 1 : 0); }

Q_SIGNALS:
    // After each post, sent or not.
    void postFinished(bool delivered);

private:
    void postNext();

    QUrl _endpoint;
    int _maxQueued;
    QNetworkAccessManager *_network;
    std::deque<Json> _queue;
    bool _inFlight = false;
};

// Keeps events locally: one file per event in `directory`, or in memory when
// no directory is given. At most `maxItems` are kept; the oldest go first.
class SpoolCrashReportTransport final : public CrashReportTransport {
public:
    explicit SpoolCrashReportTransport(QString directory = {}, int maxItems = 30);
    void send(Json event) override;
    // Oldest first.
    std::vector<Json> events() const;
    void clear();

private:
    QStringList spoolFiles() const;

    QString _directory;
    int _maxItems;
    std::deque<Json> _memory;
    uint64_t _sequence = 0;
};

// Records the main thread's stacks while a traced operation runs (the
// platform's part of profiling).
class CrashReportProfiler {
public:
    virtual ~CrashReportProfiler() = default;
    virtual void startProfiling(std::string traceId) = 0;
    // The profile since startProfiling: "frames" (each {"function"}),
    // "stacks" (frame indices, innermost first) and "samples" (each
    // {"elapsed_ns", "stack_id"}). Nothing when none was recorded.
    virtual std::optional<Json> stopProfiling(std::string traceId) = 0;
};

// What a handled report says about the failure itself.
struct CrashReportException {
    std::string type;
    std::string message;
    std::string stackTrace;
};

class CrashReportClient : public std::enable_shared_from_this<CrashReportClient> {
public:
    using ScopeCallback = std::function<void(CrashReportScope &)>;

    // Starts the client of this thread, replacing a running one. Without a
    // transport, the options choose one: the endpoint, or the spool.
    static std::shared_ptr<CrashReportClient> start(CrashReportOptions options,
                                                    std::shared_ptr<CrashReportTransport> transport = {},
                                                    Clock &clock = Clock::system());
    // The client of this thread; null when none runs.
    static std::shared_ptr<CrashReportClient> current();
    // Stops the client of this thread; spans still open are never sent.
    static void stop();
    ~CrashReportClient();

    const CrashReportOptions &options() const { return _options; }
    CrashReportScope &scope() { return _scope; }
    const CrashReportScope &scope() const { return _scope; }
    Clock &clock() const { return *_clock; }
    CrashReportTransport &transport() const { return *_transport; }
    // Uniform in [0, 1); decides sampling. Tests inject their own.
    void setRandom(std::function<double()> random) { _random = std::move(random); }

    void addBreadcrumb(CrashReportBreadcrumb breadcrumb);
    // Builds one event from a copy of the scope that `configure` may change,
    // and hands it to the transport. Returns the event id, empty when the
    // event was sampled out or could not be built.
    std::string captureException(CrashReportException exception, ScopeCallback configure = {});
    std::string captureMessage(std::string message, CrashReportLevel level, ScopeCallback configure = {});

    // A new transaction (a root span); sampled by the trace sample rate.
    std::shared_ptr<CrashReportSpan> startTransaction(std::string name, std::string operation);
    // Time to full display of the first screen: ends the open full-display
    // span and its transaction. False when none is open.
    bool reportFullyDisplayed();
    bool isTrackingFullDisplay() const { return _fullDisplaySpan != nullptr; }

    // The W3C "traceparent" value for a request to `url`, when the URL matches
    // a trace propagation target; it names the scope's span when there is one.
    std::optional<std::string> traceparentFor(const QString &url) const;

    // Who profiles the sampled share of sampled transactions; null: nobody.
    // Profiles still open on the one replaced end unsent.
    void setProfiler(CrashReportProfiler *profiler);

    // The "App hanging" report of a hang the watchdog saw.
    std::string reportAppHang(const AppHangWatchdog::Hang &hang);
    // Who keeps the hangs the watchdog sees until their report has gone out;
    // null: nobody. Does nothing on a client that watches no hangs.
    void setAppHangRecorder(AppHangWatchdog::Recorder *recorder);
    // A silent error of the UI toolkit: a breadcrumb and a handled report,
    // as far as the limiter lets it through.
    std::string reportToolkitMessage(const ToolkitMessage &message);

private:
    friend class CrashReportSpan;
    CrashReportClient(CrashReportOptions options, std::shared_ptr<CrashReportTransport> transport, Clock &clock);
    std::string captureEvent(Json event, CrashReportLevel defaultLevel, ScopeCallback configure);
    void sendTransaction(const CrashReportSpan &root, const std::vector<Json> &children);
    void startProfile(CrashReportSpan::Trace &trace);
    std::optional<Json> endProfile(CrashReportSpan::Trace &trace);
    Json baseEvent(const std::string &eventId, const CrashReportScope &scope) const;
    Json framesOf(const std::string &stackTrace) const;
    bool isInApp(const std::string &frame) const;
    double nextRandom() const;

    CrashReportOptions _options;
    std::shared_ptr<CrashReportTransport> _transport;
    Clock *_clock;
    CrashReportScope _scope;
    std::function<double()> _random;
    std::string _propagationTraceId;
    std::string _propagationSpanId;
    std::shared_ptr<CrashReportSpan> _displayTransaction;
    std::shared_ptr<CrashReportSpan> _fullDisplaySpan;
    CrashReportProfiler *_profiler = nullptr;
    // The traces being profiled.
    std::vector<std::string> _profiling;
    ToolkitMessageLimiter _toolkitMessages;
    std::unique_ptr<AppHangWatchdog> _hangWatchdog;
};

// What the crash handler of an earlier run recorded of its native crash.
struct NativeCrash {
    // "SIGSEGV", "SIGABRT", ... or "terminate" (an uncaught C++ exception).
    std::string kind;
    std::string detail;
    std::string faultAddress;
    std::string thread;
    // The crash context as last set: release, distribution and the scope's identity.
    Json context = Json::object();
    // One frame a line.
    std::string backtrace;
    // False when the record was cut short (the process ended while writing it).
    bool complete = true;
    // Of a kept application hang: how long the main thread had not answered.
    std::chrono::milliseconds hangTimeout{0};
};

// Sends an earlier run's native crash as one fatal report, under the user,
// tags and contexts that were in force when it crashed.
std::string reportNativeCrash(CrashReportClient &client, const NativeCrash &crash);
// Sends a hang an earlier run kept (see AppHangWatchdog::Recorder) as its
// "App hanging" report, under the user, tags and contexts of that run.
std::string reportKeptAppHang(CrashReportClient &client, const NativeCrash &hang);
// The context a crash record keeps: this client's release and distribution
// and the scope's user, tags and contexts.
Json nativeCrashContext(const CrashReportClient &client);

// Random lower-case hex ids of 16 or 32 digits.
std::string newCrashReportId(int digits);

} // namespace kr
