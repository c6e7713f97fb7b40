#!/usr/bin/env bash
# Installs Lirvex's desktop entry for the current user: the launcher shows it, and "lirvex:" links (sign-in,
# imports) open it. Usage: install_desktop_entry.sh /path/to/lirvex_desktop
set -euo pipefail
exe="$(realpath "$1")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
id="app.lirvex.Lirvex"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
mkdir -p "$data/applications" "$data/icons/hicolor/128x128/apps" "$data/icons/hicolor/32x32/apps" "$config"
cp "$here/config/icons/128x128.png" "$data/icons/hicolor/128x128/apps/$id.png"
cp "$here/config/icons/32x32.png" "$data/icons/hicolor/32x32/apps/$id.png"

# GLib looks the program up before it expands field codes, so a path with "%" would never be found: point a
# link without one at it.
if [[ "$exe" == *%* ]]; then
  mkdir -p "$data/lirvex"
  ln -sfn "$exe" "$data/lirvex/lirvex_desktop"
  exe="$data/lirvex/lirvex_desktop"
fi

# Exec quoting of desktop entries: inside double quotes escape " ` $ \ , then escape \ again for the
# entry's string syntax, and double every % so no field code is read from the path.
quoted="$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
cat >"$data/applications/$id.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Lirvex
Comment=Private local knowledge vault
Exec="$quoted" %u
Icon=$id
Terminal=false
Categories=Office;Utility;
MimeType=x-scheme-handler/lirvex;
StartupWMClass=lirvex_desktop
ENTRY

# Make it the handler of the link scheme.
/usr/bin/python3 - "$config/mimeapps.list" "$id.desktop" <<'PY'
import configparser, sys
path, entry = sys.argv[1], sys.argv[2]
parser = configparser.ConfigParser(interpolation=None, strict=False)
parser.optionxform = str
parser.read(path, encoding="utf-8")
if not parser.has_section("Default Applications"):
    parser.add_section("Default Applications")
parser.set("Default Applications", "x-scheme-handler/lirvex", entry)
with open(path, "w", encoding="utf-8") as f:
    parser.write(f, space_around_delimiters=False)
PY
if command -v update-desktop-database >/dev/null; then update-desktop-database "$data/applications" || true; fi
echo "installed $data/applications/$id.desktop"
