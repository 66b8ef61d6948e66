#!/usr/bin/env bash
# Installs everything the build, the program and the tests need (Debian 12).
set -euo pipefail

packages=(
  clang-19 lld-19 cmake ninja-build ccache pkg-config git
  libclang-rt-19-dev
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-httpserver-dev
  qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtqml qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtmultimedia
  libqt6svg6 qt6-qpa-plugins xvfb xauth
  qcoro-qt6-dev nlohmann-json3-dev libssl-dev openssl libsqlite3-dev zlib1g-dev libicu-dev
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring dbus
  libhttp-parser-dev libzxing-dev libqrencode-dev libbenchmark-dev
  iproute2 python3 python3-cryptography libgl-dev
  # A lossy link on the multi-station bed (packets dropped at random).
  nftables
  # Country flags drawn in colour (the program also ships a fallback).
  fonts-noto-color-emoji
  # GNOME's reduced-motion setting (GSettings) and its schema, which a test reads.
  libglib2.0-dev gsettings-desktop-schemas
  # Qt Multimedia plays through GStreamer: decoders (MP3 included) and the
  # PulseAudio output; the tests play into a private PulseAudio null sink.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  pulseaudio pulseaudio-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
