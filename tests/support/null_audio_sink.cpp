/*
 * Runs a private PulseAudio server with a null sink and measures how loud a test plays into it.
 * The constructor starts the server and points this process at it through PULSE_SERVER, so the
 * object must exist before audio code connects. Recording runs parec on the sink's monitor; its
 * raw output gathers in a buffer that readSamples turns into peaks. Call startRecording before the
 * sound and recordedPeak after it.
 */
#include "support/null_audio_sink.h"

#include "core/errors.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace kr::test {

namespace {

constexpr auto startTimeout = std::chrono::seconds(5);
const QString sinkName = QStringLiteral("kr_test_sink");

} // namespace

NullAudioSink::NullAudioSink()
{
    if (!_dir.isValid())
        throw StateError("No temporary directory for the audio server.");
    const QString runtime = _dir.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    // The XDG rules want the runtime directory open to its owner only.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = _dir.filePath(QStringLiteral("native"));
    const QString script = _dir.filePath(QStringLiteral("sink.pa"));
    QFile config(script);
    if (!config.open(QIODevice::WriteOnly))
        throw StateError("The audio server's script cannot be written.");
    // Anonymous access spares clients the cookie, and the default sink catches players that name
    // no device.
    config.write(QStringLiteral("load-module module-null-sink sink_name=%1\n"
                                "load-module module-native-protocol-unix socket=%2 auth-anonymous=1\n"
                                "set-default-sink %1\n")
                     .arg(sinkName, socket)
                     .toUtf8());
    config.close();

    // Nothing of the user's: no configuration, no session bus, no pid file.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), _dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.filePath(QStringLiteral("config")));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    _server.setProcessEnvironment(environment);
    _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Staying in the foreground keeps the server a child that can be watched and stopped, and the
    // idle time of -1 keeps it running between clients.
    _server.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
                   QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                   QStringLiteral("--log-level=error"), QStringLiteral("--log-target=stderr")});
    if (!_server.waitForStarted(int(std::chrono::milliseconds(startTimeout).count())))
        throw StateError("pulseaudio could not be started: " + _server.errorString().toStdString());
    // A started process is not yet listening, so the socket file is awaited, with a fresh five
    // seconds.
    QDeadlineTimer deadline(startTimeout);
    while (!QFileInfo(socket).exists()) {
        if (_server.state() == QProcess::NotRunning || deadline.hasExpired()) {
            // A constructor that throws never reaches the destructor, so the server is stopped
            // here.
            _server.kill();
            _server.waitForFinished();
            throw StateError("pulseaudio did not open its socket.");
        }
        QThread::msleep(10);
    }
    // Set for the whole process; parec, started later, inherits it and finds the same server.
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
}

NullAudioSink::~NullAudioSink()
{
    if (_recorder) {
        _recorder->kill();
        _recorder->waitForFinished();
    }
    qunsetenv("PULSE_SERVER");
    _server.terminate();
    if (!_server.waitForFinished(3000)) {
        _server.kill();
        _server.waitForFinished();
    }
}

void NullAudioSink::startRecording()
{
    // A later call reuses the running recorder and only waits for silence and resets the peak.
    if (!_recorder) {
        _recorder = std::make_unique<QProcess>();
        _recorder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _recorder->start(QStringLiteral("parec"),
                         {QStringLiteral("--device=") + sinkName + QStringLiteral(".monitor"),
                          QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                          QStringLiteral("--rate=44100"), QStringLiteral("--latency-msec=20")});
        if (!_recorder->waitForStarted(5000))
            throw StateError("parec could not be started: " + _recorder->errorString().toStdString());
    }
    // The monitor streams silence while nothing plays.
    constexpr qsizetype quietSamples = 44100 / 20;
    qsizetype quiet = 0;
    QDeadlineTimer deadline(std::chrono::seconds(5));
    while (quiet < quietSamples) {
        if (deadline.hasExpired() || _recorder->state() != QProcess::Running)
            throw StateError("The null sink did not fall silent.");
        _recorder->waitForReadyRead(100);
        const auto [samples, peak] = readSamples();
        // The silence must be unbroken: after 1500 quiet samples, a chunk with any sound sets the
        // count back to 0.
        quiet = peak == 0 ? quiet + samples : 0;
    }
    _peak = 0;
}

double NullAudioSink::recordedPeak()
{
    // Takes what has arrived without waiting for more; the peak only grows until the next
    // startRecording.
    if (_recorder)
        _peak = std::max(_peak, readSamples().second);
    return _peak;
}

std::pair<qsizetype, double> NullAudioSink::readSamples()
{
    _unread.append(_recorder->readAllStandardOutput());
    double peak = 0;
    qsizetype i = 0;
    // A chunk may end in the middle of a sample: of 5 bytes, 4 are read and the last stays for the
    // next call.
    for (; i + 1 < _unread.size(); i += 2) {
        const int sample = qFromLittleEndian<qint16>(_unread.constData() + i);
        // The sample is widened to int first, so -32768 has an absolute value and gives exactly
        // 1.0; 16384 gives 0.5.
        peak = std::max(peak, std::abs(sample) / 32768.0);
    }
    _unread.remove(0, i);
    return {i / 2, peak};
}

} // namespace kr::test
