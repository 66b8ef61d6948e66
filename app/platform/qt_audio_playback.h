#pragma once
// Audio over Qt Multimedia: PCM WAV tones straight into an audio sink, other
// sounds in a QMediaPlayer. Assets are found under a root (the resources by
// default). Without an audio output clips load and stay silent.

#include "platform/audio_playback.h"

#include <QString>

namespace kr {

class QtAudioPlayback final : public AudioPlayback {
public:
    // `root` is a directory or resource prefix; asset paths are relative to it.
    explicit QtAudioPlayback(QString root = QStringLiteral(":/assets"));

    QCoro::Task<std::unique_ptr<AudioClip>> load(std::string asset) override;

private:
    QString _root;
};

} // namespace kr
