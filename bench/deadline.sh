#!/usr/bin/env bash
# The time from a session's expiry to its key's removal, with the plugin's job interval at
# 60 s as on a real host: the real plugin (BIN_DIR/vezevodu, driven by BIN_DIR/vezevodu-host)
# inside the private world of tools/e2e/world.sh (simulated cloud, real sshd, loopback
# only). SESSIONS sessions are granted at the first pass, their expiries spread over one
# interval; the authorized keys file is read every 10 ms until every key is gone.
#
#   bench/deadline.sh [SESSIONS] [BIN_DIR]     (as root; BIN_DIR defaults to build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
sessions="${1:-6}"
bin_dir="$(realpath "${2:-build/bin}")"
for b in vezevodu vezevodu-host; do
  [[ -x $bin_dir/$b ]] || { echo "no $bin_dir/$b (build first)" >&2; exit 1; }
done
exec tools/e2e/world.sh --bin "$bin_dir" -- python3 -B bench/deadline_inside.py "$sessions"
