# Sourced by the tests that run accounti-server and accounti-client as processes:
#   source "$(dirname "$0")/harness.sh" BUILD_DIR NAME
# Gives server_bin, client_bin, a private work folder (the runtime's sockets live there too),
# the watchers array and server_pid (each killed at exit, with the folder removed), the
# pass/fail counters with pass and fail, and wait_until. The test ends with finish.
set -uo pipefail
build=$1
server_bin=$build/examples/accounti-server
client_bin=$build/examples/accounti-client
work=$(mktemp -d "/tmp/accounti-$2.XXXXXX")
export IPC2_RUNTIME_DIR=$work/run
unset IPC2_TRANSPORT IPC2_CALL_TIMEOUT_MS
server_pid=
watchers=()
failures=0
passes=0
cleanup() {
  # SIGKILL ends a stopped process too.
  for pid in "${watchers[@]}" $server_pid; do kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

pass() { passes=$((passes + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
wait_until() {  # wait_until SECONDS COMMAND...: until the command succeeds; false after SECONDS
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}
finish() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
