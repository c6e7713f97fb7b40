#!/usr/bin/env bash
# Runs the real PackageKit daemon (Debian 12's packagekitd with its apt backend and polkit) in a pristine
# Debian 12 root and drives the application's own installer code against it: "Text in images" and an update
# package, each as a normal user. Checks one authorization per install, a progress bar that only rises, and
# writes what the daemon reported (every transaction signal, timed) for the fake daemon of the tests to replay.
# Not part of the test command: it needs root, Debian's archive and 10-20 minutes.
# Usage: sudo tools/packagekit_clean_root.sh [ROOT_DIR] [RECORD_OUT_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="${1:-/var/tmp/lirvex-packagekit-root}"
out="${2:-$here/build/packagekit-recordings}"
[ "$(id -u)" = 0 ] || { echo "needs root (debootstrap, chroot)"; exit 1; }
command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null; }
mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)"

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
mounted=()
unmount_all() { for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}"; done; }
trap unmount_all EXIT
mount_in_root() {  # type-or-bind source target
  mountpoint -q "$root/$3" && return 0
  if [ "$1" = bind ]; then mount --bind "$2" "$root/$3"; else mount -t "$1" "$2" "$root/$3"; fi
  mounted+=("$root/$3")
}

if [ ! -f "$root/.base-ready" ]; then
  echo "[packagekit-root] building a Debian 12 base in $root (a few minutes)"
  rm -rf "$root"
  debootstrap --variant=minbase --include=ca-certificates bookworm "$root" ${mirror:+"$mirror"} \
    >"$root.debootstrap.log" 2>&1 || { tail -n 20 "$root.debootstrap.log"; exit 1; }
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
  touch "$root/.base-ready"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount_in_root proc proc proc
mount_in_root bind /dev dev
mount_in_root bind /dev/pts dev/pts  # dpkg runs on a terminal of its own
if [ ! -x "$root/usr/libexec/packagekitd" ] || [ ! -d "$root/usr/share/mime/application" ]; then
  echo "[packagekit-root] installing packagekitd, polkit and D-Bus in the root"
  in_root apt-get update -qq
  # Services must not start inside the root while they are installed.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
  DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
    packagekit polkitd dbus shared-mime-info >"$root.install.log" 2>&1 ||
    { tail -n 20 "$root.install.log"; exit 1; }
fi
rm -f "$root/etc/apt/sources.list"  # the deb822 sources copied above say the same

# The driver is the application's own client, built here and run outside the root against the root's bus: the
# daemon only reads paths inside the root, and the user is the root's user through the bus.
build="$here/build/packagekit-drive"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIRVEX_TESTS=ON -DLIRVEX_BENCH=OFF >/dev/null
cmake --build "$build" --target lirvex_packagekit_drive >"$build.log" 2>&1 || { tail -n 30 "$build.log"; exit 1; }
drive="$build/tests/lirvex_packagekit_drive"
[ -x "$drive" ] || drive="$(find "$build" -name lirvex_packagekit_drive -type f -perm -u+x | head -n1)"

# A normal user; polkit answers for it as its agent would, and writes down every question it was asked.
in_root id tester >/dev/null 2>&1 || in_root useradd --create-home --uid 1990 tester
uid="$(in_root id -u tester)"
mkdir -p "$root/etc/polkit-1/rules.d"
cat >"$root/etc/polkit-1/rules.d/10-lirvex-test.rules" <<'RULES'
polkit.addRule(function (action, subject) {
  if (action.id.indexOf("org.freedesktop.packagekit.") === 0 && subject.user === "tester") {
    polkit.spawn(["/bin/sh", "-c", "echo \"$0\" >> /var/tmp/lirvex-asked", action.id]);
    return polkit.Result.YES;
  }
});
RULES
rm -f "$root/var/tmp/lirvex-asked"

pids=()
stop_services() { for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done; wait 2>/dev/null || true; }
# In the background, as the program itself (so that its id is the one stopped at the end).
start_in_root() {  # log program args...
  local log=$1
  shift
  (exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" >"$log" 2>&1) &
  pids+=($!)
}
trap 'stop_services; unmount_all' EXIT
mkdir -p "$root/run/dbus" && rm -f "$root/run/dbus/system_bus_socket" "$root/run/dbus/pid"
mkdir -p "$out" && chown "$uid" "$out"
start_in_root "$out/dbus.log" dbus-daemon --system --nofork --nopidfile
for _ in $(seq 100); do [ -S "$root/run/dbus/system_bus_socket" ] && break; sleep 0.1; done
start_in_root "$out/polkitd.log" /usr/lib/polkit-1/polkitd
start_in_root "$out/packagekitd.log" /usr/libexec/packagekitd --verbose
sleep 3
bus="unix:path=$root/run/dbus/system_bus_socket"

# Each install as the user; a question is one the desktop's agent would put to the user, unless the action is
# granted to an active session without one (refreshing the package lists is).
asked() { cat "$root/var/tmp/lirvex-asked" 2>/dev/null || true; }
prompts_since() {  # lines already counted
  local n=0 action
  while read -r action; do
    [ -n "$action" ] || continue
    in_root pkaction --action-id "$action" --verbose | grep -q 'implicit active: *yes' || n=$((n + 1))
  done < <(asked | tail -n +"$(($1 + 1))")
  echo "$n"
}
run_install() {  # name road items...
  local name=$1 before
  shift
  before="$(asked | wc -l)"
  setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i PATH=/usr/bin:/bin \
    "$drive" "$bus" "$out/$name.json" "$@" >"$out/$name.steps" 2>"$out/$name.err" || true
  local last prompts
  last="$(tail -n 1 "$out/$name.steps")"
  prompts="$(prompts_since "$before")"
  echo "[packagekit-root] $name: $last; authorization questions: $prompts"
  case "$last" in *'"ok":true'*'"rising":true'*) ;; *) echo "[packagekit-root] $name did not install with a rising bar"; return 1 ;; esac
  [ "$prompts" = 1 ] || { echo "[packagekit-root] $name asked $prompts times, not once"; return 1; }
}

# From the start each time: nothing of an earlier run installed or downloaded.
pkg="$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' "$here/config/lirvex.conf.json" | head -n1)"
DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -qq tesseract-ocr tesseract-ocr-eng "$pkg" sqlite3 >/dev/null 2>&1 || true
DEBIAN_FRONTEND=noninteractive in_root apt-get autoremove --purge -y -qq >/dev/null 2>&1 || true
in_root apt-get clean

status=0
run_install text-in-images packages tesseract-ocr tesseract-ocr-eng || status=1
in_root tesseract --version >/dev/null 2>&1 || { echo "[packagekit-root] tesseract does not run after the install"; status=1; }

# An update: a package of this application's configured name, with a dependency the archive provides.
mkdir -p "$root/tmp/update/root/DEBIAN"
printf 'Package: %s\nVersion: 0.2.0\nArchitecture: all\nDepends: sqlite3\nMaintainer: Tests <tests@example.com>\nDescription: an update for the real-daemon run\n' \
  "$pkg" >"$root/tmp/update/root/DEBIAN/control"
in_root dpkg-deb --build --root-owner-group /tmp/update/root "/tmp/update/${pkg}_0.2.0_all.deb" >/dev/null
run_install update files "/tmp/update/${pkg}_0.2.0_all.deb" || status=1
in_root dpkg-query --show --showformat='${Version}' "$pkg" | grep -qx '0.2.0' ||
  { echo "[packagekit-root] the update is not installed"; status=1; }
echo "[packagekit-root] recordings in $out"
exit $status
