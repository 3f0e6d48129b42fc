#!/usr/bin/env bash
# accounti-server under a service manager, as the notify protocol has it: it says READY=1 with a
# STATUS once it serves, pets the watchdog the manager set while it runs, says STOPPING=1 on
# SIGTERM; and its log lines carry the journal's priorities when stderr is the journal.
# Usage: service_manager_test.sh BUILD_DIR
source "$(dirname "$0")/harness.sh" "$1" service-manager

# The manager's end: a datagram socket whose messages go to a file, one line per field.
notify=$work/notify.sock
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
out = open(sys.argv[2], "a", buffering=1)
while True:
    data = s.recv(65536).decode("utf-8", "replace")
    for field in data.split("\n"):
        out.write(field + "\n")
' "$notify" "$work/notified" &
listener=$!
watchers+=("$listener")
wait_until 10 test -S "$notify" || fail "the test's notify socket did not come up"

# stderr is a file here, named as the journal's stream: the server takes it for the journal.
touch "$work/server.log"
journal=$(stat -c '%d:%i' "$work/server.log")
(
  export NOTIFY_SOCKET=$notify JOURNAL_STREAM=$journal WATCHDOG_USEC=200000
  export WATCHDOG_PID=$BASHPID
  exec "$server_bin" --data-dir "$work/data" 2>>"$work/server.log"
) &
server_pid=$!
wait_until 20 grep -q '^READY=1$' "$work/notified" && pass || fail "no READY=1: $(cat "$work/notified")"
grep -q '^STATUS=serving; data directory ' "$work/notified" && pass || fail "no serving status: $(cat "$work/notified")"
pets() { [ "$(grep -c '^WATCHDOG=1$' "$work/notified")" -ge 3 ]; }
wait_until 10 pets && pass || fail "the watchdog is not kept"
"$client_bin" ping >/dev/null 2>&1 && pass || fail "the server does not serve"
"$client_bin" account-id set "not an id" >/dev/null 2>&1
wait_until 10 grep -q '^<6>.*ServerSession\[.*\]\.ping() -> done$' "$work/server.log" && pass ||
  fail "a call's line lacks its priority: $(cat "$work/server.log")"
kill -TERM "$server_pid"
wait "$server_pid"
status=$?
server_pid=
[ "$status" -eq 0 ] && pass || fail "server exit $status after SIGTERM"
wait_until 10 grep -q '^STOPPING=1$' "$work/notified" && pass || fail "no STOPPING=1: $(cat "$work/notified")"
grep -q '^<5>.*accounti-server: stopped$' "$work/server.log" && pass || fail "an event's line lacks its priority"

# Socket activation: the manager makes the socket and starts the server at the first client;
# the server listens on that socket, which stays for the next start when it stops.
activate() {  # activate SOCKET_PATH: the server under systemd-socket-activate, in the background
  systemd-socket-activate -l "$1" -E IPC2_RUNTIME_DIR="$IPC2_RUNTIME_DIR" \
    "$server_bin" --data-dir "$work/data" --quiet 2>>"$work/activated.log" &
  server_pid=$!
  wait_until 10 test -S "$1" || fail "the manager made no socket at $1"
}
if command -v systemd-socket-activate >/dev/null 2>&1; then
  activate "$IPC2_RUNTIME_DIR/ACCOUNTI"
  "$client_bin" ping >/dev/null 2>"$work/activated.err" && pass || fail "no answer through the handed socket: $(cat "$work/activated.err" "$work/activated.log")"
  "$client_bin" account-id set A-7 >/dev/null 2>&1 && "$client_bin" account-id 2>/dev/null | grep -qx A-7 && pass ||
    fail "calls through the handed socket"
  [ "$(stat -c %a "$IPC2_RUNTIME_DIR/ACCOUNTI")" = 600 ] && pass || fail "the handed socket is open to others"
  kill -TERM "$server_pid"
  wait "$server_pid"
  server_pid=
  [ -S "$IPC2_RUNTIME_DIR/ACCOUNTI" ] && pass || fail "the manager's socket was removed by the server"
  rm -f "$IPC2_RUNTIME_DIR/ACCOUNTI"

  # A socket elsewhere than where clients look: the server says so and exits 1.
  activate "$work/elsewhere.sock"
  # A first connection makes the manager start the server.
  python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.close()' \
    "$work/elsewhere.sock"
  wait_until 10 grep -q "is bound to $work/elsewhere.sock, and clients look for it at $IPC2_RUNTIME_DIR/ACCOUNTI" \
    "$work/activated.log" && pass || fail "a socket at the wrong place was taken: $(cat "$work/activated.log")"
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid"
  server_pid=

  # As an administrator starts it for the machine's users: socket activation, readiness, a
  # client of another user in the allowed group served and its record carrying its verified
  # user, a client of a user outside the group refused, a clean stop. Numeric ids need no
  # entries in the system's user tables; changing to them needs root.
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
    shared=$work/shared
    mkdir -p "$shared/run" && chmod 711 "$work" "$shared"
    : >"$work/notified"
    systemd-socket-activate -l "$shared/run/ACCOUNTI" -E IPC2_RUNTIME_DIR="$shared/run" -E IPC2_ALLOWED_GROUP=61100 \
      -E NOTIFY_SOCKET="$notify" "$server_bin" --data-dir "$shared/data" 2>>"$work/shared.log" &
    server_pid=$!
    wait_until 10 test -S "$shared/run/ACCOUNTI" || fail "the manager made no shared socket"
    # Those users may not enter the build's folder (a checkout of mode 0700, or in root's home):
    # they run a copy of the client and of the project's libraries it loads from the build.
    reach=$shared/client
    mkdir -p "$reach" && cp "$client_bin" "$reach/" &&
      ldd "$client_bin" | awk -v build="$build/" 'index($3, build) == 1 { print $3 }' | xargs -r cp -t "$reach" &&
      chmod -R a+rX "$reach" || fail "no copy of the client for other users"
    as() {  # as UID GID GROUPS CLIENT_ARGS...: the client as that user
      local uid=$1 gid=$2 groups=$3
      shift 3
      IPC2_RUNTIME_DIR="$shared/run" LD_LIBRARY_PATH="$reach" \
        setpriv --reuid="$uid" --regid="$gid" --groups="$groups" "$reach/accounti-client" "$@"
    }
    as 61002 61002 61002 --version >/dev/null 2>&1 && pass || fail "another user cannot run the copy of the client"
    IPC2_RUNTIME_DIR="$shared/run" "$client_bin" ping >/dev/null 2>&1 && pass || fail "root's first client is not served"
    wait_until 10 grep -q '^READY=1$' "$work/notified" && pass || fail "no READY=1 under socket activation"
    as 61001 61001 61100 ping >/dev/null 2>&1 && pass || fail "a member of the allowed group is not served"
    as 61001 61001 61100 record --user alice --document shared >/dev/null 2>&1 && pass || fail "a member's record"
    grep -q 'verified_user=61001 user="alice"' "$shared/data/logs/accounting-"*.log && pass ||
      fail "the record does not carry its verified user"
    as 61002 61002 61002 ping >/dev/null 2>&1
    [ $? -ne 0 ] && pass || fail "a user outside the allowed group was served"
    kill -TERM "$server_pid"
    wait "$server_pid" && pass || fail "the shared server did not stop cleanly"
    server_pid=
    grep -q '^STOPPING=1$' "$work/notified" && pass || fail "no STOPPING=1 under socket activation"
  else
    echo "not root, or no setpriv: clients of other users are not tried"
  fi
else
  echo "systemd-socket-activate is not installed: socket activation is not tried"
fi
finish
