#!/usr/bin/env bash
# End to end: the real executable under Xvfb in its own D-Bus session with an unlocked keyring. The page calls
# commands through the bridge, follows the desktop's dark preference, copies to and reads the clipboard after an
# await, a second launch with a "lirvex:" link reaches the first instance, the window is closed like a user would
# close it (exit status 0), a start with a watch folder configured indexes it, the page's commands answer within a
# second while a picture is read again by a helper that never answers and a large watch folder is walked since the
# start, and a user signs in through a stand-in browser against fakes of the service and the auth provider,
# picks a vault, adds a file, finds it, imports a package, restarts signed in and signs out, the screens are driven
# through their own controls (sign-in, watch folder, backup with cancel, feature install, client configuration),
# and the update dialog runs against a stand-in update service and a stand-in PackageKit, and a second account
# signs in while the first one's backup runs without receiving any of its files. Leaves screenshots of the window
# in build/desktop-screenshots/.
#
# Built without the sanitizers: the Mesa driver that GTK and WebKit load deadlocks inside the address
# sanitizer's regexec interceptor.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$here/build/e2e"
shots="$here/build/desktop-screenshots"
# The build trusts a key pair of the tests' own for signed updates, made once per build folder.
keys="$build/updater-test-key"
[ -s "$keys/public" ] || /usr/bin/python3 "$here/tests/e2e/desktop/fake_update_service.py" --make-key "$keys"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRVEX_TESTS=ON \
  -DLIRVEX_UPDATER_PUBKEY="$(cat "$keys/public")" >/dev/null
cmake --build "$build" -j "${LIRVEX_JOBS:-$(nproc)}" --target lirvex_desktop lirvex_desktop_probe >"$build/e2e-build.log" 2>&1 ||
  { tail -n 40 "$build/e2e-build.log"; exit 1; }
mkdir -p "$shots"

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/fb" "$work/home"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -fbdir "$work/fb" -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

# The desktop entry names the executable so that GLib finds it even in an awkward folder.
odd="$work/odd \"name\" \$HOME \\ 100%"
mkdir -p "$odd" && cp "$build/lirvex_desktop" "$build/liblirvex_desktop_gtk.so" "$odd/"
HOME="$work/entry-home" XDG_DATA_HOME= XDG_CONFIG_HOME= bash "$here/scripts/install_desktop_entry.sh" "$odd/lirvex_desktop" >/dev/null
handler="$(HOME="$work/entry-home" XDG_DATA_HOME= XDG_CONFIG_HOME= gio mime x-scheme-handler/lirvex)"
[[ "$handler" == *"app.lirvex.Lirvex.desktop"* ]] || { echo "the desktop entry does not handle lirvex: links"; exit 1; }

cat >"$work/session.sh" <<INNER
set -euo pipefail
export DISPLAY="$display" GDK_BACKEND=x11 GDK_GL=disable WEBKIT_DISABLE_COMPOSITING_MODE=1
export WEBKIT_DISABLE_DMABUF_RENDERER=1 HOME="$work/home" LIRVEX_API_URL=http://127.0.0.1:9 NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$work/run"
app="$build/lirvex_desktop"
mkdir -p "$work/run" && chmod 700 "$work/run"
# The session's Secret Service: a keyring created and unlocked for this run.
printf 'e2e-keyring' | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null

wait_for() {  # file pattern seconds
  for _ in \$(seq \$((\$3 * 10))); do grep -q "\$2" "\$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '\$2' in \$1:"; cat "\$1"; return 1
}

# The desktop prefers dark through the settings portal (as GNOME and KDE say it): the page's "Auto" follows.
/usr/bin/python3 "$here/tests/e2e/desktop/fake_portal.py" 1 "$work/portal.ready" &
portal=\$!
trap 'kill \$portal 2>/dev/null || true' EXIT
for _ in \$(seq 50); do [ -f "$work/portal.ready" ] && break; sleep 0.1; done
[ -f "$work/portal.ready" ] || { echo "the stand-in settings portal did not start"; exit 1; }

