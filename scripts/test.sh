#!/usr/bin/env bash
# Installs dependencies, builds, and runs the whole test suite in its own
# network namespace with a private D-Bus session and keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc)
exec scripts/in-netns dbus-run-session -- scripts/with-keyring \
  env QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j "$jobs" "$@"
