#include "platform/posix_crash_report_bridge.h"

#include "platform/platform_directories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace kr {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kContextCapacity = 16 * 1024;
constexpr size_t kDetailCapacity = 1024;
constexpr int kMaxFrames = 64;

// Everything the handlers touch is set up before they are installed and lives
// in static storage: a crashing process cannot be trusted to allocate.
struct CrashState {
    int fd = -1;
    std::atomic<bool> installed{false};
    std::atomic<bool> crashed{false};
    // Two buffers so that a crash while the context is replaced still finds
    // a whole one.
    char context[2][kContextCapacity];
    size_t contextLength[2] = {0, 0};
    std::atomic<int> activeContext{0};
    char detail[kDetailCapacity];
    struct sigaction previous[kSignalCount];
    std::terminate_handler previousTerminate = nullptr;
    alignas(16) char alternateStack[64 * 1024];
};

CrashState state;

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeBytes(const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(state.fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void writeText(const char *text) { writeBytes(text, std::strlen(text)); }

void writeNumber(uint64_t value, unsigned base)
{
    char digits[24];
    int at = sizeof(digits);
    do {
        digits[--at] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && at > 0);
    if (base == 16)
        writeText("0x");
    writeBytes(digits + at, sizeof(digits) - at);
}

uint64_t currentThreadId()
{
#ifdef __linux__
    return static_cast<uint64_t>(::syscall(SYS_gettid));
#else
    return reinterpret_cast<uintptr_t>(pthread_self());
#endif
}

// The record: "key value" lines, then "backtrace" and one frame a line.
void writeRecord(const char *kind, int signal, bool fault, const void *address, const char *detail)
{
    if (state.fd < 0)
        return;
    writeText("kind ");
    writeText(kind);
    writeText("\n");
    if (signal != 0) {
        writeText("signal ");
        writeNumber(static_cast<uint64_t>(signal), 10);
        writeText("\n");
    }
    if (fault) {
        writeText("address ");
        writeNumber(reinterpret_cast<uintptr_t>(address), 16);
        writeText("\n");
    }
    if (detail && *detail) {
        writeText("detail ");
        writeText(detail);
        writeText("\n");
    }
    writeText("thread ");
    writeNumber(currentThreadId(), 10);
    writeText("\n");
    const int active = state.activeContext.load(std::memory_order_acquire);
    if (state.contextLength[active] > 0) {
        writeText("context ");
        writeBytes(state.context[active], state.contextLength[active]);
        writeText("\n");
    }
    writeText("backtrace\n");
    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, state.fd);
    ::fsync(state.fd);
}

void handleSignal(int signal, siginfo_t *info, void *)
{
    if (!state.crashed.exchange(true)) {
        // Only a fault the kernel raised has an address; a signal sent by
        // kill() or raise() carries the sender instead.
        const bool fault = signal != SIGABRT && info && info->si_code > 0;
        writeRecord(signalName(signal), signal, fault, fault ? info->si_addr : nullptr, nullptr);
    }
    // The handler that was there before (the default one: the process ends
    // as it would have) gets the signal once this one returns.
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal)
            ::sigaction(signal, &state.previous[i], nullptr);
    }
    ::raise(signal);
}

// Outside any signal handler: what the uncaught exception was may be asked.
void describeCurrentException(char *out, size_t capacity)
{
    std::string text = "Uncaught exception";
    if (const std::type_info *type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        text += " of type ";
        text += status == 0 && demangled ? demangled : type->name();
        std::free(demangled);
        try {
            throw;
        } catch (const std::exception &error) {
            text += ": ";
            text += error.what();
        } catch (...) {
        }
    } else {
        text = "std::terminate without an exception";
    }
    for (char &c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::strncpy(out, text.c_str(), capacity - 1);
    out[capacity - 1] = '\0';
}

[[noreturn]] void handleTerminate()
{
    if (!state.crashed.exchange(true)) {
        describeCurrentException(state.detail, kDetailCapacity);
        writeRecord("terminate", 0, false, nullptr, state.detail);
    }
    std::abort();
}

std::string frameText(const std::string &line)
{
    // "module(symbol+0xoffset) [0xaddress]": the symbol demangled, the module
    // by its file name.
    const auto open = line.find('(');
    const auto close = line.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos)
        return line;
    const std::string module = QFileInfo(QString::fromStdString(line.substr(0, open))).fileName().toStdString();
    std::string inner = line.substr(open + 1, close - open - 1);
    std::string offset;
    if (const auto plus = inner.rfind('+'); plus != std::string::npos) {
        offset = inner.substr(plus);
        inner.resize(plus);
    }
    std::string symbol = inner;
    if (!inner.empty()) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(inner.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled)
            symbol = demangled;
        std::free(demangled);
    }
    if (symbol.empty())
        return "(" + module + offset + ")";
    return symbol + offset + " (" + module + ")";
}

