#!/usr/bin/env bash
# accounti-client's output against accounti-server as a separate process: hostile bytes in what
# the store holds (a line feed, escape sequences, DEL, C1 controls, bytes that are not UTF-8)
# come out escaped, one record per line, from every command that prints them and from watch;
# --json is one valid JSON document for every command with a result, and one per line from
# watch; a 1 MiB value set from a file and from standard input reads back whole; the short
# behaviour names; a usage error is one line.
# Usage: client_output_test.sh BUILD_DIR
source "$(dirname "$0")/harness.sh" "$1" client-output

# Lines of FILE holding a byte outside printable ASCII: a control byte, DEL, anything past 0x7f.
unprintable() { LC_ALL=C grep -n '[^ -~]' "$1"; }
client() {  # client ARGS...: stdout to $work/out, stderr to $work/err, the exit status in $status
  "$client_bin" --name tester "$@" >"$work/out" 2>"$work/err"
  status=$?
}
# expect NAME STATUS STDOUT ARGS...: the exact output, and no unprintable byte in either stream.
expect() {
  local name=$1 want_status=$2 want_out=$3
  shift 3
  [ -z "$want_out" ] || want_out+=$'\n'
  client "$@"
  if [ "$status" -ne "$want_status" ] || [ "$(cat "$work/out"; echo .)" != "$want_out." ]; then
    fail "$name: exit $status (want $want_status), out: $(cat "$work/out"), err: $(cat "$work/err")"
  elif unprintable "$work/out" >/dev/null || unprintable "$work/err" >/dev/null; then
    fail "$name: unprintable bytes: $(unprintable "$work/out") $(unprintable "$work/err")"
  else
    pass
  fi
}
# expect_json NAME STATUS PYTHON_TEST ARGS...: stdout with --json is one JSON document d, of
# ASCII alone, for which PYTHON_TEST holds; stderr is empty when the status is 0.
expect_json() {
  local name=$1 want_status=$2 test=$3
  shift 3
  client --json "$@"
  if [ "$status" -ne "$want_status" ]; then
    fail "$name: exit $status (want $want_status), err: $(cat "$work/err")"
  elif unprintable "$work/out" >/dev/null; then
    fail "$name: unprintable bytes in JSON: $(unprintable "$work/out")"
  elif [ "$(wc -l <"$work/out")" -ne 1 ]; then
    fail "$name: not one line: $(cat "$work/out")"
  elif [ "$status" -eq 0 ] && [ -s "$work/err" ]; then
    fail "$name: said on stderr: $(cat "$work/err")"
  elif ! python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if eval(sys.argv[2]) else "got " + json.dumps(d))' "$work/out" "$test"; then
    fail "$name: $test"
  else
    pass
  fi
}

# Hostile texts, one of each kind; fake pretends to be a line of a watcher.
newline=$'one\ntwo'
escape=$'\e[31mred\e[0m\e]0;title\a'
del=$'x\x7fy'
c1_utf8=$'\xc2\x9b2J\xc2\x85'  # CSI and NEL as UTF-8
c1_byte=$'\x9b2J'             # CSI as one byte, which is not UTF-8
not_utf8=$'\xff\xfe\xc3'
fake=$'v\nnotifyFlag 1'
unicode='Grüße'

(exec "$server_bin" --data-dir "$work/data" --account "A-1=$escape$newline" 2>>"$work/server.log") &
server_pid=$!
wait_until 20 "$client_bin" ping || { echo "FAIL server did not start"; cat "$work/server.log"; exit 1; }

# Two watchers, one in text and one in JSON, hear every change made below (the timeout only
# bounds the test when a notification is lost).
"$client_bin" --name watch-text watch --count 4 --timeout 60 >"$work/watch.out" 2>"$work/watch.err" &
watchers+=($!)
"$client_bin" --name watch-json --json watch --count 4 --timeout 60 >"$work/watch.json" 2>"$work/watch-json.err" &
watchers+=($!)
for f in watch.err watch-json.err; do wait_until 20 grep -q watching "$work/$f" || fail "watcher $f did not subscribe"; done

