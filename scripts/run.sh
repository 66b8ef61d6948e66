#!/usr/bin/env bash
# Installs dependencies, builds the program (and the local backend), and
# starts the station; the tests and benchmarks are built by scripts/test.sh.
#
#   bash scripts/run.sh            against the local backend of tests/support,
#                                  started here on 127.0.0.1 (it prints the
#                                  one-time passcodes it "sends")
#   bash scripts/run.sh URL        against the backend at URL
#
# The backend's base URL is a build setting, so each run builds for its URL
# (only the file that holds the settings is compiled again). Set
# KR_LOCAL_BACKEND_PORT to move the local backend off port 8787.
set -euo pipefail
cd "$(dirname "$0")/.."

url=${1:-}
port=${KR_LOCAL_BACKEND_PORT:-8787}
[ -n "$url" ] || url="http://127.0.0.1:$port"

bash scripts/install-deps.sh
targets=KorimbetRaruze
[ -n "${1:-}" ] || targets="$targets korimbet-local-backend"
BUILD_TARGETS=$targets bash scripts/build.sh "-DKORIMBET_API_BASE_URL=$url"

if [ -n "${1:-}" ]; then
  exec "build/shell/Korimbet Raruze"
fi

backend_log=$(mktemp)
backend_pid=
stop_backend() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -f "$backend_log"
}
trap stop_backend EXIT
trap 'exit 130' INT TERM

# Its lines (the operator, the events and every passcode) go to this terminal.
build/tests/korimbet-local-backend --port "$port" > >(tee "$backend_log") 2>&1 &
backend_pid=$!
for _ in $(seq 50); do
  grep -q '^Korimbet local backend on' "$backend_log" && break
  kill -0 "$backend_pid" 2>/dev/null || { echo "run.sh: the local backend did not start (port $port in use?)" >&2; exit 1; }
  sleep 0.1
done
grep -q '^Korimbet local backend on' "$backend_log" || { echo "run.sh: the local backend did not answer" >&2; exit 1; }

"build/shell/Korimbet Raruze"
