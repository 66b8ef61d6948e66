#!/usr/bin/env bash
# Installs dependencies, builds, and runs the whole test suite in its own
# network namespace with a private D-Bus session and keyring.
#   --sanitize  builds with AddressSanitizer and UndefinedBehaviorSanitizer
#               into build-sanitize/ (no benchmarks) and runs the same tests;
#               any report fails its test.
# Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=false
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=true
  shift
fi
bash scripts/install-deps.sh
jobs=$(nproc)
if $sanitize; then
  build_dir=build-sanitize
  BUILD_DIR=$build_dir bash scripts/build.sh -DKR_SANITIZE=ON -DKR_BENCHMARKS=OFF
  # Leaks are left out: Qt, GLib and the keyring keep allocations for the
  # life of the process; scripts/asan.supp lists what system libraries
  # report. Instrumented runs are slower and heavier, so fewer run at once.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=$PWD/scripts/asan.supp}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  jobs=$(( (jobs + 1) / 2 ))
else
  build_dir=build
  bash scripts/build.sh
fi
exec scripts/in-netns dbus-run-session -- scripts/with-keyring \
  env QT_QPA_PLATFORM=offscreen ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"
