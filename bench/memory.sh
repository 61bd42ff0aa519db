#!/usr/bin/env bash
# Resident memory and start-up time of the real plugin (build/bin/vezevodu), driven the way
# the host agent drives it, inside the private world of tools/e2e/world.sh (simulated cloud,
# real sshd, loopback only):
#   - exec to handshake line and memory after it: medians over RUNS starts of the real
#     binary and of the floor (bench/serving.sh);
#   - VmRSS after the handshake, after Start, and every 100 workflow iterations up to
#     ITERATIONS (default 1000) with SESSIONS active sessions (default 10) listed each time;
#     growth between the first and the last sample beyond a small allowance fails the run.
# The job interval is set to its shortest effective value (1 s), so 1000 iterations take
# about 17 minutes.
#
#   bench/memory.sh [ITERATIONS] [SESSIONS] [RUNS]     (as root; needs build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
iterations="${1:-1000}"
sessions="${2:-10}"
runs="${3:-20}"
for b in bin/vezevodu bin/vezevodu-host bench/floor_plugin; do
  [[ -x build/$b ]] || { echo "no build/$b (build first)" >&2; exit 1; }
done
exec tools/e2e/world.sh -- python3 -B bench/memory_inside.py "$iterations" "$sessions" "$runs"
