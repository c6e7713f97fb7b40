#!/usr/bin/env bash
# Installs every Debian package, npm package and the ONNX Runtime library this project needs.
# Idempotent: skips what is already present. Needs root (or sudo) for apt-get.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

DEB_PACKAGES=(
  # build and test
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # benchmarks: the sqlite3 CLI is the baseline of loading the vectors
  sqlite3
  # core libraries
  libsqlite3-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libutf8proc-dev libonig-dev libpoppler-cpp-dev libzip-dev libbrotli-dev libsodium-dev libasio-dev
  # media: image decoding (stb_image, WebP) and regular expressions with captures
  libstb-dev libwebp-dev libre2-dev
  # desktop layer
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  # tests: generated models and fixtures, window tests, browser tests; the test scripts' own programs,
  # which tests/scripts/check_commands.py finds on a fresh Debian or in this list
  python3 python3-onnx python3-numpy poppler-utils ghostscript
  xvfb xauth dbus dbus-x11 imagemagick chromium python3-dbus python3-gi gnome-keyring libsecret-tools
  python3-cryptography
  procps openssl
  # the full-disk test of the database makes a btrfs image (it mounts it only where it runs as root)
  btrfs-progs
  # a case-folding ext4 image on a loop device stands for a case-insensitive vault (mkfs.ext4, chattr, mount)
  e2fsprogs mount
  # launchers the application runs: gio open, gtk-launch, xdg-open
  libglib2.0-bin libgtk-3-bin xdg-utils
  # helper programs the media side runs
  ffmpeg tesseract-ocr tesseract-ocr-eng
  # media tests: a font to draw OCR fixtures, the picture-model pack's environment
  fonts-dejavu-core python3-venv
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js with npm: the machine's own when present (a Node.js build that bundles npm conflicts with Debian's npm).
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

bash "$here/scripts/install_onnxruntime.sh"

# npm packages (front end, MCP client tests, the benchmark's reference MCP server) from the committed lockfiles
for dir in "$here/ui" "$here/tests/e2e" "$here/bench/mcp/reference"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts=false >/dev/null) && cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
