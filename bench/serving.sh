#!/usr/bin/env bash
# Measures how fast a plugin announces itself and how much memory it holds once serving:
# the median time from exec to the handshake line, and the resident set size shortly after
# the handshake. Goals: under 100 ms and under 20 MiB.
#
#   bench/serving.sh [RUNS] [-- PLUGIN ARGS...]
#
# Without a plugin command it measures build/bin/vezevodu-testplugin serving the real
# BastionsPlugin. The cookie comes from TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE when set.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=20
if [[ $# -gt 0 && "$1" != "--" ]]; then runs=$1; shift; fi
if [[ "${1:-}" == "--" ]]; then shift; fi
if [[ $# -eq 0 ]]; then
  set -- build/bin/vezevodu-testplugin bastions
  cookie=${TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE:-5A1E0C3B-7D2F-4E8A-9B6C-0D1E2F3A4B5C}
else
  cookie=${TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE:?set the plugin cookie}
fi
[[ -x "$1" ]] || { echo "no plugin binary at $1 (build first)" >&2; exit 1; }

TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE=$cookie python3 - "$runs" "$@" <<'PY'
import os, signal, statistics, subprocess, sys, tempfile, time

runs, argv = int(sys.argv[1]), sys.argv[2:]
times, rss = [], []
with tempfile.TemporaryDirectory(prefix="vz-bench-") as tmp:
    env = dict(os.environ, TMPDIR=tmp, PLUGIN_PROTOCOL_VERSIONS="1")
    for _ in range(runs):
        start = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        line = p.stdout.readline()
        times.append((time.perf_counter() - start) * 1000)
        if not line.endswith(b"|grpc|\n") and b"|grpc|" not in line:
            p.kill(); p.wait()
            sys.exit(f"unexpected handshake line: {line!r}")
        time.sleep(0.2)  # let serving threads settle
        with open(f"/proc/{p.pid}/status") as f:
            kib = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        rss.append(kib / 1024)
        p.send_signal(signal.SIGKILL)
        p.wait()
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
med_t, med_rss = statistics.median(times), statistics.median(rss)
print(f"runs: {runs}")
print(f"exec to handshake line: median {med_t:.1f} ms (min {min(times):.1f}, max {max(times):.1f}); goal < 100 ms: {'met' if med_t < 100 else 'MISSED'}")
print(f"resident memory after handshake: median {med_rss:.1f} MiB (max {max(rss):.1f}); goal < 20 MiB: {'met' if med_rss < 20 else 'MISSED'}")
PY
