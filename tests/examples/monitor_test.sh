#!/usr/bin/env bash
# accounti-server watched through its call monitor while a scripted session runs: `monitor
# --json` shows the session's calls in order with their decoded arguments and results (the
# server's callback to a watcher as a call the other way, handshakes, releases and
# connections too), its filters leave out what does not match, `stats --json` counts the same
# calls, and a monitor that reads nothing slows nobody and does not keep the server from
# stopping. With IPC2_CALL_MONITOR=off there is no monitor.
# Usage: monitor_test.sh BUILD_DIR
source "$(dirname "$0")/harness.sh" "$1" monitor

"$server_bin" --data-dir "$work/data" --quiet --account acc-1=Alice 2>"$work/server.err" &
server_pid=$!
wait_until 10 "$client_bin" ping || fail "the server did not start"

monitors_attached() {
  local stats
  stats=$("$client_bin" --json stats) && [[ $stats == *"\"monitors\":$1,"* ]]
}

# A monitor that asks and then never reads, for the whole session.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(sys.argv[1])
s.sendall(b"monitor json\n")
time.sleep(600)
' "$IPC2_RUNTIME_DIR/.ACCOUNTI.monitor" &
watchers+=($!)
wait_until 10 monitors_attached 1 || fail "the stalled monitor was not attached"

"$client_bin" --json monitor --timeout 60 >"$work/events" 2>"$work/monitor.err" &
monitor_pid=$!
watchers+=($monitor_pid)
wait_until 10 monitors_attached 2 || fail "the monitor was not attached"

# The scripted session: each command its own client process.
session_ok=1
"$client_bin" account-id set acc-1 || session_ok=0
[ "$("$client_bin" account-id)" = acc-1 ] || session_ok=0
"$client_bin" set colour=blue || session_ok=0
"$client_bin" get colour >/dev/null || session_ok=0
"$client_bin" watch --count 1 --timeout 20 >"$work/watch" 2>/dev/null &
watch_pid=$!
wait_until 10 grep -q '"method":"addClientSession"' "$work/events" || session_ok=0
"$client_bin" behavior set FIXED || session_ok=0
wait "$watch_pid" || session_ok=0
[ "$session_ok" = 1 ] && pass || fail "the session's commands failed beside a stalled monitor"

# Only what matches every filter: one call of setVerificationLevel, then the monitor stops.
"$client_bin" --json monitor --method ServerSession.setVerificationLevel --count 1 --timeout 30 \
  >"$work/filtered" 2>/dev/null &
filtered_pid=$!
wait_until 10 monitors_attached 3 || fail "the filtered monitor was not attached"
"$client_bin" ping
"$client_bin" verification set on
wait "$filtered_pid" && pass || fail "the filtered monitor did not stop after its one event"
python3 -c '
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
event = json.loads(lines[0])
assert (event["interface"], event["method"], event["arguments"]) == ("ServerSession", "setVerificationLevel", ["1"]), event
' "$work/filtered" && pass || fail "the filtered monitor printed $(cat "$work/filtered")"

wait_until 10 grep -q '"method":"setVerificationLevel"' "$work/events" || fail "the monitor missed the last call"
kill -INT "$monitor_pid"
wait "$monitor_pid" && pass || fail "the monitor did not end cleanly on SIGINT"

# The events of the session, in order, each command on a connection of its own.
python3 -c '
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
for e in events:
    for key in ("time", "kind", "uid", "pid", "connection", "lane", "outcome"):
        assert key in e, ("no " + key, e)
    assert e["kind"] != "lost", e
calls = [e for e in events if e["kind"] == "call"]
def index(interface, method, arguments, direction="in", result=None, after=-1):
    for i, e in enumerate(calls):
        if i > after and (e["interface"], e["method"], e["arguments"], e["direction"]) == (interface, method, arguments, direction):
            if result is None or e["result"] == result:
                sent = e["bytesIn"] if direction == "in" else e["bytesOut"]
                assert e["outcome"] == "ok" and e["durationUs"] >= 0 and sent >= 9, e
                return i
    sys.exit("not found in order: %s.%s(%s) %s" % (interface, method, arguments, direction))