# The windows with a journey are the test build with the probe; later launches are the product's executable.
"$build/lirvex_desktop_probe" 2>"$work/first.err" >"$work/first.out" &
first=\$!
wait_for "$work/first.err" "^\[e2e\] probe" 90
/usr/bin/python3 "$here/tests/e2e/desktop/check_probe.py" "$work/first.err"
# This session has no tray host: the application says so and carries on.
grep -q "^\[tray\] no tray host" "$work/first.err" || { echo "no word about the missing tray host"; exit 1; }
sleep 1
ffmpeg -hide_banner -loglevel error -y -f xwd_pipe -i "$work/fb/Xvfb_screen0" "$shots/main-window.png"

# A link opened through the desktop's handler table starts a second launch, which hands it to the running
# instance and ends at once.
bash "$here/scripts/install_desktop_entry.sh" "\$app" >/dev/null
timeout 30 gio open "lirvex://auth/callback?code=secret-code&state=s1"
wait_for "$work/first.err" "^\[auth\] link received: \"lirvex://auth/callback\"\$" 20
if grep -q "secret-code" "$work/first.err"; then echo "the link's code was written out"; exit 1; fi
[ "\$(pgrep -c -f "^\$app")" = "1" ] || { echo "more than one instance runs"; exit 1; }
[ ! -s "$work/first.out" ] || { echo "the window process wrote to standard output"; cat "$work/first.out"; exit 1; }

# Closing the window ends the process with status 0.
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
status=0; timeout 20 tail --pid=\$first -f /dev/null || status=\$?
[ "\$status" = "0" ] || { echo "the process did not end after the window closed"; exit 1; }
wait \$first || { echo "exit status \$? after closing the window"; exit 1; }
echo "second launch and close passed"

# A start with a watch folder configured indexes what the folder holds (warm start), also when the cache
# folder cannot be made (the tray then stays away and the application carries on).
mkdir -p "$work/watched"
printf '# Warm start\n\nThe lantern phrase lives here.\n' >"$work/watched/warm.md"
# A picture's note with the picture archived beside it, read again by a later journey.
mkdir -p "$work/watched/_originals"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=white:s=320x200 -frames:v 1 "$work/watched/_originals/board.png"
printf '# board\n\nSource file: \`board.png\`\nProcessed: local Lirvex extract (image)\n\n## Content\n\nwhiteboard\n' \
  >"$work/watched/board.md"
/usr/bin/python3 "$here/tests/e2e/desktop/vault_db.py" "$work/home/.lirvex/meta.db" set-watch-roots "$work/watched"
printf 'not a folder' >"$work/cache-blocker"
XDG_CACHE_HOME="$work/cache-blocker/cache" "\$app" 2>"$work/third.err" >/dev/null &
third=\$!
indexed=""
for _ in \$(seq 1200); do
  indexed="\$(/usr/bin/python3 "$here/tests/e2e/desktop/vault_db.py" "$work/home/.lirvex/meta.db" status "$work/watched/warm.md" || true)"
  [ "\$indexed" = "indexed" ] && break
  sleep 0.1
done
[ "\$indexed" = "indexed" ] || { echo "warm start did not index the watch folder (status '\$indexed')"; cat "$work/third.err"; exit 1; }
for _ in \$(seq 600); do
  [ "\$(/usr/bin/python3 "$here/tests/e2e/desktop/vault_db.py" "$work/home/.lirvex/meta.db" status "$work/watched/board.md" || true)" = indexed ] && break
  sleep 0.1
done
grep -q "^\[tray\] could not start, carrying on without a tray icon" "$work/third.err" ||
  { echo "no word about the tray that could not start"; cat "$work/third.err"; exit 1; }
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$third || { echo "exit status \$? after closing the window"; exit 1; }
echo "warm start passed"

