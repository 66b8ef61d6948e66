#include "platform/qt_audio_playback.h"

#include "core/errors.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QSoundEffect>
#include <QUrl>

#include <chrono>

namespace kr {

namespace {

constexpr std::chrono::seconds loadTimeout{5};

class SilentClip final : public AudioClip {
public:
    void play() override {}
    void stop() override {}
};

class SoundEffectClip final : public AudioClip {
public:
    explicit SoundEffectClip(std::unique_ptr<QSoundEffect> effect) : _effect(std::move(effect)) {}
    void play() override
    {
        _effect->stop();
        _effect->play();
    }
    void stop() override { _effect->stop(); }

private:
    std::unique_ptr<QSoundEffect> _effect;
};

class MediaPlayerClip final : public AudioClip {
public:
    MediaPlayerClip(std::unique_ptr<QMediaPlayer> player, std::unique_ptr<QAudioOutput> output)
        : _output(std::move(output)), _player(std::move(player))
    {
    }
    void play() override
    {
        _player->stop();
        _player->play();
    }
    void stop() override { _player->stop(); }

private:
    std::unique_ptr<QAudioOutput> _output;
    std::unique_ptr<QMediaPlayer> _player;
};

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

QCoro::Task<std::unique_ptr<AudioClip>> loadSoundEffect(QUrl url, std::string asset)
{
    auto effect = std::make_unique<QSoundEffect>();
    effect->setSource(url);
    while (effect->status() == QSoundEffect::Loading || effect->status() == QSoundEffect::Null) {
        if (!co_await qCoro(effect.get(), &QSoundEffect::statusChanged, loadTimeout))
            throw loadFailure(asset, QStringLiteral("loading timed out"));
    }
    if (effect->status() != QSoundEffect::Ready)
        throw loadFailure(asset, QStringLiteral("not a playable sound"));
    co_return std::make_unique<SoundEffectClip>(std::move(effect));
}

QCoro::Task<std::unique_ptr<AudioClip>> loadMedia(QUrl url, std::string asset)
{
    auto output = std::make_unique<QAudioOutput>();
    auto player = std::make_unique<QMediaPlayer>();
    player->setAudioOutput(output.get());
    player->setSource(url);
    while (player->mediaStatus() == QMediaPlayer::LoadingMedia || player->mediaStatus() == QMediaPlayer::NoMedia) {
        if (player->error() != QMediaPlayer::NoError)
            break;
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
    // With no output QSoundEffect "plays" forever and QMediaPlayer may never
    // load; a station without speakers scans silently instead.
    if (QMediaDevices::audioOutputs().isEmpty())
        co_return std::make_unique<SilentClip>();
    if (path.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive))
        co_return co_await loadSoundEffect(urlFor(path), asset);
    co_return co_await loadMedia(urlFor(path), asset);
}

} // namespace kr
