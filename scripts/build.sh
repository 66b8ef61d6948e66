#!/usr/bin/env bash
# Configures and builds with clang++-19 (warnings are errors under CI) into
# build/, or into the directory BUILD_DIR names. Builds every target, or only
# those BUILD_TARGETS names (separated by spaces).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
werror=OFF; [ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKR_WERROR=$werror "$@" >/dev/null
targets=()
for target in ${BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build_dir" "${targets[@]}"
