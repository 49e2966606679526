#!/usr/bin/env bash
# The main job of `make run`.  Until wuf moves files this shows the advertisement screen.
set -euo pipefail
build=${1:-build}
"$build/screenad"
