#!/bin/sh
# The greeter's server and client in two processes over the runtime's sockets, in a runtime
# folder of their own. Usage: greeter_test.sh SERVER CLIENT
server=$1
client=$2
IPC2_RUNTIME_DIR=$(mktemp -d /tmp/greeter-test.XXXXXX) || exit 1
export IPC2_RUNTIME_DIR
unset IPC2_TRANSPORT
out="$IPC2_RUNTIME_DIR/out"
# Without a server the client's connect fails with the fatal report of the greeter's own
# generated code, under the greeter's name, not accounti's.
"$client" ann >"$out.alone" 2>&1
status=$?
reported='GREETER error: No connection to the server registered as GREETER'
if [ $status -ne 3 ] || ! grep -q "^$reported" "$out.alone"; then
  echo "the client without a server: exit $status, not 3 with \"$reported\":"; cat "$out.alone"
  rm -rf "$IPC2_RUNTIME_DIR"
  exit 1
fi
"$server" >"$out.server" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$IPC2_RUNTIME_DIR"' EXIT
for _ in $(seq 1 100); do
  grep -qx "greeter-server: serving" "$out.server" && break
  sleep 0.1
done
"$client" ann bob >"$out.client" 2>&1
status=$?
expected='greet: [hello, ann] [hello, bob]
told: [hello, ann] [hello, bob]
tally: 2 names, 20 characters, last [hello, bob]'
if [ $status -ne 0 ] || [ "$(cat "$out.client")" != "$expected" ]; then
  echo "the client: exit $status:"; cat "$out.client"; echo "the server:"; cat "$out.server"
  exit 1
fi
echo "the greeter's client and server agree"
