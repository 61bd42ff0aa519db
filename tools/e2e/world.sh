#!/usr/bin/env bash
# The private world of the demo and the end-to-end tests: runs COMMAND inside new network,
# mount and PID namespaces where a simulated cloud and a real sshd answer on loopback only.
#
#   tools/e2e/world.sh [--verbose] [--bin DIR] -- COMMAND [ARG...]
#
# --bin names the directory of vezevodu and vezevodu-host (default: build/bin).
#
# Run as root. Inside, before COMMAND starts:
#   - the only network interface is `lo` (checked; anything else aborts), brought up, with
#     169.254.169.254/32 added, so the instance metadata address is this namespace's own;
#   - a private tmpfs workspace ($VZ_WS) holds every fixture; they are bind-mounted over
#     /etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf, /etc/passwd, /etc/shadow, /etc/group,
#     /etc/ssh/sshd_config, /etc/ssl/certs/ca-certificates.crt (the simulated cloud's CA only)
#     and /usr/bin/systemctl (a shim answering `is-active` for sshd from its pid file);
#   - tmpfs over /run, /home and /var/lib/tovrik-cloud-agent (with tmp/ for the plugin);
#   - users root, sshd, demo (a home with .ssh) and denied (listed in DenyUsers);
#   - the simulated cloud (tools/simcloud) listens on 169.254.169.254:80 (metadata),
#     127.0.0.1:443 (token endpoint, data plane, control plane) and 127.0.0.1:8900 (its
#     control interface), and sshd on port 22.
# COMMAND gets these variables: VZ_WS (the workspace), VZ_REPO, VZ_BIN (build/bin),
# VZ_CONFIG (a plugin configuration: 2 s job interval, 1 s stop sleep), VZ_MAP_FILE,
# VZ_LOG_DIR, VZ_COOKIE, VZ_SIMCLOUD_LOG, VZ_SSHD_LOG, SIMCLOUD_CONTROL, VZ_SIMCTL.
# When COMMAND ends, the PID namespace ends and with it every process started inside;
# the mounts vanish with the mount namespace. The exit status is COMMAND's; 77 means this
# machine cannot make the namespaces (not root, no unshare); 70 that the world could not
# be set up.
set -euo pipefail

readonly REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
readonly COOKIE="7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37"
readonly EXIT_SKIP=77
readonly EXIT_SETUP=70

# The region the simulated instance lives in: a row of the built-in region table, so
# that the plugin derives every service host name itself.
readonly REGION_KEY="apt"
readonly REGION_ID="novaris-aldport-1"
readonly REALM_KEY="zc1"
readonly REALM_DOMAIN="tovrikcloud.com"
readonly TOKEN_HOST="auth.${REGION_ID}.${REALM_DOMAIN}"
readonly DATAPLANE_HOST="host-sessions.${REGION_ID}.tovrik.${REALM_DOMAIN}"
readonly CONTROLPLANE_HOST="bastion-internal.${REGION_ID}.tovrik.${REALM_DOMAIN}"
readonly SIMCLOUD_CONTROL_ADDR="127.0.0.1:8900"

verbose=0
bin_dir="$REPO/build/bin"
die() { echo "world.sh: $*" >&2; exit "$EXIT_SETUP"; }
note() { if ((verbose)); then echo "world.sh: $*" >&2; fi; }