i = index("AccountService", "registerClient", ["accounti-client"], result="ServerSession#1")
i = index("ServerSession", "setAccountId", ["acc-1"], after=i)
i = index("ServerSession", "getAccountId", [], result="acc-1", after=i)
i = index("Settings", "setSetting", ["[SettingItem; key=colour; value=blue]"], after=i)
i = index("Settings", "getSetting", ["[colour]"], result="[SettingItem; key=colour; value=blue]", after=i)
i = index("AccountService", "addClientSession", ["ClientSession#1"], after=i)
index("ServerSession", "setAccountingBehavior", ["ACCOUNTINGBEHAVIOR_FIXED"], after=i)
index("ClientSession", "notifyAccountingBehavior", ["ACCOUNTINGBEHAVIOR_FIXED"], direction="out", after=i)
set_id = calls[index("ServerSession", "setAccountId", ["acc-1"])]
mine = [e for e in events if e["connection"] == set_id["connection"]]
kinds = [e["kind"] for e in mine]
# A call is told before its reply leaves, so before anything the client does after it; the
# releases that the client posts as it ends are served before its connection ends.
assert kinds[:2] == ["connect", "handshake"] and "disconnect" in kinds, kinds
assert max(i for i, kind in enumerate(kinds) if kind in ("call", "release")) < kinds.index("disconnect"), kinds
assert any(e["kind"] == "release" and e["arguments"] == ["1"] for e in events), "no release"
assert all(e["pid"] == set_id["pid"] and e["uid"] == set_id["uid"] for e in mine), mine
handshake = mine[1]
assert handshake["result"] == "AccountService#0, version 1.0.0", handshake
' "$work/events" && pass || fail "the session's events: $(head -c 4000 "$work/events")"

# The figures count the same calls; the monitor that ended is gone from them.
wait_until 10 monitors_attached 1 || fail "the ended monitor stayed attached"
"$client_bin" --json stats >"$work/stats" && pass || fail "stats failed"
python3 -c '
import json, sys
stats = json.load(open(sys.argv[1]))
methods = {(m["interface"], m["method"]): m for m in stats["methods"]}
assert methods[("ServerSession", "setAccountId")]["calls"] == 1, methods
assert methods[("ServerSession", "setVerificationLevel")]["calls"] == 1, methods
assert methods[("ClientSession", "notifyAccountingBehavior")]["calls"] == 1, methods
assert methods[("AccountService", "handshake")]["calls"] >= 9, methods
for m in methods.values():
    # Releases too: each one a client sends as it exits is served before its connection ends.
    assert m["failures"] == 0 and m["p50Us"] <= m["p99Us"] <= m["maxUs"], m
assert stats["connections"]["all"] >= 9 and stats["connections"]["now"] >= 0, stats
assert set(stats["refusals"]) == {"requestsInFlight", "queueBytes", "connectionsPerUser", "lanesPerUser", "greetings",
                                  "releasesNotHeld"}, stats
assert stats["refusals"]["releasesNotHeld"] == 0, stats
assert stats["monitors"] == 1, stats
' "$work/stats" && pass || fail "the figures: $(cat "$work/stats")"
"$client_bin" stats >"$work/stats.txt"
grep -q '^ServerSession.setAccountId  *1 ' "$work/stats.txt" && pass || fail "the figures as text: $(cat "$work/stats.txt")"

# The stalled monitor is still attached, and does not keep the server from stopping.
kill -TERM "$server_pid"
wait_until 10 bash -c "! kill -0 $server_pid" || fail "the server did not stop beside a stalled monitor"
wait "$server_pid" && pass || fail "the server's exit status beside a stalled monitor"
server_pid=
[ ! -e "$IPC2_RUNTIME_DIR/.ACCOUNTI.monitor" ] && pass || fail "the monitor's socket outlived the server"
"$client_bin" monitor --timeout 1 2>"$work/gone.err"
[ $? -eq 3 ] && pass || fail "a monitor without a server: $(cat "$work/gone.err")"

# A server told to keep no figures offers no monitor, and serves all the same.
IPC2_CALL_MONITOR=off "$server_bin" --data-dir "$work/data" --quiet 2>"$work/server-off.err" &
server_pid=$!
wait_until 10 "$client_bin" ping || fail "the server without a monitor did not start"
[ ! -e "$IPC2_RUNTIME_DIR/.ACCOUNTI.monitor" ] && pass || fail "IPC2_CALL_MONITOR=off still opened a monitor"
"$client_bin" stats 2>"$work/off.err"
[ $? -eq 3 ] && pass || fail "stats of a server without a monitor: $(cat "$work/off.err")"
finish
