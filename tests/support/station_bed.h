#pragma once
// A bed of stations in network namespaces of their own (scripts/netns-bed):
// station i (1-based) has eth0 with 10.77.0.<i>/24 and a multicast route, all
// joined by a bridge. The bed is removed when this object dies. Processes
// started here run inside a station's namespace; each brings its own data
// directory and secure storage. A process that dies from a signal, ends with
// another code than 0 or prints a sanitizer report fails the running test
// when the bed ends, with the last lines it wrote to stderr.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace kr::test {

// A process of the bed: keeps the end of what it writes to stderr (also to
// KR_STATION_TRACE/station-<i>.err when that names a directory).
class BedProcess : public QProcess {
public:
    explicit BedProcess(int station);

    int station() const { return _station; }
    // The test ends it on purpose (a kill, a crash it stages): how it ends is no fault.
    void expectEnd() { _endExpected = true; }
    // How it ended ("runs" while it runs), for a message.
    QString endText() const;
    // Its last lines on stderr, read up to now.
    QString lastLines();
    // Empty while it runs or when it ended well, else what went wrong and its last lines.
    QString fault();

private:
    void take();

    int _station;
    bool _endExpected = false;
    bool _sanitizerReport = false;
    QByteArray _tail;
    QByteArray _line;
    QString _traceFile;
};

class StationBed {
public:
    explicit StationBed(int stations);
    ~StationBed();
    StationBed(const StationBed &) = delete;
    StationBed &operator=(const StationBed &) = delete;

    // Empty when the bed is up, else why not (the caller skips).
    const QString &whyNot() const { return _whyNot; }
    int size() const { return int(_namespaces.size()); }
    QString namespaceOf(int station) const { return _namespaces.value(station - 1); }
    static QString addressOf(int station) { return QString("10.77.0.%1").arg(station); }
    // The hub's own address on the bed's network, for a service of the test
    // (such as the local backend) that every station reaches.
    static QString hubAddress() { return QStringLiteral("10.77.0.254"); }

    // Runs `work` with the calling thread inside the hub, its address up;
    // sockets made meanwhile stay there after the thread has come back.
    // Empty on success, else why not.
    QString inHub(const std::function<void()> &work);

    // Runs a command to its end inside the station; empty on success, else its output.
    QString run(int station, const QStringList &command);
    // Starts a command inside the station. When the bed ends, its stdin is
    // closed (a station ends on that) and what still runs a moment later is killed.
    BedProcess *start(int station, const QString &program, const QStringList &arguments);

private:
    QString _script;
    QString _name;
    QString _whyNot;
    QStringList _namespaces;
    bool _hubAddressed = false;
    std::vector<std::unique_ptr<BedProcess>> _processes;
};

} // namespace kr::test
