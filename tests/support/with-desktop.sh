#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and a private Secret Service.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export RIRUZA_KEEP_DISPLAY=1
# JavaScriptCore (built without RTTI) releases its shared pointers through the program's instrumented
# copy of libstdc++'s code, whose type check cannot name the object.
export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$here/../e2e/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$here/with-keyring.sh" "$@"