expect "set the hostile values" 0 "" set "nl=$newline" "esc=$escape" "del=$del" "c1u=$c1_utf8" "c1b=$c1_byte" \
  "bad=$not_utf8" "fake=$fake" "uni=$unicode" 'slash=a\nb'
expect "record a hostile document" 0 "" record --account A-1 --user u --host h --application a --pid 1 \
  --document "$escape$fake"
expect "behaviour set by its short name" 0 "" behavior set fixed
expect "verification set" 0 "" verification set on

# Text: each value escaped as \n, \xNN, a backslash doubled, on one line.
while IFS='|' read -r name status out args; do
  # shellcheck disable=SC2086 # args are words on purpose
  expect "$name" "$status" "$out" $args
done <<'TABLE'
get a line feed|0|[SettingItem; key=nl; value=one\ntwo]|get nl
get escape sequences|0|[SettingItem; key=esc; value=\x1b[31mred\x1b[0m\x1b]0;title\x07]|get esc
get DEL|0|[SettingItem; key=del; value=x\x7fy]|get del
get C1 controls in UTF-8|0|[SettingItem; key=c1u; value=\xc2\x9b2J\xc2\x85]|get c1u
get a C1 control byte|0|[SettingItem; key=c1b; value=\x9b2J]|get c1b
get invalid UTF-8|0|[SettingItem; key=bad; value=\xff\xfe\xc3]|get bad
get a faked line|0|[SettingItem; key=fake; value=v\nnotifyFlag 1]|get fake
get UTF-8 text|0|[SettingItem; key=uni; value=Gr\xc3\xbc\xc3\x9fe]|get uni
get a typed backslash|0|[SettingItem; key=slash; value=a\\nb]|get slash
get several, in the order asked|0|[SettingItem; key=del; value=x\x7fy, SettingItem; key=nl; value=one\ntwo]|get del missing nl
account name|0|\x1b[31mred\x1b[0m\x1b]0;title\x07one\ntwo|account-name A-1
behaviour|0|ACCOUNTINGBEHAVIOR_FIXED|behavior
TABLE

# JSON: the texts as they were; each byte that is not UTF-8 becomes U+FFFD.
expect "account id set" 0 "" account-id set A-1
while IFS='|' read -r name status test args; do
  # shellcheck disable=SC2086
  expect_json "$name" "$status" "$test" $args
done <<'TABLE'
json get the hostile values|0|[i["value"] for i in d["settings"]] == ["one\ntwo", "\x1b[31mred\x1b[0m\x1b]0;title\x07", "x\x7fy", "\x9b2J\x85", "\ufffd2J", "\ufffd\ufffd\ufffd", "v\nnotifyFlag 1", "Grüße", "a\\nb"]|get nl esc del c1u c1b bad fake uni slash
json get keys|0|[i["key"] for i in d["settings"]] == ["uni", "nl"]|get uni missing nl
json get nothing|0|d == {"settings": []}|get missing
json account name|0|d == {"accountId": "A-1", "name": "\x1b[31mred\x1b[0m\x1b]0;title\x07one\ntwo"}|account-name A-1
json unknown account name|0|d == {"accountId": "B-2", "name": ""}|account-name B-2
json account id|0|d == {"accountId": "A-1"}|account-id
json check a known account|0|d == {"accountId": "A-1", "known": True}|check-account A-1
json check an unknown account|1|d == {"accountId": "B-2", "known": False}|check-account B-2
json behaviour|0|d == {"accountingBehavior": "ACCOUNTINGBEHAVIOR_FIXED"}|behavior
json verification|0|d == {"verificationLevel": True}|verification
json log directory|0|d["accountingLogDirectory"].endswith("/data/logs")|log-dir
json possible values|0|d == {"key": "verificationLevel", "subKeys": ["level"], "values": [["0", "1"]]}|possible-values verificationLevel
json account-id save|0|d == {"result": "RESULT_NO_ERROR"}|account-id save id.txt
json account-id load refused|1|d == {"result": "RESULT_READ_ERROR"}|account-id load ../outside
json delete logs|0|d == {"result": "DELETERESULT_NO_ERROR"}|delete-logs
TABLE
expect_json "json option after the command" 0 'd == {"accountingBehavior": "ACCOUNTINGBEHAVIOR_FIXED"}' behavior --json

for pid in "${watchers[@]}"; do wait "$pid" || fail "watcher $pid exit $?"; done
watchers=()
want_watch='notifyText [SettingItem; key=nl; value=one\ntwo, SettingItem; key=esc; value=\x1b[31mred\x1b[0m\x1b]0;title\x07, SettingItem; key=del; value=x\x7fy, SettingItem; key=c1u; value=\xc2\x9b2J\xc2\x85, SettingItem; key=c1b; value=\x9b2J, SettingItem; key=bad; value=\xff\xfe\xc3, SettingItem; key=fake; value=v\nnotifyFlag 1, SettingItem; key=uni; value=Gr\xc3\xbc\xc3\x9fe, SettingItem; key=slash; value=a\\nb]
notifyAccountingData user="u" host="h" application="a" pid=1 account="A-1" document="\x1b[31mred\x1b[0m\x1b]0;title\x07v\nnotifyFlag 1" pages=0 copies=1 bytes=0
notifyAccountingBehavior ACCOUNTINGBEHAVIOR_FIXED
notifyFlag 1'
[ "$(cat "$work/watch.out")" = "$want_watch" ] && ! unprintable "$work/watch.out" >/dev/null && pass ||
  fail "watch text: $(cat "$work/watch.out")"
if python3 -c '
import json, sys
lines = open(sys.argv[1], "rb").read().decode("ascii").splitlines()
got = [json.loads(line) for line in lines]
text = got[0].pop("text")
assert text.startswith("[SettingItem; key=nl; value=one\ntwo, SettingItem; key=esc; value=\x1b[31m"), text
assert "key=bad; value=\ufffd\ufffd\ufffd," in text, text
want = [
  {"notification": "notifyText"},
  {"notification": "notifyAccountingData",
   "submitter": {"userName": "u", "hostName": "h", "application": "a", "processId": 1},
   "accounting": {"accountId": "A-1", "documentName": "\x1b[31mred\x1b[0m\x1b]0;title\x07v\nnotifyFlag 1",
                  "pages": 0, "copies": 1, "bytes": 0}},
  {"notification": "notifyAccountingBehavior", "accountingBehavior": "ACCOUNTINGBEHAVIOR_FIXED"},
  {"notification": "notifyFlag", "flag": True},
]
assert got == want, got' "$work/watch.json"; then pass; else fail "watch json: $(cat "$work/watch.json")"; fi

# A 1 MiB value from a file and from standard input, read back whole, byte for byte.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(1, 256)) * 4112 + b"\n\xff" * 8)' >"$work/big"
[ "$(stat -c %s "$work/big")" -eq 1048576 ] || fail "the big value is not 1 MiB"
head -c 1048576 /dev/zero | tr '\0' 'q' >"$work/big.txt"
expect "set a 1 MiB value from a file" 0 "" set "file=@$work/big"
expect "set a 1 MiB value from standard input" 0 "" set stdin=- <"$work/big.txt"
big_back() {  # big_back KEY FILE: the human form, unescaped, is FILE's bytes
  client get "$1"
  python3 -c '
import sys
line = open(sys.argv[1], "rb").read()
prefix = b"[SettingItem; key=" + sys.argv[3].encode() + b"; value="
assert line.startswith(prefix) and line.endswith(b"]\n") and line.count(b"\n") == 1, line[:80]
value = line[len(prefix):-2].decode("ascii").encode("latin-1").decode("unicode_escape").encode("latin-1")
sys.exit(0 if value == open(sys.argv[2], "rb").read() else "differs")' "$work/out" "$2" "$1"
}
big_back file "$work/big" && pass || fail "the 1 MiB value from a file did not come back whole"
big_back stdin "$work/big.txt" && pass || fail "the 1 MiB value from standard input did not come back whole"
expect_json "json of the 1 MiB value" 0 'd["settings"][0]["value"] == "q" * 1048576' get stdin

# Values that start with @ or are -, written literally; a file that cannot be read stores nothing.
expect "@@ stores one @, @- stores -" 0 "" set "at=@@home" "dash=@-"
expect "read back" 0 "[SettingItem; key=at; value=@home, SettingItem; key=dash; value=-]" get at dash
client set "at=x" "missing=@$work/no-such-file"
[ "$status" -eq 2 ] && grep -q "cannot open .*no-such-file" "$work/err" && [ "$(wc -l <"$work/err")" -eq 1 ] && pass ||
  fail "unreadable file: exit $status, err: $(cat "$work/err")"
expect "nothing of that command was stored" 0 "[SettingItem; key=at; value=@home]" get at missing

# Behaviour names: the full one or the part after the prefix, in any case.
for row in "FIXED FIXED" "disabled DISABLED" "Interactive INTERACTIVE" "accountingbehavior_unknown UNKNOWN" \
  "ACCOUNTINGBEHAVIOR_FIXED FIXED" "AccountingBehavior_Disabled DISABLED"; do
  set -- $row
  expect "behaviour named $1" 0 "" behavior set "$1"
  expect "behaviour named $1 is set" 0 "ACCOUNTINGBEHAVIOR_$2" behavior
done
for name in FIXE ACCOUNTINGBEHAVIOR_ "" "FIXED " ACCOUNTINGBEHAVIORFIXED; do
  client behavior set "$name"
  [ "$status" -eq 5 ] && grep -q "valid names: ACCOUNTINGBEHAVIOR_UNKNOWN" "$work/err" && pass ||
    fail "behaviour named \"$name\": exit $status, err: $(cat "$work/err")"
done

# A usage error is one line on stderr, naming the problem and the help to read; nothing on stdout.
usage_error() {  # usage_error NAME EXPECTED_STDERR ARGS...
  local name=$1 want=$2
  shift 2
  client "$@"
  [ "$status" -eq 2 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "$want" ] && pass ||
    fail "usage $name: exit $status, out: $(cat "$work/out"), err: $(cat "$work/err")"
}
while IFS='|' read -r name problem command args; do
  # shellcheck disable=SC2086
  usage_error "$name" "accounti-client: $problem; see '$command --help'" $args
done <<'TABLE'
no command|no command given|accounti-client|
unknown command|unknown command "bogus"|accounti-client|bogus
unknown option|The following argument was not expected: --loud|accounti-client ping|ping --loud
missing argument|ID is required|accounti-client account-id set|account-id set
not a pair|PAIR: expected KEY=VALUE, got "novalue"|accounti-client set|set novalue
json and an unknown command|unknown command "bogus"|accounti-client|--json bogus
TABLE
usage_error "a hostile unknown command" \
  "accounti-client: unknown command \"\\x1b[2J\\nbogus\"; see 'accounti-client --help'" $'\e[2J\nbogus'
usage_error "a hostile pair" \
  "accounti-client: PAIR: expected KEY=VALUE, got \"\\x9b2J\\x07\"; see 'accounti-client set --help'" set $'\x9b2J\a'
client --version
[ "$status" -eq 0 ] && grep -qxE "accounti-client [0-9]+\.[0-9]+\.[0-9]+" "$work/out" && pass ||
  fail "--version: exit $status, out: $(cat "$work/out")"

kill -TERM "$server_pid"
wait "$server_pid" || fail "server exit $? after SIGTERM"
server_pid=

finish
