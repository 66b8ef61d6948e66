#include "platform/posix_crash_report_bridge.h"

#include "platform/platform_directories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <elf.h>
#include <link.h>
#endif

namespace kr {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kContextCapacity = 16 * 1024;
constexpr size_t kModulesCapacity = 64 * 1024;
constexpr size_t kDetailCapacity = 1024;
constexpr size_t kRecordCapacity = kContextCapacity + kModulesCapacity + 2 * kDetailCapacity + 8 * 1024;
// The first crashing thread's record, and one of a second thread that found
// the first still writing after the wait.
constexpr int kRecordSlots = 2;
constexpr int kWaitForRecordMilliseconds = 5000;

// Text the main thread replaces whole and a handler reads: two buffers, so
// a crash while one is replaced still finds the other whole.
template<size_t Capacity>
struct SwappedText {
    char text[2][Capacity];
    size_t length[2] = {0, 0};
    std::atomic<int> active{0};

    void set(std::string_view value)
    {
        const int next = 1 - active.load(std::memory_order_relaxed);
        const size_t kept = std::min(value.size(), Capacity);
        std::memcpy(text[next], value.data(), kept);
        length[next] = kept;
        active.store(next, std::memory_order_release);
    }
};

// Everything the handlers touch is set up before they are installed and lives
// in static storage: a crashing process cannot be trusted to allocate.
struct CrashState {
    int fd = -1;
    std::atomic<bool> installed{false};
    // Threads that entered a handler, the first one's id, and whether its record is written.
    std::atomic<int> crashers{0};
    std::atomic<uint64_t> writer{0};
    std::atomic<bool> recordWritten{false};
    SwappedText<kContextCapacity> context;
    SwappedText<kModulesCapacity> modules;
    // An uncaught exception's type (mangled) and message.
    char exceptionType[kDetailCapacity];
    char exceptionWhat[kDetailCapacity];
    char record[kRecordSlots][kRecordCapacity];
    struct sigaction previous[kSignalCount];
    std::terminate_handler previousTerminate = nullptr;
    alignas(16) char alternateStack[64 * 1024];
};

CrashState state;
// Whoever reads the context and module map outside a handler (the hang
// watchdog's thread) reads them whole: the main thread sets them under it.
std::mutex snapshotMutex;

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

// A record being put together in one of the static buffers.
class RecordText {
public:
    RecordText(char *data, size_t capacity) : _data(data), _capacity(capacity) {}

