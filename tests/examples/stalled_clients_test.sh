#!/usr/bin/env bash
# accounti-server against clients that misbehave as processes: a watcher stopped with SIGSTOP
# (it never answers again) slows nobody and does not keep the server from stopping, and clients
# that subscribe and die in a loop give back their descriptors at once, under a low limit of
# open files that a leak would exhaust; beside clients that answer their notifications with
# nothing or with errors, the process ends soon after SIGTERM. And a server whose log goes to
# a pipe nobody reads still answers, and still stops.
# Usage: stalled_clients_test.sh BUILD_DIR
source "$(dirname "$0")/harness.sh" "$1" stalled

# The client that hands over a session and then misbehaves in it (StalledClient.cpp).
stalled_bin=$build/tests/examples/StalledClient

descriptors() { ls "/proc/$server_pid/fd" 2>/dev/null | wc -l; }

# terminate_within_ms MS WHAT: SIGTERM to the server, whose process must end with status 0
# within MS milliseconds; WHAT says beside what, in the failures.
terminate_within_ms() {
  local start elapsed
  start=$(date +%s%N)
  kill -TERM "$server_pid"
  while kill -0 "$server_pid" 2>/dev/null && [ $((($(date +%s%N) - start) / 1000000)) -lt "$1" ]; do sleep 0.01; done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "the server did not end within $1 ms of SIGTERM $2"
    return
  fi
  elapsed=$((($(date +%s%N) - start) / 1000000))
  wait "$server_pid"
  local status=$?
  server_pid=
  [ "$status" -eq 0 ] && pass || fail "server exit $status after SIGTERM $2"
  echo "the server stopped $elapsed ms after SIGTERM $2"
}
# terminate_within SECONDS WHAT: the same in seconds.
terminate_within() { terminate_within_ms $(($1 * 1000)) "$2"; }

# A limit of open files that 40 leaked connections (three descriptors each) would pass.
(ulimit -n 96 && exec "$server_bin" --data-dir "$work/data" --quiet 2>>"$work/server.log") &
server_pid=$!
wait_until 30 "$client_bin" ping || { echo "FAIL server did not start"; cat "$work/server.log"; exit 1; }
baseline=$(descriptors)

# Subscribe and die, again and again.
for i in $(seq 1 40); do
  "$client_bin" --name "dies$i" watch >/dev/null 2>"$work/dies.err" &
  pid=$!
  wait_until 30 grep -q watching "$work/dies.err" || fail "watcher $i did not subscribe: $(cat "$work/dies.err")"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
done
given_back() { [ "$(descriptors)" -le $((baseline + 3)) ]; }
if wait_until 20 given_back; then
  pass
  echo "the server holds $(descriptors) descriptors after 40 watchers died, $baseline before"
else
  fail "the server holds $(descriptors) descriptors after the watchers died, $baseline before"
fi
"$client_bin" ping >/dev/null 2>&1 && pass || fail "the server no longer serves after the watchers died"

# A watcher that stops answering.
"$client_bin" --name sleeper watch >/dev/null 2>"$work/sleeper.err" &
stopped=$!
watchers+=("$stopped")
wait_until 30 grep -q watching "$work/sleeper.err" || fail "the sleeper did not subscribe"
"$client_bin" --name listener watch >"$work/listener.out" 2>"$work/listener.err" &
listener=$!
wait_until 30 grep -q watching "$work/listener.err" || fail "the listener did not subscribe"
kill -STOP "$stopped"
for i in $(seq 1 20); do
  timeout 20 "$client_bin" set "round=$i" >/dev/null 2>&1 || fail "change $i did not go through beside a stopped watcher"
done
wait_until 30 grep -q "round.*20" "$work/listener.out" && pass || fail "the listener missed changes: $(cat "$work/listener.out")"
kill -INT "$listener"
wait "$listener" 2>/dev/null

# SIGTERM while the stopped watcher still holds a call: the server stops within its grace.
terminate_within 10 "beside a stopped client"

# Beside a client that hands the server a session and then answers nothing, and one that
# answers some notifications with an error and leaves the others unanswered, the whole stop,
# to the end of the process, takes the hub's grace (1 s) and little more.
"$server_bin" --data-dir "$work/data" 2>>"$work/server.log" &
server_pid=$!
wait_until 30 "$client_bin" ping || fail "the server did not start again"
for mode in silent failing; do
  "$stalled_bin" "$mode" >"$work/$mode.out" 2>&1 &
  watchers+=($!)
  wait_until 30 grep -q ready "$work/$mode.out" || fail "the $mode client did not hand over its session"
done
for change in "set paper=A4" "verification set on" "behavior set FIXED"; do
  timeout 20 "$client_bin" $change >/dev/null 2>&1 || fail "$change did not go through beside stalled clients"
done
terminate_within_ms 1500 "beside a silent and a failing client"

# The log into a pipe that is held open and never read: once the pipe is full the log's writer
# waits for good, and neither calls nor the stop may wait for it.
mkfifo "$work/log.pipe"
exec 3<>"$work/log.pipe"
"$server_bin" --data-dir "$work/data" 2>"$work/log.pipe" &
server_pid=$!
wait_until 30 "$client_bin" ping || fail "the server with a stalled log did not start"
long=$(head -c 3000 /dev/zero | tr '\0' x)
for i in $(seq 1 40); do
  timeout 20 "$client_bin" set "stalled.$i=$long" >/dev/null 2>&1 || fail "call $i waited for a stalled log"
done
timeout 20 "$client_bin" ping >/dev/null 2>&1 && pass || fail "the server does not answer beside a stalled log"
terminate_within 20 "with a stalled log"
exec 3<&-

finish
