#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian packages for the host and its tests, then npm ci.
# Idempotent: a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libssl-dev
  libsqlite3-dev sqlite3 libsecret-1-dev
  libgtest-dev googletest ca-certificates
  gstreamer1.0-libav gstreamer1.0-plugins-good
  xvfb xauth xdotool webkit2gtk-driver chromium
  dbus-daemon dbus-bin gnome-keyring libsecret-tools
  fonts-noto-cjk
  espeak-ng sox ffmpeg openssl
  nodejs npm
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine that already has Node.js from elsewhere needs no Debian nodejs/npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

stamp=node_modules/.orvanta-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