# Long work never holds up the window: a picture is read again by a tesseract that never answers, and a large
# watch folder is walked from the start, while the page's commands answer within a second.
board="\$(/usr/bin/python3 "$here/tests/e2e/desktop/vault_db.py" "$work/home/.lirvex/meta.db" id "$work/watched/board.md")"
[ -n "\$board" ] || { echo "the picture's note has no row"; exit 1; }
mkdir -p "$work/home/.lirvex/bin" "$work/hung"
cp "$here/tests/e2e/desktop/hung_helper.sh" "$work/home/.lirvex/bin/tesseract"
/usr/bin/python3 - "$work/big" <<'PY'
import os, sys
for d in range(150):
    folder = os.path.join(sys.argv[1], f"d{d:03}")
    os.makedirs(folder)
    for f in range(200):
        with open(os.path.join(folder, f"f{f:03}.txt"), "w") as out:
            out.write(f"note {d} {f}\n")
PY
/usr/bin/python3 "$here/tests/e2e/desktop/vault_db.py" "$work/home/.lirvex/meta.db" set-watch-roots "$work/watched" "$work/big"
LIRVEX_E2E_PROBE=responsive LIRVEX_E2E_FILE_ID="\$board" LIRVEX_E2E_RELEASE="$work/hung/release" \
  "$build/lirvex_desktop_probe" 2>"$work/responsive.err" >/dev/null &
responsive=\$!
wait_for "$work/responsive.err" "^\\[e2e\\] probe" 240
/usr/bin/python3 - "$work/responsive.err" "$work/hung/release.started" <<'PY'
import json, os, sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("[e2e] probe "))
seen = json.loads(line[len("[e2e] probe "):])
slow = {name: ms for name, ms in seen.get("slowest", {}).items() if ms > 1000}
failed = []
if slow: failed.append(f"commands answered after more than a second: {slow}")
if seen.get("calls", 0) < 240: failed.append(f"only {seen.get('calls')} calls answered")
if seen.get("errors") != {"ok": 0}: failed.append(f"reindex_errors answered {seen.get('errors')!r}")
if seen.get("reindexStillRunning") is not True: failed.append("the reindex was not running while the page called")
if not os.path.exists(sys.argv[2]): failed.append("the stand-in tesseract never ran")
shown = seen.get("shownAfterMs")
if not isinstance(shown, int) or shown > 30000: failed.append(f"the page loaded {shown} ms after the start")
sys.exit("\n".join(failed) + f"\nsaw {seen!r}" if failed else 0)
PY
touch "$work/hung/release"
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$responsive || { echo "exit status \$? after closing the window"; exit 1; }
rm -f "$work/home/.lirvex/bin/tesseract"
/usr/bin/python3 "$here/tests/e2e/desktop/vault_db.py" "$work/home/.lirvex/meta.db" set-watch-roots "$work/watched"
echo "window answers during long work passed"

# Sign-in against the fakes. The browser is a stand-in that follows the service's sign-in page to the
# "lirvex:" link, which a second launch forwards to the running window.
python3 "$here/tests/e2e/desktop/fake_service.py" "$work/service.log" "$work/service.port" &
service=\$!
trap 'kill \$portal \$service 2>/dev/null || true' EXIT
for _ in \$(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.1; done
base="http://127.0.0.1:\$(cat "$work/service.port")"
mkdir -p "$work/home/.local/share/applications"
cat >"$work/home/.local/share/applications/e2e-browser.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=E2E browser
Exec=/usr/bin/python3 $here/tests/e2e/desktop/fake_browser.py %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
ENTRY
gio mime x-scheme-handler/http e2e-browser.desktop >/dev/null
mkdir -p "$work/vault" "$work/inbox"
printf '# Lantern\n\nThe lantern note is here.\n' >"$work/inbox/lantern.md"
LIRVEX_API_URL="\$base" VITE_SUPABASE_URL="\$base" VITE_SUPABASE_ANON_KEY=e2e-anon-key LIRVEX_E2E_PROBE=account \
  LIRVEX_E2E_PICK_FOLDER="$work/vault" LIRVEX_E2E_ADD_FILE="$work/inbox/lantern.md" \
  "$build/lirvex_desktop_probe" 2>"$work/account.err" >/dev/null &
fourth=\$!
wait_for "$work/account.err" "^\[e2e\] probe" 240
/usr/bin/python3 "$here/tests/e2e/desktop/check_account.py" "$work/account.err" "$work/service.log" "$work/vault"
stored="\$(secret-tool lookup service app.lirvex.Lirvex account session)"
case "\$stored" in *'"refresh_token":"r2"'*'"user_id":"user-e2e"'*) ;; *) echo "the keyring does not hold the refreshed session"; exit 1;; esac
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$fourth || { echo "exit status \$? after closing the window"; exit 1; }

