#!/usr/bin/env bash
# Installs, from Debian 12's archive, exactly the packages this project needs that are missing.
# Usage: install-deps.sh [--tests]
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config ca-certificates openssl git
  libboost1.81-dev libssl-dev nlohmann-json3-dev libcli11-dev libsecret-1-dev
  libgit2-dev libre2-dev libwebkit2gtk-4.1-dev gnome-keyring dbus dbus-x11)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(libgtest-dev libsecret-tools xvfb xauth x11-utils libx11-dev ripgrep
    webkit2gtk-driver python3-selenium python3-gi gir1.2-glib-2.0)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}; run this as root (or with sudo)." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=900 update -qq
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
