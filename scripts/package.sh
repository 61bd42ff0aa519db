#!/usr/bin/env bash
# Builds the Debian packages of the plugin from a clean build and lints them:
#
#   bash scripts/package.sh [OUT_DIR]
#
# Builds vezevodu, vezevodu-host and vezevodu-sessions afresh (RelWithDebInfo) in
# build-package/, then writes
# vezevodu_<version>_<arch>.deb and vezevodu-dbgsym_<version>_<arch>.deb to OUT_DIR
# (default build-package/). Fails when lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build_dir=build-package
out_dir="${1:-$build_dir}"
rm -rf "$build_dir"
# What hosts receive carries full debug information (in its debug package).
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BENCHMARKS=OFF -DVZ_FULL_DEBUG_INFO=ON)
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}"
cmake --build "$build_dir" -j "$(nproc)" --target vezevodu vezevodu-host vezevodu-sessions
mapfile -t debs < <(bash package/build_deb.sh "$build_dir/bin" "$out_dir")
lintian --fail-on error --info "${debs[@]}"
printf '%s\n' "${debs[@]}"