# A restart restores the session from the keyring; signing out clears the keyring and the workspace.
LIRVEX_API_URL="\$base" LIRVEX_E2E_PROBE=restart "$build/lirvex_desktop_probe" 2>"$work/restart.err" >/dev/null &
fifth=\$!
wait_for "$work/restart.err" "^\[e2e\] probe" 90
/usr/bin/python3 - "$work/restart.err" "$work/vault" <<'PY'
import json, sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("[e2e] probe "))
seen = json.loads(line[len("[e2e] probe "):])
expected = {
    "session": {"ok": {"email": "e2e@example.com", "logged_in": True, "user_id": "user-e2e"}},
    "vaultPath": {"ok": sys.argv[2]},
    "logout": {"ok": None},
    "after": {"ok": {"email": None, "logged_in": False, "user_id": None}},
    "vaultAfter": {"ok": None},
}
failed = [f"{k}: expected {v!r}, saw {seen.get(k)!r}" for k, v in expected.items() if seen.get(k) != v]
sys.exit("\n".join(failed) if failed else 0)
PY
if secret-tool lookup service app.lirvex.Lirvex account session >/dev/null; then echo "sign-out left the session in the keyring"; exit 1; fi
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$fifth || { echo "exit status \$? after closing the window"; exit 1; }
echo "sign-in, vault, search, import, restart and sign-out passed"

# The screens driven through their own controls in the signed-out window: the onboarding signs in and picks the
# vault, Settings adds a watch folder and runs a backup that is cancelled, Features installs a feature and
# Connections writes a client configuration into HOME. A picture of each screen lands in the screenshots.
LIRVEX_API_URL="\$base" VITE_SUPABASE_URL="\$base" VITE_SUPABASE_ANON_KEY=e2e-anon-key LIRVEX_E2E_PROBE=screens \
  LIRVEX_E2E_PICK_FOLDER="$work/vault:$work/watched" LIRVEX_E2E_SHOTS="$shots" \
  "$build/lirvex_desktop_probe" 2>"$work/screens.err" >/dev/null &
screens=\$!
wait_for "$work/screens.err" "^\[e2e\] probe" 300
/usr/bin/python3 "$here/tests/e2e/desktop/check_screens.py" "$work/screens.err" "$work/service.log" "$work/home" \
  "$work/watched" "$shots" || { cat "$work/screens.err"; exit 1; }
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$screens || { echo "exit status \$? after closing the window"; exit 1; }
kill \$service

# The update dialog in the window against a stand-in update service and a stand-in PackageKit on a system bus
# of the test's own. Settings' check opens the dialog for the announced release and the download shows its
# progress; then a package signed by a key the build does not trust is refused and leaves nothing behind; a
# trusted one is installed in place and the application restarts, leaving no copy; declined, the installer gets
# it and nothing restarts; a failed transaction shows its text.
mkdir -p "$work/sysbus"
cat >"$work/sysbus/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/sysbus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/sysbus/bus.conf" --nofork --print-address=1 >"$work/sysbus/address" 2>/dev/null &
sysbus=\$!
trap 'kill \$portal \$sysbus 2>/dev/null || true' EXIT
wait_for "$work/sysbus/address" "unix:" 20
sysaddr="\$(head -n1 "$work/sysbus/address")"
echo '{"outcome":"success"}' >"$work/packagekit.json"
/usr/bin/python3 "$here/tests/support/fake_packagekit.py" "\$sysaddr" "$work/packagekit.json" >"$work/packagekit.out" &
packagekit=\$!
echo foreign >"$work/update.mode"
/usr/bin/python3 "$here/tests/e2e/desktop/fake_update_service.py" "$work/update.ready" "$keys" "$work/update.mode" \
  2>"$work/update-service.err" &
