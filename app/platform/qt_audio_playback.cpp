/*
 * Turns an asset path into a playable clip. Files ending in .wav are parsed here and their samples
 * fed to an audio sink; other files are loaded by a QMediaPlayer, which the coroutine waits for.
 * Without an audio output the caller gets a clip that does nothing. Load failures are thrown as a
 * PlatformError with the code "audio_load_failed", so a returned clip is ready to play.
 */
#include "platform/qt_audio_playback.h"

#include "core/errors.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QAudioSink>
#include <QBuffer>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>
#include <QtEndian>

#include <chrono>
#include <optional>
#include <utility>

namespace kr {

namespace {

// Limits each wait for a status change, not the load as a whole.
constexpr std::chrono::seconds loadTimeout{5};

class SilentClip final : public AudioClip {
public:
    void play() override {}
    void stop() override {}
};

// A WAV tone, decoded once and played straight into an audio sink. Not
// QSoundEffect: its sample cache can leave a load unanswered for good when a
// request meets its loader thread winding down, and the tone stays silent.
class PcmClip final : public AudioClip {
public:
    PcmClip(const QAudioDevice &device, const QAudioFormat &format, QByteArray samples)
        : _samples(std::move(samples)), _sink(device, format)
    {
        // Like a sound effect: the stream closes once the tone has run out.
        QObject::connect(&_sink, &QAudioSink::stateChanged, &_sink, [this](QAudio::State state) {
            if (state == QAudio::IdleState)
                _sink.stop();
        });
    }
    void play() override
    {
        // The order matters: the sink lets go of the buffer first, and QBuffer ignores setData()
        // while it is open. Reopening starts at the first sample, so a play during playback begins
        // the tone again.
        _sink.stop();
        _buffer.close();
        _buffer.setData(_samples);
        _buffer.open(QIODevice::ReadOnly);
        _sink.start(&_buffer);
    }
    void stop() override { _sink.stop(); }

private:
    QByteArray _samples;
    QBuffer _buffer;
    // Declared last so that it is destroyed first, while the buffer it reads from still exists.
    QAudioSink _sink;
};

class MediaPlayerClip final : public AudioClip {
public:
    MediaPlayerClip(std::unique_ptr<QMediaPlayer> player, std::unique_ptr<QAudioOutput> output)
        : _output(std::move(output)), _player(std::move(player))
    {
    }
    void play() override
    {
        // Stopping resets the position, so a clip that is still playing starts over.
        _player->stop();
        _player->play();
    }
    void stop() override { _player->stop(); }

private:
    std::unique_ptr<QAudioOutput> _output;
    // Declared after the output so that it is destroyed before the output it plays into.
    std::unique_ptr<QMediaPlayer> _player;
};

// QMediaPlayer takes a URL, so the resource path ":/assets/a.mp3" becomes "qrc:/assets/a.mp3";
// other paths become file URLs.
QUrl urlFor(const QString &path)
{
    if (path.startsWith(QLatin1Char(':')))
        return QUrl(QStringLiteral("qrc") + path);
    return QUrl::fromLocalFile(path);
}

PlatformError loadFailure(const std::string &asset, const QString &reason)
{
    return PlatformError("audio_load_failed", "The sound \"" + asset + "\" could not be loaded: " +
                                                  reason.toStdString() + ".");
}

// The format and samples of a PCM WAV file; nullopt for anything else.
std::optional<std::pair<QAudioFormat, QByteArray>> readWave(const QByteArray &file)
{
    // The first 12 bytes are "RIFF", a size that is not looked at, and "WAVE"; the chunks follow.
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<QAudioFormat> format;
    qsizetype at = 12;
    // Each chunk is a 4-byte id, a 4-byte little-endian size and the body. Chunks other than the
    // two handled below are skipped.
    while (at + 8 <= file.size()) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
        const qsizetype body = at + 8;
        // A chunk that claims more bytes than are left makes the whole file unreadable, so a
        // truncated tone is refused and not played in part. This also keeps the reads below inside
        // the file.
        if (size > quint32(file.size() - body))
            return std::nullopt;
        // The last field read ends at byte 16 of the body, hence the minimum size.
        if (id == "fmt " && size >= 16) {
            const char *fmt = file.constData() + body;
            const auto encoding = qFromLittleEndian<quint16>(fmt);
            const auto channels = qFromLittleEndian<quint16>(fmt + 2);
            const auto rate = qFromLittleEndian<quint32>(fmt + 4);
            const auto bits = qFromLittleEndian<quint16>(fmt + 14);
            QAudioFormat pcm;
            pcm.setChannelCount(channels);
            pcm.setSampleRate(int(rate));
            // Only layouts with a matching QAudioFormat sample type pass; 24-bit integer samples,
            // for one, are refused.
            if (encoding == 1 && bits == 8)
                pcm.setSampleFormat(QAudioFormat::UInt8);
            else if (encoding == 1 && bits == 16)
                pcm.setSampleFormat(QAudioFormat::Int16);
            else if (encoding == 1 && bits == 32)
                pcm.setSampleFormat(QAudioFormat::Int32);
            else if (encoding == 3 && bits == 32)
                pcm.setSampleFormat(QAudioFormat::Float);
            else
                return std::nullopt;
            if (channels == 0 || rate == 0)
                return std::nullopt;
            format = pcm;
        } else if (id == "data" && format) {
            // The first data chunk after a format ends the search; one that comes before any
            // format is skipped like an unknown chunk.
            return std::pair{*format, file.mid(body, size)};
        }
        // Bodies of odd length are padded to an even one: a 5-byte body at 20 puts the next chunk
        // at 26.
        at = body + size + (size % 2);
    }
    return std::nullopt;
}

std::pair<QAudioFormat, QByteArray> decodeWave(const QString &path, const std::string &asset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw loadFailure(asset, file.errorString());
    auto wave = readWave(file.readAll());
    if (!wave)
        throw loadFailure(asset, QStringLiteral("not a PCM WAV file"));
    return std::move(*wave);
}

// The parameters are taken by value because the coroutine outlives the call while it waits;
// references could dangle.
QCoro::Task<std::unique_ptr<AudioClip>> loadMedia(QUrl url, std::string asset)
{
    auto output = std::make_unique<QAudioOutput>();
    auto player = std::make_unique<QMediaPlayer>();
    player->setAudioOutput(output.get());
    player->setSource(url);
    // NoMedia counts as still loading. The status is checked again after every change, since one
    // change need not be the final one.
    while (player->mediaStatus() == QMediaPlayer::LoadingMedia || player->mediaStatus() == QMediaPlayer::NoMedia) {
        if (player->error() != QMediaPlayer::NoError)
            break;
        // With a timeout the awaited value is an optional; it is empty only when the time ran out,
        // whatever the status is.
        if (!co_await qCoro(player.get(), &QMediaPlayer::mediaStatusChanged, loadTimeout))
            throw loadFailure(asset, QStringLiteral("loading timed out"));
    }
    if (player->error() != QMediaPlayer::NoError)
        throw loadFailure(asset, player->errorString());
    if (player->mediaStatus() == QMediaPlayer::InvalidMedia)
        throw loadFailure(asset, QStringLiteral("not a playable sound"));
    co_return std::make_unique<MediaPlayerClip>(std::move(player), std::move(output));
}

} // namespace