    void append(const char *text, size_t length) noexcept
    {
        length = std::min(length, _capacity - _length);
        std::memcpy(_data + _length, text, length);
        _length += length;
    }
    void append(const char *text) noexcept { append(text, std::strlen(text)); }
    // One line of text: line breaks inside it become spaces.
    void appendLine(const char *key, const char *text) noexcept
    {
        append(key);
        append(" ");
        for (const char *c = text; *c && _length < _capacity; ++c)
            _data[_length++] = (*c == '\n' || *c == '\r') ? ' ' : *c;
        append("\n");
    }
    void appendNumber(uint64_t value, unsigned base) noexcept
    {
        char digits[24];
        int at = sizeof(digits);
        do {
            digits[--at] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && at > 0);
        if (base == 16)
            append("0x");
        append(digits + at, sizeof(digits) - at);
    }
    const char *data() const { return _data; }
    size_t length() const { return _length; }

private:
    char *_data;
    size_t _capacity;
    size_t _length = 0;
};

void writeAll(const char *data, size_t length) noexcept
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

struct Crash {
    const char *kind = "";
    int signal = 0;
    bool fault = false;
    const void *address = nullptr;
    bool exception = false;
    // The signal handler's context, to leave out the handler's own frames.
    const void *signalContext = nullptr;
};

// How every record ends: the crash context as last set, a "frame" line per
// return address, the module map ("module" lines) and "end".
void appendContextAndStack(RecordText &out, void *const *frames, int count) noexcept
{
    const int context = state.context.active.load(std::memory_order_acquire);
    if (state.context.length[context] > 0) {
        out.append("context ");
        out.append(state.context.text[context], state.context.length[context]);
        out.append("\n");
    }
    for (int i = 0; i < count; ++i) {
        out.append("frame ");
        out.appendNumber(reinterpret_cast<uintptr_t>(frames[i]), 16);
        out.append("\n");
    }
    const int modules = state.modules.active.load(std::memory_order_acquire);
    out.append(state.modules.text[modules], state.modules.length[modules]);
    out.append("end\n");
}

// The record: "key value" lines, then the context and stack. Written with
// one write() call, so records of two threads never mix.
void writeRecord(int slot, const Crash &crash) noexcept
{
    if (state.fd < 0)
        return;
    RecordText out(state.record[slot], kRecordCapacity);
    out.appendLine("kind", crash.kind);
    if (crash.signal != 0) {
        out.append("signal ");
        out.appendNumber(static_cast<uint64_t>(crash.signal), 10);
        out.append("\n");
    }
    if (crash.fault) {
        out.append("address ");
        out.appendNumber(reinterpret_cast<uintptr_t>(crash.address), 16);
        out.append("\n");
    }
    if (crash.exception && state.exceptionType[0])
        out.appendLine("exception_type", state.exceptionType);
    if (crash.exception && state.exceptionWhat[0])
        out.appendLine("exception_what", state.exceptionWhat);
    out.append("thread ");
    out.appendNumber(currentThreadId(), 10);
    out.append("\n");
    void *frames[kStackFrames + 8];
    const int count = captureReturnAddresses(frames, kStackFrames + 8);
    const int first = firstInterruptedFrame(frames, count, crash.signalContext);
    appendContextAndStack(out, frames + first, std::min(count - first, kStackFrames));
    writeAll(out.data(), out.length());
    ::fsync(state.fd);
}

void sleepOneMillisecond() noexcept
{
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

// The first crashing thread writes the record. Another one waits for it:
// once it dies of its own signal, the process ends, cutting a record still
// being written.
void recordCrash(const Crash &crash) noexcept
{
    const uint64_t self = currentThreadId();
    const int order = state.crashers.fetch_add(1);
    if (order == 0) {
        state.writer.store(self);
        writeRecord(0, crash);
        state.recordWritten.store(true);
        return;
    }
    // The same thread again (the abort after std::terminate, a fault while
    // writing): its record is written, or can no longer be.
    if (state.writer.load() == self)
        return;
    for (int waited = 0; waited < kWaitForRecordMilliseconds && !state.recordWritten.load(); ++waited)
        sleepOneMillisecond();
    if (!state.recordWritten.load() && order < kRecordSlots)
        writeRecord(order, crash);
}

void handleSignal(int signal, siginfo_t *info, void *context)
{
    // Only a fault the kernel raised has an address; a signal sent by
    // kill() or raise() carries the sender instead.
    const bool fault = signal != SIGABRT && info && info->si_code > 0;
    recordCrash(Crash{signalName(signal), signal, fault, fault ? info->si_addr : nullptr, false, context});
    // The handler that was there before (the default one: the process ends
    // as it would have) gets the signal once this one returns.
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal)
            ::sigaction(signal, &state.previous[i], nullptr);
    }
    ::raise(signal);
}

void copyLine(char *out, const char *text) noexcept
{
    std::strncpy(out, text ? text : "", kDetailCapacity - 1);
    out[kDetailCapacity - 1] = '\0';
}

// Allocates nothing: an uncaught std::bad_alloc ends here too. The type's
// name is written as the compiler keeps it and read at the next start.
[[noreturn]] void handleTerminate()
{
    state.exceptionType[0] = '\0';
    state.exceptionWhat[0] = '\0';
    if (const std::type_info *type = abi::__cxa_current_exception_type()) {
        copyLine(state.exceptionType, type->name());
        try {
            throw;
        } catch (const std::exception &error) {
            copyLine(state.exceptionWhat, error.what());
        } catch (...) {
        }
    }
    recordCrash(Crash{"terminate", 0, false, nullptr, true, nullptr});
    std::abort();
}

// ---- Module map ----------------------------------------------------------------------

struct Module {
    uintptr_t low = 0;
    uintptr_t high = 0;
    // What the module's own addresses are moved by.
    uintptr_t bias = 0;
    std::string buildId;
    std::string path;
};

std::string hexText(uintptr_t value)
{
    return "0x" + QByteArray::number(qulonglong(value), 16).toStdString();
}

#ifdef __linux__
std::string buildIdOf(const dl_phdr_info &info)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info.dlpi_phdr[i];
        if (header.p_type != PT_NOTE)
            continue;
        const char *at = reinterpret_cast<const char *>(info.dlpi_addr + header.p_vaddr);
        const char *end = at + header.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
            const char *name = at + sizeof(ElfW(Nhdr));
            const char *description = name + ((note->n_namesz + 3) & ~3u);
            if (description + note->n_descsz > end)
                break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                std::string id;
                for (size_t b = 0; b < note->n_descsz; ++b) {
                    const auto byte = static_cast<unsigned char>(description[b]);
                    id += hex[byte >> 4];
                    id += hex[byte & 15];
                }
                return id;
            }
            at = description + ((note->n_descsz + 3) & ~3u);
        }
    }
    return {};
}

