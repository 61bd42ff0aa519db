#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format (the root .clang-format)
# makes of it, and names each such file. Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
clang-format --dry-run -Werror "${files[@]}"
echo "clang-format: ${#files[@]} files formatted"
