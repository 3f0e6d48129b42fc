#!/usr/bin/env bash
# accounti-server and accounti-client as separate processes, as a user runs them: commands and
# their exit codes, hostile account-id file names, several watchers with one killed mid-stream,
# a server restart that keeps the data, the server's files private under any umask, a log
# directory that holds a user's files, a client with no server, a second server on a taken
# runtime folder, --runtime-dir, and how watch and monitor end with the server.
# Usage: processes_test.sh BUILD_DIR
source "$(dirname "$0")/harness.sh" "$1" processes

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
start_server() {  # start_server [EXTRA_SERVER_ARGS...]
  # umask 0: what the server makes must be private by its own doing.
  (umask 000 && exec "$server_bin" --data-dir "$work/data" --account "A-1=First account" "$@" 2>>"$work/server.log") &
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

# A second server on the taken runtime folder says that it cannot start, and only that.
"$server_bin" --data-dir "$work/second" >"$work/second.out" 2>"$work/second.err"
status=$?
taken="accounti-server: cannot start: the service is not registered: A server is already listening under the name"
[ "$status" -eq 1 ] && [ "$(cat "$work/second.err")" = "$taken ACCOUNTI ($work/run/ACCOUNTI); this one is not registered" ] &&
  [ ! -s "$work/second.out" ] && pass || fail "a second server: exit $status, said: $(cat "$work/second.err")"
check "account id set" 0 "" account-id set A-1
check "account id" 0 "^A-1$" account-id
check "known account" 0 "^1$" check-account A-1
check "unknown account" 1 "^0$" check-account B-2
check "account name" 0 "First account" account-name A-1
check "behaviour set" 0 "" behavior set ACCOUNTINGBEHAVIOR_INTERACTIVE
check "behaviour" 0 "ACCOUNTINGBEHAVIOR_INTERACTIVE" behavior
check "unknown behaviour lists the valid ones" 5 "ACCOUNTINGBEHAVIOR_FIXED" behavior set FIXE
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
check "an id that breaks the rule is not sent" 2 "not an account id" account-id set "A 2"
check "the id is kept" 0 "^A-1$" account-id
check "a negative count is not sent" 2 "--pages" record --pages -1

# The accounting log is out of reach of account-id names.
check "record" 0 "" record --document report
log_file=$work/data/logs/accounting-$(date -u +%Y-%m-%d).log

# The record carries the user whose process sent it, whatever it claims; a claim of another
# user is logged by the server (--submitter-check log, the default).
me="$(id -un)($(id -u))"
check "a record claiming another user" 0 "" record --user mallory --document claimed
grep -qF "verified_user=$me user=\"mallory\"" "$log_file" && pass || fail "no verified user in: $(tail -n 1 "$log_file")"
wait_until 10 grep -qF "the record claims the user \"mallory\", and the caller is $me" "$work/server.log" && pass ||
  fail "the server did not log the claim: $(tail -n 3 "$work/server.log")"
log_before=$(cat "$log_file")
for name in "logs/$(basename "$log_file")" logs/new accounti.db accounti.db-journal; do
  check "save refused: $name" 1 "RESULT_WRITE_ERROR" account-id save "$name"
done
[ -n "$log_before" ] && [ "$(cat "$log_file")" = "$log_before" ] && [ ! -e "$work/data/logs/new" ] &&
  passes=$((passes + 1)) || { echo "FAIL a save reached the accounting log"; failures=$((failures + 1)); }

# Under umask 0, every file and directory the server made is its user's alone.
open_to_others=$(find "$work/data" -perm /077 ! -type l ! -name junk.txt)  # junk.txt is the test's own
[ -z "$open_to_others" ] && passes=$((passes + 1)) ||
  { echo "FAIL open to others: $open_to_others"; failures=$((failures + 1)); }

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

# A log directory that holds a user's files: deleting the logs takes the server's alone.
mkdir -p "$work/mine"
echo "my notes" >"$work/mine/notes.txt"
echo "my log" >"$work/mine/build.log"
start_server --log-dir "$work/mine"
check "record in a folder of the user's" 0 "" record --document report
check "delete the logs" 0 "DELETERESULT_NO_ERROR" delete-logs
[ "$(cat "$work/mine/notes.txt")" = "my notes" ] && [ "$(cat "$work/mine/build.log")" = "my log" ] &&
  [ -z "$(find "$work/mine" -name 'accounting-*.log')" ] && passes=$((passes + 1)) ||
  { echo "FAIL delete-logs: $(ls -la "$work/mine")"; failures=$((failures + 1)); }
stop_server

# --runtime-dir: a server in a folder of its own, reached by a client that names the folder; a
# client that does not looks where IPC2_RUNTIME_DIR says. The serving line says where the socket is.
("$server_bin" --data-dir "$work/data" --runtime-dir "$work/own" 2>>"$work/own.log") &
server_pid=$!
wait_until 20 "$client_bin" --runtime-dir "$work/own" ping && pass || fail "no server in --runtime-dir: $(cat "$work/own.log")"
check "a client that looks elsewhere finds no server" 3 "looked for its socket at $work/run/ACCOUNTI" ping
grep -q "accounti-server: serving; .*, socket $work/own/ACCOUNTI\$" "$work/own.log" && pass ||
  fail "the serving line does not say where the socket is: $(cat "$work/own.log")"

# watch and monitor end with 9 when the server stops cleanly, and with 6 when it crashes.
follow() {  # follow NAME: starts watch and monitor, each noting its exit code in NAME.watch / NAME.monitor
  for command in watch monitor; do
    ("$client_bin" --runtime-dir "$work/own" "$command" >/dev/null 2>"$work/$1.$command.err"
      echo $? >"$work/$1.$command") &
  done
  wait_until 20 grep -q watching "$work/$1.watch.err" && wait_until 20 grep -q watching "$work/$1.monitor.err" ||
    fail "$1: watch or monitor did not start"
}
ended_with() {  # ended_with NAME CODE WHAT
  for command in watch monitor; do
    wait_until 20 test -s "$work/$1.$command"
    [ "$(cat "$work/$1.$command" 2>/dev/null)" = "$2" ] && pass ||
      fail "$command exit $(cat "$work/$1.$command" 2>/dev/null) (want $2) $3: $(cat "$work/$1.$command.err")"
  done
}
follow clean
stop_server
ended_with clean 9 "after a clean stop"
grep -q "accounti-client: the server stopped" "$work/clean.watch.err" && pass || fail "watch: $(cat "$work/clean.watch.err")"
("$server_bin" --data-dir "$work/data" --runtime-dir "$work/own" 2>>"$work/own.log") &
server_pid=$!
wait_until 20 "$client_bin" --runtime-dir "$work/own" ping || fail "the server did not start again"
follow crash
kill -9 "$server_pid"
wait "$server_pid" 2>/dev/null
server_pid=
ended_with crash 6 "after a crash"

finish
