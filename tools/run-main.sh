#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job end to end on the
# embedded default invoice (or on the XML file given as the first argument).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target veldoran-demo
exec build/tools/demo/veldoran-demo "$@"
