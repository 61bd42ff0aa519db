#!/usr/bin/env bash
# Measures how long the plugin binary takes from exec to the handshake-cookie notice when
# started without the cookie (start-up steps, logging set-up and the FIPS self-check
# included), and prints the median over N runs. Goal: under 50 ms.
#   bench/startup.sh [N]        (default N=30; builds build/bin/vezevodu if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-30}"
binary=build/bin/vezevodu
if [[ ! -x "$binary" ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target vezevodu >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'logDir: %s/logs\n' "$work" >"$work/config.yml"

python3 - "$binary" "$work/config.yml" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

binary, config, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
notice_end = b"load any plugins automatically\n"
env = {k: v for k, v in os.environ.items() if k != "TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE"}
times = []
for _ in range(runs):
    start = time.perf_counter()
    p = subprocess.Popen([binary, "-agent-config", config], stderr=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, env=env)
    seen = b""
    while notice_end not in seen:
        chunk = os.read(p.stderr.fileno(), 4096)
        if not chunk:
            sys.exit("the plugin ended without its cookie notice:\n" + seen.decode())
        seen += chunk
    times.append((time.perf_counter() - start) * 1000)
    p.wait()
    if p.returncode != 1:
        sys.exit(f"unexpected exit status {p.returncode}")
times.sort()
print(f"exec -> cookie notice over {runs} runs: median {statistics.median(times):.1f} ms "
      f"(min {times[0]:.1f}, max {times[-1]:.1f}); goal < 50 ms")
PY