std::string executablePath()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}
#endif

// The modules of this process as they are loaded now.
std::vector<Module> loadedModules()
{
    std::vector<Module> modules;
#ifdef __linux__
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            Module module;
            module.bias = info->dlpi_addr;
            bool loaded = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD)
                    continue;
                const uintptr_t low = info->dlpi_addr + header.p_vaddr;
                const uintptr_t high = low + header.p_memsz;
                module.low = loaded ? std::min(module.low, low) : low;
                module.high = loaded ? std::max(module.high, high) : high;
                loaded = true;
            }
            if (!loaded)
                return 0;
            module.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : std::string();
            // The program itself has no name in the loader's list.
            if (module.path.empty() && static_cast<std::vector<Module> *>(data)->empty())
                module.path = executablePath();
            if (module.path.empty())
                return 0;
            module.buildId = buildIdOf(*info);
            static_cast<std::vector<Module> *>(data)->push_back(std::move(module));
            return 0;
        },
        &modules);
#endif
    return modules;
}

// "module <low> <high> <bias> <build id or -> <path>" lines, whole ones only.
std::string moduleMapText(const std::vector<Module> &modules, size_t capacity)
{
    std::string text;
    for (const Module &module : modules) {
        const std::string line = "module " + hexText(module.low) + " " + hexText(module.high) + " " +
                                 hexText(module.bias) + " " + (module.buildId.empty() ? "-" : module.buildId) + " " +
                                 module.path + "\n";
        if (text.size() + line.size() > capacity)
            break;
        text += line;
    }
    return text;
}

std::optional<Module> parseModuleLine(const std::string &value)
{
    // "<low> <high> <bias> <build id> <path>"; the path may hold spaces.
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t space = value.find(' ', at);
        if (space == std::string::npos)
            return std::nullopt;
        fields.push_back(value.substr(at, space - at));
        at = space + 1;
    }
    bool ok = true;
    Module module;
    const auto number = [&ok](const std::string &text) {
        bool parsed = false;
        const uintptr_t out = QByteArray::fromStdString(text).toULongLong(&parsed, 0);
        ok = ok && parsed;
        return out;
    };
    module.low = number(fields[0]);
    module.high = number(fields[1]);
    module.bias = number(fields[2]);
    module.buildId = fields[3] == "-" ? std::string() : fields[3];
    module.path = value.substr(at);
    if (!ok || module.path.empty())
        return std::nullopt;
    return module;
}

// The module map changes only when a module is loaded or unloaded.
void refreshModuleMap()
{
#ifdef __linux__
    static unsigned long long seenChanges = ~0ull;
    unsigned long long changes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t size, void *data) {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs))
                *static_cast<unsigned long long *>(data) = info->dlpi_adds + info->dlpi_subs;
            return 1;
        },
        &changes);
    if (changes == seenChanges && changes != 0)
        return;
    seenChanges = changes;
#endif
    state.modules.set(moduleMapText(loadedModules(), kModulesCapacity));
}

// An address of the crashed run, named in this one: through the module that
// held it, when this process has the same one (same path and build id).
std::string frameText(uintptr_t address, const std::vector<Module> &recorded, const std::vector<Module> &current)
{
    const auto holder = std::find_if(recorded.begin(), recorded.end(),
                                     [address](const Module &m) { return m.low <= address && address < m.high; });
    if (holder == recorded.end())
        return hexText(address);
    const uintptr_t own = address - holder->bias;
    const auto same = std::find_if(current.begin(), current.end(), [&holder](const Module &m) {
        return m.path == holder->path && m.buildId == holder->buildId;
    });
    if (same != current.end() && same->low <= same->bias + own && same->bias + own < same->high)
        return describeCodeAddress(reinterpret_cast<const void *>(same->bias + own));
    return "(" + QFileInfo(QString::fromStdString(holder->path)).fileName().toStdString() + "+" + hexText(own) + ")";
}

// A line that an earlier version's handler wrote with backtrace_symbols_fd:
// "module(symbol+0xoffset) [0xaddress]".
std::string symbolLineText(const std::string &line)
{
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

std::string demangledType(const std::string &mangled)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return out;
}

