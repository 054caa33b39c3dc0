#!/usr/bin/env bash
# Takes a picture of the console's main dialog on a virtual X display (Xvfb), so a person can
# check how it looks without a desktop:
#   scripts/console-screenshot.sh [out.png] [page] [dialog]
# The page is a page index of the tree (default 1, "Setup"); the dialog, when given, is opened
# over it (see tests/KaController/screenshot/console_screenshot.cpp for the names). The console
# runs on a temporary
# install folder with the sample configuration of the tests.
# Environment: BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=$(realpath -m "${1:-$build/console-screenshot.png}")
page=${2:-1}
dialog=${3:-}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target KaController_screenshot
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$root/tests/config/data/KestrinAgentConfig.xml" "$tmp/"
mkdir -m 700 "$tmp/system"
KESTRIN_INSTALL_DIR="$tmp/" xvfb-run -a -s "-screen 0 960x680x24" \
  "$build/tests/KaController/KaController_screenshot" "$out" "$page" ${dialog:+"$dialog"}
echo "screenshot: $out"
