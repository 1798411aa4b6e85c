#!/usr/bin/env bash
# Installs what is missing, builds Velmora and runs it with its default data folder.
# Without a display no window is opened; the dashboard is at http://localhost:8080.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build velmora
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then export HOLLOWFALL_NO_BROWSER=1; fi
exec ./build/src/app/velmora "$@"