updates=\$!
trap 'kill \$portal \$sysbus \$packagekit \$updates 2>/dev/null || true' EXIT
wait_for "$work/packagekit.out" "^ready" 20
for _ in \$(seq 100); do [ -f "$work/update.ready" ] && break; sleep 0.1; done
[ -f "$work/update.ready" ] || { echo "the stand-in update service did not start"; cat "$work/update-service.err"; exit 1; }
cat >"$work/home/.local/share/applications/e2e-installer.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=E2E installer
Exec=/usr/bin/python3 $here/tests/e2e/desktop/record_open.py $work/installer.log %f
MimeType=application/vnd.debian.binary-package;
ENTRY
gio mime application/vnd.debian.binary-package e2e-installer.desktop >/dev/null

run_update() {  # road, the stand-in PackageKit's outcome
  printf '{"outcome":"%s","percentages":[30,100],"log":"%s"}' "\$2" "$work/packagekit.log" >"$work/packagekit.json"
  rm -rf "$work/packagekit.log" "$work/installer.log" "$work/tmp" && mkdir -p "$work/tmp"
  if [ "\$1" = refused ]; then echo foreign >"$work/update.mode"; else echo trusted >"$work/update.mode"; fi
  DBUS_SYSTEM_BUS_ADDRESS="\$sysaddr" LIRVEX_API_URL="\$(cat "$work/update.ready")" TMPDIR="$work/tmp" \
    LIRVEX_E2E_PROBE=update "$build/lirvex_desktop_probe" 2>"$work/update-\$1.err" >/dev/null &
  local pid=\$!
  wait_for "$work/update-\$1.err" "^\\[e2e\\] probe" 120
  [ "\$1" != declined ] || wait_for "$work/installer.log" "lirvex-update-" 20
  /usr/bin/python3 "$here/tests/e2e/desktop/check_update_probe.py" "\$1" "$work/update-\$1.err" "$work/tmp" \
    "$work/packagekit.log" "$work/installer.log" || { cat "$work/update-\$1.err" "$work/update-service.err"; exit 1; }
  /usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
  wait \$pid || { echo "exit status \$? after closing the window"; exit 1; }
}
# The keyboard, pressed through GTK as a keyboard would: "Update & restart" from the keyboard keeps focus in the
# dialog (Tab stays in it and in the web view, Escape closes it); installs started on Features and left at once go
# on (the second queued) and a failure is shown at its own row on return.
printf '{"outcome":"fail","log":"%s"}' "$work/packagekit.log" >"$work/packagekit.json"
echo foreign >"$work/update.mode"
mkdir -p "$work/tmp"
DBUS_SYSTEM_BUS_ADDRESS="\$sysaddr" LIRVEX_API_URL="\$(cat "$work/update.ready")" TMPDIR="$work/tmp" \
  LIRVEX_E2E_PROBE=keyboard "$build/lirvex_desktop_probe" 2>"$work/keyboard.err" >/dev/null &
keyboard=\$!
wait_for "$work/keyboard.err" "^\\[e2e\\] probe" 240
/usr/bin/python3 "$here/tests/e2e/desktop/check_keyboard.py" "$work/keyboard.err" || { cat "$work/keyboard.err"; exit 1; }
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$keyboard || { echo "exit status \$? after closing the window"; exit 1; }
echo "keyboard passed"

run_update refused success
run_update installed success
run_update declined decline
run_update failed locked

