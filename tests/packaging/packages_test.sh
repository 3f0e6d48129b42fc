#!/usr/bin/env bash
# The Debian packages as an administrator uses them: builds them (cpack -G DEB), installs them
# into this machine with dpkg, builds an outside program against the installed development
# package with CMake and with pkg-config, runs the README's client against the packaged server,
# and removes the packages again. Needs root and dpkg; it will not touch packages of these
# names that were installed before it. One that was removed but not purged (dpkg state "rc",
# its configuration kept) does not stop it, and is left removed, not purged, at the end.
# Usage: tests/packaging/packages_test.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null 2>&1; then
  echo "skipped: installing packages needs root and dpkg"
  exit 0
fi
packages=(libaccounti1 libaccounti-dev accounti-server accounti-client)
# The packages to purge at the end, and those found removed but not purged, only to remove.
purged=()
kept=()
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)
  case "$state" in
    "" | not-installed) purged+=("$package") ;;
    config-files) kept+=("$package") ;;
    *)
      echo "FAIL $package is installed already (dpkg state $state); this test installs and removes its own"
      exit 1
      ;;
  esac
done
remove_packages() {
  { [ ${#purged[@]} -eq 0 ] || dpkg --purge "${purged[@]}"; } && { [ ${#kept[@]} -eq 0 ] || dpkg --remove "${kept[@]}"; }
}
failures=0
passes=0
pass() { passes=$((passes + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
build=build/package
work=$(mktemp -d /tmp/accounti-packages.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  remove_packages >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The build for /usr is a build of its own, the longest part: it says how far it got at each
# quarter, and shows its last lines when it fails.
echo "== packages: configure a build for /usr in $build"
rm -rf "$build" && mkdir -p "$build"
built() {
  awk -F '[][/]' '/^\[[0-9]+\/[0-9]+\]/ && $3 > 0 {
    quarter = int(4 * $2 / $3)
    if (quarter > shown) { printf "   %d of %d steps built (%d s)\n", $2, $3, systime() - start; shown = quarter; fflush() }
  }' start="$(date +%s)" shown=0
}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DACCOUNTI_BUILD_TESTS=OFF -DACCOUNTI_BUILD_BENCHMARKS=OFF >"$work/build.log" 2>&1 &&
  echo "== packages: build" &&
  cmake --build "$build" -j "$(nproc)" 2>&1 | tee -a "$work/build.log" | built &&
  echo "== packages: make the packages (cpack)" &&
  (cd "$build" && cpack -G DEB >>"$work/build.log" 2>&1) ||
  { echo "FAIL the packages could not be built:"; tail -n 20 "$work/build.log"; exit 1; }
debs=()
for package in "${packages[@]}"; do debs+=("$build/${package}_$(grep -m1 CMAKE_PROJECT_VERSION:STATIC "$build/CMakeCache.txt" | cut -d= -f2)_$(dpkg --print-architecture).deb"); done
for deb in "${debs[@]}"; do [ -f "$deb" ] && pass || fail "no package $deb"; done

echo "== packages: install"
dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 && pass || fail "dpkg -i: $(cat "$work/dpkg.log")"
for file in /usr/bin/accounti-server /usr/bin/accounti-client /usr/lib/systemd/system/accounti-server.service \
  /usr/lib/systemd/system/accounti-server.socket /usr/share/man/man1/accounti-server.1 \
  /usr/share/man/man1/accounti-client.1; do
  [ -e "$file" ] || [ -e "$file.gz" ] && pass || fail "not installed: $file"
done
tests/packaging/installed_units_test.sh /usr && pass || fail "the packaged units"
getent passwd accounti >/dev/null && id -nG accounti | grep -qw accounti-users && pass ||
  fail "the service's user accounti (in accounti-users) was not made"

echo "== packages: an outside program against the installed development package"
PKG_CONFIG_PATH= pkg-config --exists accounti && pass || fail "pkg-config finds no accounti"
scripts/readme-code "$work/readme" && pass || fail "the README's code"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror "$work/readme/my_client.cpp" $(pkg-config --cflags --libs accounti) \
  -o "$work/my_client" && pass || fail "the README's client does not build against the package with pkg-config"
cmake -S tests/consumer -B "$work/consumer" -G Ninja >/dev/null && cmake --build "$work/consumer" >/dev/null &&
  ctest --test-dir "$work/consumer" >/dev/null && pass || fail "the CMake consumer does not build or pass against the package"

echo "== packages: the packaged server and client"
export IPC2_RUNTIME_DIR=$work/run
/usr/bin/accounti-server --data-dir "$work/data" --quiet 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do /usr/bin/accounti-client ping >/dev/null 2>&1 && break; sleep 0.1; done
/usr/bin/accounti-client ping >/dev/null 2>&1 && pass || fail "the packaged client does not reach the packaged server"
"$work/my_client" >"$work/my_client.out" 2>&1 && grep -q ACCOUNTINGBEHAVIOR_FIXED "$work/my_client.out" && pass ||
  fail "the README's client against the packaged server: $(cat "$work/my_client.out")"
kill -TERM "$server_pid"
wait "$server_pid" && pass || fail "the packaged server did not stop cleanly"
server_pid=

echo "== packages: remove"
remove_packages >"$work/dpkg.log" 2>&1 && pass || fail "removing the packages: $(cat "$work/dpkg.log")"
[ ! -e /usr/bin/accounti-server ] && [ ! -e /usr/include/accounti ] && pass || fail "files were left behind"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
