#!/usr/bin/env bash
# accounti-server and accounti-client as separate processes, as a user runs them: commands and
# their exit codes, hostile account-id file names, several watchers with one killed mid-stream,
# a server restart that keeps the data, and a client with no server.
# Usage: processes_test.sh BUILD_DIR
set -uo pipefail
build=$1
server_bin=$build/examples/accounti-server
client_bin=$build/examples/accounti-client
work=$(mktemp -d /tmp/accounti-processes.XXXXXX)
export IPC2_RUNTIME_DIR=$work/run
unset IPC2_TRANSPORT
server_pid=
watchers=()
failures=0
passes=0
cleanup() {
  for pid in "${watchers[@]}" $server_pid; do kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME EXPECTED_STATUS EXPECTED_OUTPUT_PATTERN CLIENT_ARGS...
  local name=$1 want_status=$2 pattern=$3
  shift 3
  local output status
  output=$("$client_bin" --name tester "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAIL $name: exit $status (want $want_status), output: $output"
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
}
wait_until() {  # wait_until SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
start_server() {
  "$server_bin" --data-dir "$work/data" --account "A-1=First account" 2>>"$work/server.log" &
  server_pid=$!
  wait_until 20 "$client_bin" ping || { echo "FAIL server did not start"; cat "$work/server.log"; exit 1; }
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid"
  local status=$?
  server_pid=
  [ "$status" -eq 0 ] || { echo "FAIL server exit $status after SIGTERM"; failures=$((failures + 1)); }
}

check "no server says where it looked" 3 "no server running: .*looked for its socket at $work/run/ACCOUNTI" ping

start_server
check "ping" 0 "" ping
check "account id set" 0 "" account-id set A-1
check "account id" 0 "^A-1$" account-id
check "known account" 0 "^1$" check-account A-1
check "unknown account" 1 "^0$" check-account B-2
check "account name" 0 "First account" account-name A-1
check "behaviour set" 0 "" behavior set ACCOUNTINGBEHAVIOR_INTERACTIVE
check "behaviour" 0 "ACCOUNTINGBEHAVIOR_INTERACTIVE" behavior
check "unknown behaviour lists the valid ones" 5 "ACCOUNTINGBEHAVIOR_FIXED" behavior set FIXED
check "bad arguments" 2 "" no-such-command
check "settings set" 0 "" set a.b=1 "c=x y"
check "settings get in the order asked" 0 "key=c; value=x y, SettingItem; key=a.b; value=1" get c missing a.b
check "possible values" 0 "ACCOUNTINGBEHAVIOR_DISABLED" possible-values accountingBehavior
check "account-id file save" 0 "RESULT_NO_ERROR" account-id save id.txt
check "account-id file load" 0 "RESULT_NO_ERROR" account-id load id.txt

# Hostile names: nothing outside the data directory is read or written.
mkdir -p "$work/outside"
echo "SECRET-1" >"$work/outside/secret"
ln -s "$work/outside/secret" "$work/data/link"
for name in /etc/passwd ../outside/secret ../../etc/hostname link "a'; DROP TABLE accounts; --"; do
  check "load refused: $name" 1 "RESULT_(READ|SYNTAX)_ERROR" account-id load "$name"
done
for name in /tmp/evil ../outside/written ids/../id.txt link; do
  check "save refused: $name" 1 "RESULT_(WRITE|SYNTAX)_ERROR" account-id save "$name"
done
[ ! -e "$work/outside/written" ] && [ "$(cat "$work/outside/secret")" = "SECRET-1" ] && passes=$((passes + 1)) ||
  { echo "FAIL a hostile name reached outside the data directory"; failures=$((failures + 1)); }
printf 'not an id\n\n' >"$work/data/junk.txt"
check "not an account id" 1 "RESULT_SYNTAX_ERROR" account-id load junk.txt

# Three watchers; one is killed mid-stream, the other two still hear every change.
for i in 1 2 3; do
  "$client_bin" --name "watcher$i" watch >"$work/watch$i.out" 2>"$work/watch$i.err" &
  watchers+=($!)
done
for i in 1 2 3; do wait_until 20 grep -q watching "$work/watch$i.err" || echo "FAIL watcher $i did not subscribe"; done
check "change one" 0 "" verification set on
kill -9 "${watchers[1]}"
wait "${watchers[1]}" 2>/dev/null
check "change two" 0 "" behavior set ACCOUNTINGBEHAVIOR_DISABLED
check "change three" 0 "" set after.kill=yes
for i in 1 3; do
  if wait_until 20 grep -q "after.kill" "$work/watch$i.out" && grep -q "ACCOUNTINGBEHAVIOR_DISABLED" "$work/watch$i.out" &&
    grep -q "notifyFlag 1" "$work/watch$i.out"; then
    passes=$((passes + 1))
  else
    echo "FAIL watcher $i missed a change:"
    cat "$work/watch$i.out"
    failures=$((failures + 1))
  fi
done
check "server still serves after a watcher died" 0 "ACCOUNTINGBEHAVIOR_DISABLED" behavior
for pid in "${watchers[0]}" "${watchers[2]}"; do kill -INT "$pid"; wait "$pid" 2>/dev/null; done
watchers=()

# A restart keeps what was stored.
stop_server
start_server
check "account id kept" 0 "^A-1$" account-id
check "behaviour kept" 0 "ACCOUNTINGBEHAVIOR_DISABLED" behavior
check "verification kept" 0 "^1$" verification
check "settings kept" 0 "key=a.b; value=1" get a.b
stop_server

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
