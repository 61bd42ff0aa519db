#!/usr/bin/env bash
# Runs the whole system on this machine, explaining each step: a simulated cloud, a real
# sshd and the plugin driven by the host driver, in namespaces of their own (nothing leaves
# the loopback interface, nothing under /etc changes outside).
# Run as root on a fresh Debian 12 machine:  bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [[ $(id -u) -ne 0 ]]; then
  echo "Run the demo as root: it makes network and mount namespaces and starts sshd." >&2
  exit 1
fi

say "1. Installing the Debian packages the project needs (scripts/setup.sh)"
bash scripts/setup.sh

say "2. Building the plugin (build/bin/vezevodu) and the host driver (build/bin/vezevodu-host)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vezevodu vezevodu-host -- -j"$(nproc)"

say "3. What happens next"
echo "tools/e2e/world.sh makes new network, mount and process namespaces and, inside them,"
echo "replaces /etc/hosts, /etc/passwd, /etc/ssh/sshd_config and a few more with fixtures,"
echo "starts the simulated cloud (tools/simcloud) and a real OpenSSH server. When the demo"
echo "ends, the namespaces and every process in them end too."

say "4. Entering the private world"
exec bash tools/e2e/world.sh -- bash tools/e2e/demo_inside.sh
