#!/usr/bin/env bash
# Puts ONNX Runtime 1.20 (shared library) and its C/C++ headers under third_party/onnxruntime.
# Debian 12 does not package it: the library comes from the npm package onnxruntime-node
# (fetched with `npm pack`, its scripts never run, checked against the registry's integrity),
# the headers from Debian 13's libonnxruntime-dev (downloaded, unpacked, never installed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$here/third_party/onnxruntime"
ORT_VERSION=1.20.1
ORT_INTEGRITY='sha512-di/I4HDXRw+FLgq+TyHmQEDd3cEp9iFFZm0r4uJ1Wd7b/WE1VXtKWo8yemex347c6GNF/3Pv86ZfPhIWxORr0w=='

if [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_c_api.h" ]; then
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest/lib" "$dest/include"

# --- library ---
if [ ! -f "$dest/lib/libonnxruntime.so.1" ]; then
  (cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tgz="$work/onnxruntime-node-$ORT_VERSION.tgz"
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$ORT_INTEGRITY" ]; then
    echo "[deps] onnxruntime-node tarball failed its integrity check" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$work" "package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION"
  install -m 0644 "$work/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" "$dest/lib/"
  ln -sf "libonnxruntime.so.$ORT_VERSION" "$dest/lib/libonnxruntime.so.1"
  ln -sf "libonnxruntime.so.1" "$dest/lib/libonnxruntime.so"
fi

# --- headers ---
if [ ! -f "$dest/include/onnxruntime_c_api.h" ]; then
  # Same archive and keyring as the machine's own Debian entry, suite trixie, private state.
  src_file="$(grep -l '^Suites:.*bookworm' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 || true)"
  uri=""; keyring=""
  if [ -n "$src_file" ]; then
    uri="$(awk '/^URIs:/{print $2; exit}' "$src_file")"
    keyring="$(awk '/^Signed-By:/{print $2; exit}' "$src_file")"
  else
    line="$(grep -h '^deb .* bookworm ' /etc/apt/sources.list 2>/dev/null | head -n1 || true)"
    uri="$(echo "$line" | awk '{for(i=2;i<=NF;i++) if($i ~ /:\/\//){print $i; exit}}')"
    keyring="/usr/share/keyrings/debian-archive-keyring.gpg"
  fi
  [ -n "$uri" ] || { echo "[deps] no Debian archive address found in the apt configuration" >&2; exit 1; }
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/etc"
  printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' "$uri" "$keyring" > "$work/apt/etc/trixie.sources"
  opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/etc"
        -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
        -o "Dir::State::status=/dev/null" -o "APT::Architecture=amd64" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" download libonnxruntime-dev >/dev/null)
  deb="$(ls "$work"/libonnxruntime-dev_*.deb | head -n1)"
  dpkg-deb -x "$deb" "$work/x"
  cp -r "$work/x/usr/include/onnxruntime/." "$dest/include/"
fi
echo "[deps] ONNX Runtime $ORT_VERSION in third_party/onnxruntime"
