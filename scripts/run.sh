#!/usr/bin/env bash
# Installs dependencies, builds, and starts the station.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh "$@"
exec "build/shell/Korimbet Raruze"
