#!/usr/bin/env bash
# Builds the plugin and starts it by hand, the way a newcomer would, explaining each step.
# Run as root on a fresh Debian 12 machine:  bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "1. Installing the Debian packages the project needs (scripts/setup.sh)"
bash scripts/setup.sh

say "2. Building the plugin binary build/bin/vezevodu"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vezevodu

work="$(mktemp -d /tmp/vezevodu-demo-XXXXXX)"
say "3. Writing a configuration file in $work with a log directory of its own"
cat >"$work/config.yml" <<YAML
# Where the plugin writes bastions.log (rotated at 5 MiB, three gzip backups kept).
logDir: $work/logs
# How often the session synchronization runs, and how long Stop waits before cleaning up.
jobInterval: 60s
stopSleep: 15s
# Settings a deployed file must supply.
mapFilePath: $work/sessions.json
controlPlaneCadence: 10
sessionCollectionFileUpdateCount: 3
circuitbreakers:
  maxRequestsInHalfOpen: 1
  countResetIntervalHours: 24
  timeoutUntilHalfOpenMins: 15
  stateConsecutiveFailuresBeforeTrip: 5
YAML
cat "$work/config.yml"

say "4. Starting the plugin by hand: build/bin/vezevodu -agent-config $work/config.yml"
echo "It installs its FIPS TLS policy, loads the configuration, opens its log file, runs the"
echo "FIPS self-check, and then finds no handshake cookie: a person started it, not the host"
echo "agent. It says so on standard error and exits with status 1."
echo
set +e
build/bin/vezevodu -agent-config "$work/config.yml"
status=$?
set -e
echo
echo "exit status: $status"

say "5. The log file $work/logs/bastions.log"
echo "First the log file's own path (the same line went to standard error before the file"
echo "existed), then how many OpenSSL entry points the executable refers to, then the"
echo "result of the TLS probe that proves only FIPS-approved cipher suites are accepted."
echo
cat "$work/logs/bastions.log"

say "6. Starting it the way the host agent does, through the host driver vezevodu-host"
echo "vezevodu-host sets TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE=7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37,"
echo "reads the plugin's handshake line, dials its Unix socket, asks for Status and shuts it down."
mkdir -p /var/lib/tovrik-cloud-agent/tmp
set +e
build/bin/vezevodu-host --cookie 7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37 status shutdown \
  -- build/bin/vezevodu -agent-config "$work/config.yml"
status=$?
set -e
echo "host driver exit status: $status"

say "7. The command-line switches (-h prints them and exits with status 0)"
build/bin/vezevodu -h || true

say "Done. The demo's files are in $work; remove them with: rm -rf $work"