while (($#)); do
  case "$1" in
    --verbose) verbose=1; shift ;;
    --bin) (($# >= 2)) || { echo "world.sh: --bin needs a directory" >&2; exit 2; }
      bin_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: world.sh [--verbose] [--bin DIR] -- COMMAND [ARG...]" >&2; exit 2 ;;
  esac
done
(($#)) || { echo "usage: world.sh [--verbose] [--bin DIR] -- COMMAND [ARG...]" >&2; exit 2; }

# ---- Outside: enter the namespaces ------------------------------------------------------
if [[ "${VZ_WORLD_INSIDE:-}" != "1" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "world.sh: needs root (namespaces, mounts, sshd)" >&2
    exit "$EXIT_SKIP"
  fi
  command -v unshare >/dev/null || { echo "world.sh: unshare is missing" >&2; exit "$EXIT_SKIP"; }
  # Mount points must exist before they can be covered; creating empty directories is the
  # only change made outside the namespaces.
  mkdir -p /var/lib/tovrik-cloud-agent
  args=(--bin "$bin_dir")
  ((verbose)) && args+=(--verbose)
  export VZ_WORLD_INSIDE=1
  exec unshare --net --mount --uts --propagation private --pid --fork --mount-proc \
    /usr/bin/env bash "${BASH_SOURCE[0]}" "${args[@]}" -- "$@"
fi

# ---- Inside -----------------------------------------------------------------------------
# Never send a packet anywhere but here: the only interface must be loopback.
links="$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//')"
if [[ "$links" != "lo" ]]; then
  echo "world.sh: ABORT: not in a private network namespace (interfaces: $(echo $links))" >&2
  exit "$EXIT_SETUP"
fi
ip link set lo up
hostname vezevodu-instance
ip addr add 169.254.169.254/32 dev lo

# No proxy may divert a request, and nothing of the caller's environment decides paths.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY \
  ZEQ_SDK_AUTH_CLIENT_REGION_URL
export no_proxy='*' NO_PROXY='*'
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

mount -t tmpfs -o mode=0755 vezevodu-e2e /run
mount -t tmpfs -o mode=0755 vezevodu-e2e /home
mount -t tmpfs -o mode=0755 vezevodu-e2e /var/lib/tovrik-cloud-agent
mkdir -m 0700 /var/lib/tovrik-cloud-agent/tmp
mkdir -m 0755 /run/sshd /run/ws
readonly WS=/run/ws
mkdir -m 0755 "$WS/etc" "$WS/ssh" "$WS/simcloud" "$WS/logs" "$WS/state"

bind() { # bind FIXTURE TARGET
  [[ -e "$2" ]] || die "cannot cover missing $2"
  mount --bind "$1" "$2"
}

# Names: the three service hosts are this machine; nothing else resolves.
cat >"$WS/etc/hosts" <<EOF
127.0.0.1 localhost
127.0.0.1 ${TOKEN_HOST}
127.0.0.1 ${DATAPLANE_HOST}
127.0.0.1 ${CONTROLPLANE_HOST}
EOF
echo "nameserver 127.0.0.1" >"$WS/etc/resolv.conf"
printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' >"$WS/etc/nsswitch.conf"

# Users: "*" is a password nobody can type, yet not a locked account, so key logins work.
sshd_uid="$(awk -F: '$1=="sshd"{print $3}' /etc/passwd)"
sshd_uid="${sshd_uid:-102}"
cat >"$WS/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/bash
sshd:x:${sshd_uid}:65534::/run/sshd:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
demo:x:1000:1000:Demo user:/home/demo:/bin/bash
denied:x:1001:1001:Denied user:/home/denied:/bin/bash
EOF
cat >"$WS/etc/group" <<EOF
root:x:0:
nogroup:x:65534:
demo:x:1000:
denied:x:1001:
EOF
cat >"$WS/etc/shadow" <<EOF
root:*:19000:0:99999:7:::
sshd:*:19000:0:99999:7:::
nobody:*:19000:0:99999:7:::
demo:*:19000:0:99999:7:::
denied:*:19000:0:99999:7:::
EOF
chmod 0640 "$WS/etc/shadow"
for u in demo denied; do
  install -d -m 0755 -o "$([[ $u == demo ]] && echo 1000 || echo 1001)" \
    -g "$([[ $u == demo ]] && echo 1000 || echo 1001)" "/home/$u"
  install -d -m 0700 -o "$(stat -c %u "/home/$u")" -g "$(stat -c %g "/home/$u")" "/home/$u/.ssh"
done

# sshd: key logins only, port 22, the user "denied" refused.
ssh-keygen -q -t ed25519 -N '' -f "$WS/ssh/ssh_host_ed25519_key" >/dev/null
cat >"$WS/etc/sshd_config" <<EOF
Port 22
ListenAddress 0.0.0.0
HostKey ${WS}/ssh/ssh_host_ed25519_key
PidFile /run/sshd.pid
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile .ssh/authorized_keys
UsePAM no
StrictModes yes
DenyUsers denied
LogLevel VERBOSE
EOF

# systemctl: no systemd runs here; answer is-active for sshd from the real daemon's pid.
cat >"$WS/etc/systemctl" <<'EOF'
#!/bin/sh
# Stand-in for systemctl inside the test namespace: only "is-active" of the SSH daemon.
if [ "$#" -eq 2 ] && [ "$1" = "is-active" ]; then
  case "$2" in
    sshd|sshd.service|ssh|ssh.service)
      pid="$(cat /run/sshd.pid 2>/dev/null)"
      if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "sshd" ]; then
        echo active; exit 0
      fi
      echo inactive; exit 3 ;;
    *) echo inactive; exit 4 ;;
  esac
fi
echo "systemctl (test namespace): only 'is-active <service>' is answered" >&2
exit 1
EOF
chmod 0755 "$WS/etc/systemctl"

bind "$WS/etc/hosts" /etc/hosts
bind "$WS/etc/resolv.conf" /etc/resolv.conf
bind "$WS/etc/nsswitch.conf" /etc/nsswitch.conf
bind "$WS/etc/passwd" /etc/passwd
bind "$WS/etc/group" /etc/group
bind "$WS/etc/shadow" /etc/shadow
bind "$WS/etc/sshd_config" /etc/ssh/sshd_config
bind "$WS/etc/systemctl" /usr/bin/systemctl
if [[ ! /bin/systemctl -ef /usr/bin/systemctl && -e /bin/systemctl ]]; then
  bind "$WS/etc/systemctl" /bin/systemctl
fi
note "fixtures mounted"

# The simulated cloud. Its CA becomes the whole system trust bundle in here.
python=/usr/bin/python3
"$python" -B "$REPO/tools/simcloud/simcloud.py" --state-dir "$WS/simcloud" \
  --metadata 169.254.169.254:80 --https 127.0.0.1:443 --control "$SIMCLOUD_CONTROL_ADDR" \
  --token-host "$TOKEN_HOST" --dataplane-host "$DATAPLANE_HOST" \
  --controlplane-host "$CONTROLPLANE_HOST" \
  --region "$REGION_KEY" --region-id "$REGION_ID" --region-key "$REGION_KEY" \
  --realm-key "$REALM_KEY" --realm-domain "$REALM_DOMAIN" \
  >"$WS/simcloud/stdout" 2>"$WS/simcloud.log" &
for _ in $(seq 1 300); do
  grep -q '^ready ' "$WS/simcloud/stdout" 2>/dev/null && break
  kill -0 $! 2>/dev/null || { cat "$WS/simcloud.log" >&2; die "the simulated cloud did not start"; }
  sleep 0.1
done
grep -q '^ready ' "$WS/simcloud/stdout" || die "the simulated cloud did not get ready"
cp "$WS/simcloud/ca.pem" "$WS/etc/ca-certificates.crt"
bind "$WS/etc/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
note "simulated cloud ready: $(sed -n 's/^ready //p' "$WS/simcloud/stdout")"

/usr/sbin/sshd -f /etc/ssh/sshd_config -E "$WS/sshd.log"
for _ in $(seq 1 100); do [[ -s /run/sshd.pid ]] && break; sleep 0.05; done
[[ "$(systemctl is-active sshd.service)" == active ]] || die "sshd did not start: $(cat "$WS/sshd.log")"
note "sshd running (pid $(cat /run/sshd.pid))"

cat >"$WS/config.yml" <<EOF
logDir: ${WS}/logs
mapFilePath: ${WS}/state/sessions.json
jobInterval: 2s
stopSleep: 1s
controlPlaneCadence: 5
sessionCollectionFileUpdateCount: 3
circuitbreakers:
  maxRequestsInHalfOpen: 1
  countResetIntervalHours: 24
  timeoutUntilHalfOpenMins: 15
  stateConsecutiveFailuresBeforeTrip: 5
EOF

export VZ_WS="$WS" VZ_REPO="$REPO" VZ_BIN="$bin_dir" VZ_CONFIG="$WS/config.yml" \
  VZ_MAP_FILE="$WS/state/sessions.json" VZ_LOG_DIR="$WS/logs" VZ_COOKIE="$COOKIE" \
  VZ_SIMCLOUD_LOG="$WS/simcloud.log" VZ_SSHD_LOG="$WS/sshd.log" \
  SIMCLOUD_CONTROL="$SIMCLOUD_CONTROL_ADDR" VZ_SIMCTL="$REPO/tools/simcloud/simctl.py"
unset VZ_WORLD_INSIDE
set +e
"$@"
status=$?
set -e
exit "$status"
