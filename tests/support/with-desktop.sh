#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and a private Secret Service.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export RIRUZA_KEEP_DISPLAY=1
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$here/with-keyring.sh" "$@"
