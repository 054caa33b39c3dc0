#!/usr/bin/env bash
# Runs the administrators' console KaController for a person to look at, on the install folder
# of scripts/run-agent.sh (./run/ by default), so it edits that agent's configuration and
# controls the services recorded there. It opens on $DISPLAY; without a display it runs under
# Xvfb (reach it with a VNC server such as x11vnc, or use scripts/console-screenshot.sh).
#   scripts/run-console.sh
# Environment: BUILD_DIR (default build), RUN_DIR (default run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
run=${RUN_DIR:-$root/run}
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j"$(nproc)" --target KaController
mkdir -p "$run/system"
chmod 700 "$run/system"
cp "$build/KaController/KaController" "$run/KaController"
cd "$run"
if [ -n "${DISPLAY:-}" ]; then
  KESTRIN_INSTALL_DIR="$run/" exec ./KaController
fi
echo "No DISPLAY: the console runs under Xvfb on a display of its own." >&2
KESTRIN_INSTALL_DIR="$run/" exec xvfb-run -a -s "-screen 0 1024x768x24" ./KaController
