#!/usr/bin/env bash
# Configures and builds into build/ with clang++-19 (warnings are errors under CI).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF; [ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKR_WERROR=$werror "$@" >/dev/null
cmake --build build
