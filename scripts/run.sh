#!/usr/bin/env bash
# Installs what is missing, builds the agent, installs it under build/release/prefix and starts it.
# Started through sudo, the agent runs as the user who asked, in that user's desktop session and
# keychain; the packages are the only thing that needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF >/dev/null
cmake --build build/release
cmake --install build/release --prefix build/release/prefix >/dev/null
agent=build/release/prefix/bin/de-riruza

if [[ $(id -u) -eq 0 && -n "${SUDO_USER:-}" && "${SUDO_USER}" != root ]]; then
  uid=$(id -u "$SUDO_USER")
  session=(DISPLAY="${DISPLAY:-}" XAUTHORITY="${XAUTHORITY:-}")
  if [[ -d /run/user/$uid ]]; then
    session+=(XDG_RUNTIME_DIR="/run/user/$uid")
    [[ -S /run/user/$uid/bus ]] && session+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
    [[ -n "${WAYLAND_DISPLAY:-}" ]] && session+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY")
  fi
  exec runuser -u "$SUDO_USER" -- env "${session[@]}" "$agent" "$@"
fi
exec "$agent" "$@"
