#!/usr/bin/env bash
# Start-up time and memory of the plugin beside the floor, in the same run: the time from
# exec to the handshake line, and the resident set size (VmRSS) once serving, of
#   plugin  build/bin/vezevodu, the real plugin with its whole start-up (configuration,
#           log file, FIPS self-check) under the host's cookie;
#   floor   build/bench/floor_plugin, the project's serving layer alone, serving a plugin
#           object without any start-up work.
# The two are started in turn (which one goes first alternates every round), so that both
# see the same load; the medians of both and their ratio are printed, with the CPU time
# the process's threads had used when the line came (less sensitive to a busy machine). Targets for the
# plugin: at most 25 ms to the handshake line and 14 MiB resident after it.
#
#   bench/serving.sh [RUNS] [--config FILE] [--plugin BINARY] [--no-namespace]
#
# RUNS defaults to 21. The plugin puts its socket into /var/lib/tovrik-cloud-agent/tmp, so
# the script runs itself in a private mount namespace with a tmpfs there (as root; the
# machine's own directory stays untouched). --no-namespace skips that where the caller
# already provides the directory (the world of tools/e2e/world.sh, see bench/memory.sh).
# --config names the plugin's configuration file; by default one in a temporary directory
# sends the log file there too. --plugin measures another build of the plugin (an older
# one, say) in place of build/bin/vezevodu.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
runs=21
config=""
namespace=1
plugin=build/bin/vezevodu
while [[ $# -gt 0 ]]; do
  case "$1" in
    --config) config=$2; shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    --no-namespace) namespace=0; shift ;;
    [0-9]*) runs=$1; shift ;;
    *) echo "usage: bench/serving.sh [RUNS] [--config FILE] [--plugin BINARY] [--no-namespace]" >&2
       exit 2 ;;
  esac
done
floor=build/bench/floor_plugin
for b in "$plugin" "$floor"; do
  [[ -x $b ]] || { echo "no $b (cmake --build build --target vezevodu floor_plugin)" >&2; exit 1; }
done
socket_dir=/var/lib/tovrik-cloud-agent/tmp
# The host's cookie, from where the plugin defines it.
handshake=plugins/bastions/internal/plugin/startup.h
cookie_key=$(sed -n 's/.*kPluginCookieKey = "\(.*\)";/\1/p' "$handshake")
cookie_value=$(sed -n 's/.*kPluginCookieValue = "\(.*\)";/\1/p' "$handshake")
[[ -n $cookie_key && -n $cookie_value ]] || { echo "no cookie in $handshake" >&2; exit 1; }

if [[ $namespace == 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "bench/serving.sh: needs root for its mount namespace" >&2; exit 77; }
  mkdir -p /var/lib/tovrik-cloud-agent
  args=("$runs" --no-namespace --plugin "$plugin")
  [[ -n $config ]] && args+=(--config "$config")
  exec unshare --mount --propagation private -- bash -c '
    mount -t tmpfs -o mode=0755 vezevodu-bench /var/lib/tovrik-cloud-agent &&
    mkdir -m 0700 /var/lib/tovrik-cloud-agent/tmp && exec bash "$0" "$@"' "$self" "${args[@]}"
fi
[[ -d $socket_dir ]] || { echo "bench/serving.sh: no $socket_dir" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $config ]]; then
  config=$work/config.yml
  printf 'logDir: %s/logs\n' "$work" >"$config"
fi

python3 - "$runs" "$socket_dir" "$plugin" "$floor" "$config" "$cookie_key" "$cookie_value" <<'PY'
import os, signal, statistics, subprocess, sys, time

runs, socket_dir, plugin, floor, config, cookie_key, cookie_value = sys.argv[1:8]
runs = int(runs)
env = dict(os.environ, PLUGIN_PROTOCOL_VERSIONS="1", TMPDIR=socket_dir)
env[cookie_key] = cookie_value
subjects = {
    "plugin": [plugin, "-agent-config", config],
    "floor": [floor],
}


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024


def cpu_ms(pid):
    """CPU time all threads of the process have run so far (scheduler statistics, ns)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e6


def one(argv):
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    line = p.stdout.readline()
    ms = (time.perf_counter() - start) * 1000
    cpu = cpu_ms(p.pid)
    if b"|grpc" not in line:
        p.kill()
        p.wait()
        sys.exit(f"{argv[0]}: unexpected handshake line {line!r}")
    time.sleep(0.2)  # serving threads settle
    mib = rss_mib(p.pid)
    p.send_signal(signal.SIGKILL)
    p.wait()
    for name in os.listdir(socket_dir):
        os.unlink(os.path.join(socket_dir, name))
    return ms, cpu, mib


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


print(f"runs: {runs} of each, alternating; load average before: {load()}")
times = {k: [] for k in subjects}
cpus = {k: [] for k in subjects}
rss = {k: [] for k in subjects}
for i in range(runs):
    order = ["plugin", "floor"] if i % 2 == 0 else ["floor", "plugin"]
    for name in order:
        ms, cpu, mib = one(subjects[name])
        times[name].append(ms)
        cpus[name].append(cpu)
        rss[name].append(mib)
print(f"load average after: {load()}")
med_t = {k: statistics.median(v) for k, v in times.items()}
med_c = {k: statistics.median(v) for k, v in cpus.items()}
med_r = {k: statistics.median(v) for k, v in rss.items()}
for k in subjects:
    print(f"{k:6}  exec to handshake line: median {med_t[k]:6.1f} ms (min {min(times[k]):.1f}, "
          f"max {max(times[k]):.1f}), CPU {med_c[k]:5.1f} ms;  VmRSS after it: median "
          f"{med_r[k]:5.1f} MiB (min {min(rss[k]):.1f}, max {max(rss[k]):.1f})")
print(f"plugin / floor: handshake time x{med_t['plugin'] / med_t['floor']:.2f}, "
      f"CPU x{med_c['plugin'] / med_c['floor']:.2f}, VmRSS x{med_r['plugin'] / med_r['floor']:.2f}")
goal = lambda ok: "met" if ok else "MISSED"
print(f"targets for the plugin: handshake <= 25 ms {goal(med_t['plugin'] <= 25)}, "
      f"VmRSS <= 14 MiB {goal(med_r['plugin'] <= 14)}")
PY