NativeCrash parseRecord(const std::string &record)
{
    NativeCrash crash;
    size_t start = 0;
    bool inBacktrace = false;
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        if (end == std::string::npos)
            end = record.size();
        const std::string line = record.substr(start, end - start);
        start = end + 1;
        if (inBacktrace) {
            if (!line.empty())
                crash.backtrace += frameText(line) + "\n";
            continue;
        }
        if (line == "backtrace") {
            inBacktrace = true;
            continue;
        }
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "kind")
            crash.kind = value;
        else if (key == "detail")
            crash.detail = value;
        else if (key == "address")
            crash.faultAddress = value;
        else if (key == "thread")
            crash.thread = value;
        else if (key == "context") {
            // A context cut at the buffer's end does not parse; the crash is
            // still worth its report.
            Json context = Json::parse(value, nullptr, false);
            if (context.is_object())
                crash.context = std::move(context);
        }
    }
    if (crash.kind.empty())
        crash.kind = "native crash";
    return crash;
}

} // namespace

PosixCrashReportBridge::PosixCrashReportBridge(PlatformDirectories &directories) : _directories(directories) {}

PosixCrashReportBridge::~PosixCrashReportBridge()
{
    if (!_installed)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &state.previous[i], nullptr);
    std::set_terminate(state.previousTerminate);
    ::close(state.fd);
    state.fd = -1;
    state.installed = false;
}

QString PosixCrashReportBridge::_recordPath()
{
    return QDir(_directories.applicationSupportDirectory()).filePath(QString::fromLatin1(recordFileName));
}

void PosixCrashReportBridge::installCrashHandler()
{
    if (_installed || state.installed.exchange(true))
        return;
    QString path;
    try {
        path = _recordPath();
    } catch (const std::exception &error) {
        qWarning("Native crashes cannot be recorded: %s", error.what());
        state.installed = false;
        return;
    }
    state.fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (state.fd < 0) {
        qWarning("Native crashes cannot be recorded: %s", std::strerror(errno));
        state.installed = false;
        return;
    }
    _installed = true;
    // The first backtrace() may load its unwinder, which allocates: do it now.
    void *frames[1];
    ::backtrace(frames, 1);

    stack_t stack{};
    stack.ss_sp = state.alternateStack;
    stack.ss_size = sizeof(state.alternateStack);
    ::sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_sigaction = handleSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &state.previous[i]);
    state.previousTerminate = std::set_terminate(handleTerminate);
}

std::optional<NativeCrash> PosixCrashReportBridge::takeCrashRecord()
{
    QFile file;
    try {
        file.setFileName(_recordPath());
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Not created here: the handler creates it, for its owner only.
    if (!file.exists() || !file.open(QIODevice::ReadWrite))
        return std::nullopt;
    const QByteArray record = file.readAll();
    if (record.trimmed().isEmpty())
        return std::nullopt;
    // Emptied, not removed: the handler of this run may already write to it.
    file.resize(0);
    return parseRecord(record.toStdString());
}

void PosixCrashReportBridge::setCrashContext(const Json &context)
{
    const std::string text = context.dump();
    const int next = 1 - state.activeContext.load(std::memory_order_relaxed);
    const size_t length = std::min(text.size(), kContextCapacity);
    std::memcpy(state.context[next], text.data(), length);
    state.contextLength[next] = length;
    state.activeContext.store(next, std::memory_order_release);
}

} // namespace kr