NativeCrash parseRecord(const std::string &record)
{
    NativeCrash crash;
    std::vector<uintptr_t> frames;
    std::vector<Module> modules;
    std::string exceptionType;
    std::string exceptionWhat;
    bool inSymbolLines = false;
    bool ended = false;
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find('\n', start);
        if (end == std::string::npos)
            end = record.size();
        const std::string line = record.substr(start, end - start);
        start = end + 1;
        if (inSymbolLines) {
            if (!line.empty())
                crash.backtrace += symbolLineText(line) + "\n";
            continue;
        }
        if (line == "backtrace") {
            inSymbolLines = true;
            continue;
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "kind")
            crash.kind = value;
        else if (key == "detail")
            crash.detail = value;
        else if (key == "exception_type")
            exceptionType = value;
        else if (key == "exception_what")
            exceptionWhat = value;
        else if (key == "address")
            crash.faultAddress = value;
        else if (key == "thread")
            crash.thread = value;
        else if (key == "timeout_ms")
            crash.hangTimeout = std::chrono::milliseconds(QByteArray::fromStdString(value).toLongLong());
        else if (key == "frame") {
            bool ok = false;
            const auto address = QByteArray::fromStdString(value).toULongLong(&ok, 0);
            if (ok)
                frames.push_back(static_cast<uintptr_t>(address));
        } else if (key == "module") {
            if (auto module = parseModuleLine(value))
                modules.push_back(std::move(*module));
        } else if (key == "context") {
            // A context cut at the buffer's end does not parse; the crash is
            // still worth its report.
            Json context = Json::parse(value, nullptr, false);
            if (context.is_object())
                crash.context = std::move(context);
        }
    }
    if (crash.kind.empty())
        crash.kind = "native crash";
    if (crash.detail.empty() && crash.kind == "terminate") {
        crash.detail = exceptionType.empty() ? std::string("std::terminate without an exception")
                                             : "Uncaught exception of type " + demangledType(exceptionType);
        if (!exceptionWhat.empty())
            crash.detail += ": " + exceptionWhat;
    }
    if (!frames.empty()) {
        const std::vector<Module> current = loadedModules();
        for (const uintptr_t frame : frames)
            crash.backtrace += frameText(frame, modules, current) + "\n";
    }
    // A record of this version ends with "end"; one of an earlier version
    // had its symbol lines last.
    crash.complete = ended || inSymbolLines;
    return crash;
}

// The records of a file, each from its "kind" line on: the first whole one,
// else the first.
NativeCrash parseRecords(const std::string &text)
{
    std::vector<std::string> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t next = text.find("\nkind ", start);
        const size_t end = next == std::string::npos ? text.size() : next + 1;
        records.push_back(text.substr(start, end - start));
        start = end;
    }
    std::optional<NativeCrash> first;
    for (const std::string &record : records) {
        NativeCrash crash = parseRecord(record);
        if (crash.complete)
            return crash;
        if (!first)
            first = std::move(crash);
    }
    return first ? *first : parseRecord(text);
}

} // namespace

PosixCrashReportBridge::PosixCrashReportBridge(PlatformDirectories &directories, int profileSamples)
    : _directories(directories), _profileSamples(std::max(1, profileSamples))
{
}

PosixCrashReportBridge::~PosixCrashReportBridge()
{
    if (!_profiles.empty())
        MainThreadSampler::instance().stopPeriodic();
    if (!_installed)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &state.previous[i], nullptr);
    std::set_terminate(state.previousTerminate);
    ::close(state.fd);
    state.fd = -1;
    state.installed = false;
}

QString PosixCrashReportBridge::_recordPath(const char *fileName)
{
    return QDir(_directories.applicationSupportDirectory()).filePath(QString::fromLatin1(fileName));
}

