#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them, printing the machine, the load and the
# figures (also kept in build/bench/results.txt). Nothing leaves the machine.
#
#   bash bench/run.sh
#
# Takes about 35 minutes, most of it the 1,000 paced iterations of the memory run and the
# 10,000-session workflow iterations. Variables:
#   VZ_BENCH_MEMORY_ITERATIONS  iterations of the memory run (default 1000; 0 skips it)
#   VZ_BENCH_FILTER             a --benchmark_filter for the Google Benchmark programs
set -euo pipefail
cd "$(dirname "$0")/.."
memory_iterations="${VZ_BENCH_MEMORY_ITERATIONS:-1000}"
filter="${VZ_BENCH_FILTER:-.}"

bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BENCHMARKS=ON >/dev/null
cmake --build build -j "$(nproc)" --target vezevodu vezevodu-host floor_plugin \
  workflow_bench token_bench sessionsmanager_bench >/dev/null

mkdir -p build/bench
results=build/bench/results.txt
exec > >(tee "$results") 2>&1

section() { printf '\n==== %s\n' "$*"; }
load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

section "machine"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "cpu: $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
echo "memory: $(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "system: $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r)"
echo "build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' build/CMakeCache.txt), $(c++ --version | head -n1)"
load

gbench=(--benchmark_filter="$filter" --benchmark_counters_tabular=true)

section "start-up: exec to the cookie notice (bench/startup.sh)"
bash bench/startup.sh 30

section "serving: handshake and memory of the plugin beside the floor (bench/serving.sh)"
if [[ $(id -u) -eq 0 ]]; then
  bash bench/serving.sh 21
else
  echo "skipped: needs root for its mount namespace"
fi

section "token renewal (build/bench/token_bench)"
load
build/bench/token_bench "${gbench[@]}"

section "synchronization pass alone, 1,000 sessions (build/bench/sessionsmanager_bench)"
load
build/bench/sessionsmanager_bench "${gbench[@]}"

section "one workflow iteration (build/bench/workflow_bench)"
load
build/bench/workflow_bench "${gbench[@]}"
load

if [[ "$memory_iterations" != 0 ]]; then
  section "real plugin in the namespace world: start-up and memory (bench/memory.sh)"
  load
  if [[ $(id -u) -eq 0 ]]; then
    bash bench/memory.sh "$memory_iterations"
  else
    echo "skipped: needs root for the namespaces"
  fi
  load
fi
