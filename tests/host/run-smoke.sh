#!/usr/bin/env bash
# Runs the host smoke test in one fresh data directory: the checks, then a value stored in
# localStorage by one process and read back by the next. Called under xvfb-run by ctest.
set -euo pipefail
smoke=$1
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME=$data WEBKIT_DISABLE_COMPOSITING_MODE=1
value="kept-$$-$RANDOM"
"$smoke" check
"$smoke" store "$value"
"$smoke" expect "$value"
