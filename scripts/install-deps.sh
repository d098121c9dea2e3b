#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-tools-dev qt6-svg-dev libgl-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev zlib1g-dev libplist-dev libsecret-1-dev
  libfuse3-dev fuse3 libarchive-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-x11 libglib2.0-bin xvfb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
