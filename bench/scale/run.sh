#!/bin/sh
# Builds the scale benchmark, the server, cloudsim and ua_load, then runs it once: the
# gateway at 10 000 devices x 100 variables against the same gateway at 1 000 x 100
# (several minutes; about 1.5 GB of memory for cloudsim and the gateway together).
# BUILD_DIR overrides the build folder (default: build/ of this checkout). Extra
# arguments go to the benchmark (e.g. --devices 2000 --compare 0).
set -e
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
[ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja
ninja -C "$build" -j2 scale_bench ZelOpcServer3 cloudsim ua_load
script="exec \"$build/bench/scale_bench\" $*"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  exec unshare -n sh -c "ip link set lo up && $script"
fi
exec sh -c "$script"
