#!/usr/bin/env bash
# The service's units as installed under PREFIX: the service starts the server installed there,
# not the one of the build's own prefix.
# Usage: tests/packaging/installed_units_test.sh PREFIX [BINDIR, default PREFIX/bin]
set -uo pipefail
prefix=$1
bindir=${2:-$prefix/bin}
unit=$prefix/lib/systemd/system/accounti-server.service
[ -f "$unit" ] && [ -f "$prefix/lib/systemd/system/accounti-server.socket" ] ||
  { echo "FAIL no units under $prefix/lib/systemd/system"; exit 1; }
exec_start=$(grep '^ExecStart=' "$unit")
case "$exec_start" in
  "ExecStart=$bindir/accounti-server "*) ;;
  *) echo "FAIL $unit starts another program than $bindir/accounti-server: $exec_start"; exit 1 ;;
esac
[ -x "$bindir/accounti-server" ] || { echo "FAIL $unit names $bindir/accounti-server, which is not there"; exit 1; }