void PosixCrashReportBridge::installCrashHandler()
{
    if (_installed || state.installed.exchange(true))
        return;
    QString path;
    try {
        path = _recordPath(recordFileName);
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
    // What the handler calls is bound now, not in the handler.
    prepareStackCapture();
    [[maybe_unused]] const ssize_t nothing = ::write(state.fd, "", 0);
    ::fsync(state.fd);
    {
        const std::lock_guard lock(snapshotMutex);
        refreshModuleMap();
    }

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
        file.setFileName(_recordPath(recordFileName));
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
    return parseRecords(record.toStdString());
}

void PosixCrashReportBridge::setCrashContext(const Json &context)
{
    const std::lock_guard lock(snapshotMutex);
    state.context.set(context.dump());
    // Modules loaded since the last context are in the next record too.
    if (_installed)
        refreshModuleMap();
}

std::optional<NativeCrash> PosixCrashReportBridge::takeAppHangRecord()
{
    try {
        _hangRecordPath = _recordPath(hangRecordFileName);
    } catch (const std::exception &error) {
        qWarning("Application hangs cannot be kept: %s", error.what());
        return std::nullopt;
    }
    QFile file(_hangRecordPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray record = file.readAll();
    file.close();
    file.remove();
    if (record.trimmed().isEmpty())
        return std::nullopt;
    return parseRecord(record.toStdString());
}

// Replaced whole (a new file renamed over the old), so a kill at any moment
// leaves the last hang's record or none, never a part.
void PosixCrashReportBridge::keepAppHang(const AppHangWatchdog::Hang &hang) noexcept
{
    if (_hangRecordPath.isEmpty())
        return;
    try {
        std::string text(kRecordCapacity, '\0');
        RecordText out(text.data(), text.size());
        out.appendLine("kind", "App hanging");
        out.append("timeout_ms ");
        out.appendNumber(static_cast<uint64_t>(std::max<int64_t>(0, hang.timeout.count())), 10);
        out.append("\nthread ");
        out.appendNumber(MainThreadSampler::mainThreadId(), 10);
        out.append("\n");
        {
            const std::lock_guard lock(snapshotMutex);
            appendContextAndStack(out, hang.frames.data(), std::min(int(hang.frames.size()), kStackFrames));
        }
        text.resize(out.length());
        QSaveFile file(_hangRecordPath);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error(file.errorString().toStdString());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.write(text.data(), static_cast<qint64>(text.size()));
        if (!file.commit())
            throw std::runtime_error(file.errorString().toStdString());
    } catch (const std::exception &error) {
        qWarning("The application hang could not be kept: %s", error.what());
    }
}

void PosixCrashReportBridge::dropAppHang() noexcept
{
    if (!_hangRecordPath.isEmpty())
        QFile::remove(_hangRecordPath);
}

void PosixCrashReportBridge::startProfiling(std::string traceId)
{
    if (_profiles.count(traceId))
        return;
    if (_profiles.empty()) {
        if (!_ring)
            _ring = std::make_unique<StackSampleRing>(_profileSamples);
        if (!MainThreadSampler::instance().startPeriodic(_ring.get(), kProfileInterval))
            return;
    }
    _profiles[traceId] = Profile{_ring->written(), monotonicNanoseconds()};
}

std::optional<Json> PosixCrashReportBridge::stopProfiling(std::string traceId)
{
    const auto found = _profiles.find(traceId);
    if (found == _profiles.end())
        return std::nullopt;
    const Profile profile = found->second;
    _profiles.erase(found);
    const int64_t stopNanoseconds = monotonicNanoseconds();
    const uint64_t taken = _ring->written() - profile.firstSample;
    const auto capacity = static_cast<uint64_t>(_ring->capacity());
    const std::vector<StackSample> samples = _ring->copyFrom(profile.firstSample);
    if (_profiles.empty())
        MainThreadSampler::instance().stopPeriodic();

    // Named here, after the profile: one name per address, one stack per
    // sequence of frames.
    Json frames = Json::array();
    Json stacks = Json::array();
    Json sampleList = Json::array();
    std::map<const void *, int> frameIds;
    std::map<std::vector<int>, int> stackIds;
    for (const StackSample &sample : samples) {
        if (sample.monotonicNanoseconds > stopNanoseconds)
            break;
        std::vector<int> stack;
        for (int i = 0; i < sample.count; ++i) {
            auto [frame, added] = frameIds.try_emplace(sample.frames[i], static_cast<int>(frameIds.size()));
            if (added)
                frames.push_back(Json{{"function", describeCodeAddress(sample.frames[i])}});
            stack.push_back(frame->second);
        }
        auto [known, added] = stackIds.try_emplace(stack, static_cast<int>(stackIds.size()));
        if (added)
            stacks.push_back(stack);
        sampleList.push_back(Json{{"elapsed_ns", sample.monotonicNanoseconds - profile.startNanoseconds},
                                  {"stack_id", known->second}});
    }
    Json out = Json::object();
    out["thread_id"] = MainThreadSampler::mainThreadId();
    out["thread_name"] = "main";
    out["interval_us"] = static_cast<int64_t>(kProfileInterval.count());
    out["duration_ns"] = stopNanoseconds - profile.startNanoseconds;
    out["frames"] = std::move(frames);
    out["stacks"] = std::move(stacks);
    out["samples"] = std::move(sampleList);
    // Older samples that the ring no longer held.
    out["dropped_samples"] = static_cast<int64_t>(taken > capacity ? taken - capacity : 0);
    return out;
}

} // namespace kr
