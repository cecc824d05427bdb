#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 into build-win/bin (a copyable folder: the
# C++ runtime is linked statically). Installs the cross tools on first use: the compilers,
# widl (mingw-w64-tools), the .idl files of the system interfaces (libwine-dev), zlib for
# mingw, NSIS for the installer, and Wine for the tests (scripts/test-windows.sh).
# Usage: scripts/build-windows.sh [target...]   (default: every Windows target and the
# installer build-win/ZelOpcSetup.exe; the target ZelOpcSetup means both as well)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh --windows

# The shared compiler cache, when the machine has one.
[ -f /root/.ccache_env ] && . /root/.ccache_env
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

build=${ZEL_WIN_BUILD_DIR:-build-win}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
fi
targets=()
setup=0
[ $# -eq 0 ] && setup=1
for t in "$@"; do
  # ZelOpcSetup: the installer, made of the full build's programs.
  if [ "$t" = ZelOpcSetup ]; then setup=1; else targets+=(--target "$t"); fi
done
nice -n 10 cmake --build "$build" --parallel "${ZEL_WIN_JOBS:-2}" "${targets[@]}"

# The installer ZelOpcSetup.exe beside bin/ (package/windows/ZelOpcSetup.nsi), made of the
# programs in bin/ with makensis.
if [ $setup = 1 ]; then
  [ ${#targets[@]} -eq 0 ] || nice -n 10 cmake --build "$build" --parallel "${ZEL_WIN_JOBS:-2}"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  makensis -V2 -DBIN="$(cd "$build/bin" && pwd)" -DOUT="$(cd "$build" && pwd)/ZelOpcSetup.exe" \
    -DVERSION="$version" package/windows/ZelOpcSetup.nsi
  echo "build-windows: $build/ZelOpcSetup.exe"
fi