# Answers that arrive long after their messages (each install held longer than WebKit keeps its script context
# when idle), failures and successes in turn and quick answers in between, twice in one window: every promise
# settles with its own answer and the window stays up.
printf '{"outcomes":["locked","decline"],"hold":22,"log":"%s"}' "$work/packagekit.log" >"$work/packagekit.json"
echo trusted >"$work/update.mode"
rm -rf "$work/tmp" && mkdir -p "$work/tmp"
DBUS_SYSTEM_BUS_ADDRESS="\$sysaddr" LIRVEX_API_URL="\$(cat "$work/update.ready")" TMPDIR="$work/tmp" \
  LIRVEX_E2E_PROBE=late-replies "$build/lirvex_desktop_probe" 2>"$work/late.err" >/dev/null &
late=\$!
wait_for "$work/late.err" "^\\[e2e\\] probe" 240
/usr/bin/python3 - "$work/late.err" <<'PY'
import json, sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("[e2e] probe "))
seen = json.loads(line[len("[e2e] probe "):])
busy = {"err": "Another install is using the package manager. Wait until it finishes, then try the update again."}
opened = {"ok": "Downloaded lirvex-update-lirvex_0.2.0_amd64.deb. Open the installer to finish updating, then quit this app."}
version, unknown = {"ok": "0.1.27"}, {"err": "command Get_app_version not found"}
rounds = seen.get("rounds", [])
# The held installs end refused and handed over in turn; which call gets which depends on who asked first.
ok = seen.get("features") is True and len(rounds) == 2 and all(
    len(r) == 9 and r[1::3] == [version] * 3 and r[2::3] == [unknown] * 3
    and all(a in (busy, opened) for a in r[0::3]) and busy in r[0::3] and opened in r[0::3] for r in rounds)
sys.exit(0 if ok else f"late answers: saw {seen!r}")
PY
kill -0 \$late || { echo "the window ended while late answers came back"; cat "$work/late.err"; exit 1; }
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$late || { echo "exit status \$? after closing the window"; exit 1; }
echo "late answers passed"

# Another account signs in while a backup runs. A stand-in service with accounts A and B (its sign-in page
# completes for A, B, A, B, A in turn) holds A's first manifest push, later A's first original upload start, until
# the window calls it as B. A signs in through the onboarding with a vault of 14 notes and backs up from Settings;
# B signs in without A signing out; A signs in again and backs up, signs out in Settings, and B signs in; A signs
# in once more and backs up to the end. Nothing of A's may reach B, at the service or in B's database.
secret-tool clear service app.lirvex.Lirvex account session || true  # none after a signed-out journey
python3 "$here/tests/e2e/desktop/fake_service.py" "$work/switch.log" "$work/switch.port" --sign-ins a,b,a,b,a \
  --hold push,blob &
switched=\$!
trap 'kill \$portal \$sysbus \$packagekit \$updates \$switched 2>/dev/null || true' EXIT
for _ in \$(seq 100); do [ -s "$work/switch.port" ] && break; sleep 0.1; done
base="http://127.0.0.1:\$(cat "$work/switch.port")"
mkdir -p "$work/vault-a"
for i in \$(seq -w 1 14); do
  printf '# Alpha note %s\n\nThe amber heron %s rests in the first account.\n' "\$i" "\$i" >"$work/vault-a/alpha-\$i.md"
done
LIRVEX_API_URL="\$base" VITE_SUPABASE_URL="\$base" VITE_SUPABASE_ANON_KEY=e2e-anon-key LIRVEX_E2E_PROBE=switch \
  LIRVEX_E2E_PICK_FOLDER="$work/vault-a" LIRVEX_E2E_SHOTS="$shots" \
  "$build/lirvex_desktop_probe" 2>"$work/switch.err" >/dev/null &
switching=\$!
wait_for "$work/switch.err" "^\\[e2e\\] probe" 300
/usr/bin/python3 "$here/tests/e2e/desktop/check_account_switch.py" "$work/switch.err" "$work/switch.log" \
  "$work/home/.lirvex" "$work/vault-a" "amber heron" || { cat "$work/switch.err"; exit 1; }
/usr/bin/python3 "$here/tests/e2e/desktop/close_window.py" Lirvex
wait \$switching || { echo "exit status \$? after closing the window"; exit 1; }
INNER
dbus-run-session -- bash "$work/session.sh"
echo "screenshot: $shots/main-window.png"
