#pragma once
// A private PulseAudio server with one null sink, so that a headless test has
// an audio output and can hear what reaches it. Start it before anything uses
// Qt Multimedia: from then on this process plays into it. Needs the
// pulseaudio and pulseaudio-utils packages.

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <utility>

namespace kr::test {

class NullAudioSink {
public:
    // StateError when the server does not come up within a few seconds.
    NullAudioSink();
    ~NullAudioSink();
    NullAudioSink(const NullAudioSink &) = delete;
    NullAudioSink &operator=(const NullAudioSink &) = delete;

    // Waits until the sink has been silent for a moment, then measures what
    // it plays from there on. StateError when it does not fall silent.
    void startRecording();
    // The loudest sample since startRecording, from 0 (silence) to 1 (full scale).
    double recordedPeak();

private:
    // Reads what arrived; returns the number of samples and their peak.
    std::pair<qsizetype, double> readSamples();

    QTemporaryDir _dir;
    QProcess _server;
    // One recorder for the sink's whole life: a new one may wait for the
    // sink's next long block before it hears anything.
    std::unique_ptr<QProcess> _recorder;
    QByteArray _unread; // an odd byte left over from the last read
    double _peak = 0;
};

} // namespace kr::test