QtAudioPlayback::QtAudioPlayback(QString root) : _root(std::move(root)) {}

QCoro::Task<std::unique_ptr<AudioClip>> QtAudioPlayback::load(std::string asset)
{
    const QString path = QDir(_root).filePath(QString::fromStdString(asset));
    if (!QFileInfo(path).isFile())
        throw loadFailure(asset, QStringLiteral("no such asset"));
    // The name decides, not the content: a .wav file the parser refuses is not tried in
    // QMediaPlayer.
    const bool wave = path.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive);
    // A broken tone fails with or without speakers.
    auto pcm = wave ? decodeWave(path, asset) : std::pair<QAudioFormat, QByteArray>{};
    // Without an output QMediaPlayer may never load; a station without
    // speakers scans silently instead.
    if (QMediaDevices::audioOutputs().isEmpty())
        co_return std::make_unique<SilentClip>();
    if (!wave)
        co_return co_await loadMedia(urlFor(path), asset);
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    // The samples are handed over as they are, without conversion, so the device must take exactly
    // this format.
    if (!device.isFormatSupported(pcm.first))
        throw loadFailure(asset, QStringLiteral("the audio output does not play its format"));
    co_return std::make_unique<PcmClip>(device, pcm.first, std::move(pcm.second));
}

} // namespace kr
