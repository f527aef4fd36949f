#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Peak resident memory of the plug-in process on a 1000 x 1000 and an
# 8000 x 8000 layer (RGB and RGBA) in a headless GIMP, under /usr/bin/time;
# fails when a 64-megapixel run peaks at 64 MB or more. The GIMP session and
# the check are tests/process/test_memory.py.
# Usage: scripts/memory.sh [PLUGIN]  (default: the Release build in build-release/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
plugin=${1:-}
if [ -z "$plugin" ]; then
    build=${BUILD_DIR:-$root/build-release}
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target mean-hue-remap -j "$(nproc)" >/dev/null
    plugin=$build/gimp2/mean-hue-remap
fi
plugin=$(readlink -f "$plugin")
cd "$root/tests/process"
LUMITONE_HOST=gimp2 LUMITONE_PLUGIN=$plugin PYTHONDONTWRITEBYTECODE=1 \
    PYTHONPATH=$root/tests/support:$root/session \
    python3 -m unittest -v test_memory
