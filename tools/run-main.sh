#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job end to end: the
# invoice road. An embedded sample invoice (or the XML file given) is signed
# with Podpisi and verified with Preveri in a fresh per-user root with a
# test certificate; --home DIR, --subject TEXT [--issuer TEXT] or --hash HEX
# name your own (see tools/invoice-demo/invoice-road.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target invoice-demo Ruvel14_library Veldoran11_library morvik-reg morvik-store \
  ruvel14-schemas
exec bash tools/invoice-demo/invoice-road.sh --build build "$@"
