#!/usr/bin/env bash
# The credential store against a real Secret Service: gnome-keyring-daemon, unlocked, in a private D-Bus session
# and a throw-away home; then against a session bus with no Secret Service at all.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$here/build/test"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRVEX_SANITIZE=ON -DLIRVEX_BENCH=OFF >/dev/null
cmake --build "$build" -j 3 --target test_platform >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"

# The keyring and GLib keep caches for the life of the process; leaks are not what this suite looks at.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cat >"$work/keyring.sh" <<INNER
set -euo pipefail
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
printf 'test-keyring' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
LIRVEX_SECRET_SERVICE_TEST=1 "$build/tests/test_platform" --gtest_filter='SecretCredentialStore.*'
# The item lands where other Secret Service clients find it.
printf 'probe' | secret-tool store --label=probe service app.lirvex.probe account session
[ "\$(secret-tool lookup service app.lirvex.probe account session)" = "probe" ]
INNER
dbus-run-session -- bash "$work/keyring.sh"

# No Secret Service: a bus whose only services are its own (activation finds nothing in an empty folder).
cat >"$work/bus.conf" <<INNER
<busconfig><type>session</type><listen>unix:tmpdir=$work</listen><servicedir>$work/none</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
INNER
mkdir -p "$work/none"
HOME="$work/home" LIRVEX_NO_SECRET_SERVICE_TEST=1 dbus-run-session --config-file="$work/bus.conf" -- \
  "$build/tests/test_platform" --gtest_filter='SecretCredentialStore.NoServiceMeansErrors'
echo "secret store passed"
