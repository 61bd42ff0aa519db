#!/usr/bin/env bash
# The demo's story, told inside the private world of tools/e2e/world.sh (scripts/demo.sh
# runs it there): the plugin grants a bastion session's SSH key, a real ssh login uses it,
# the session ends, the key goes, the login is refused, the plugin stops cleanly.
set -euo pipefail

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
explain() { printf '%s\n' "$@"; }
show() { printf '   $ %s\n' "$*"; "$@" 2>&1 | sed 's/^/   /'; }
simctl() { /usr/bin/python3 -B "$VZ_SIMCTL" "$@"; }
keys_file=/home/demo/.ssh/authorized_keys
ssh_demo() {
  ssh -F /dev/null -i "$VZ_WS/session_key" -p 22 -o BatchMode=yes -o IdentitiesOnly=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10 \
    -o LogLevel=ERROR demo@127.0.0.1 "$@"
}
wait_for() { # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "   (gave up after ${limit} s waiting for: $what)" >&2
  return 1
}
key_present() { grep -qF "$(cut -d' ' -f2 "$VZ_WS/session_key.pub")" "$keys_file" 2>/dev/null; }
key_absent() { ! key_present; }
reported() { simctl reports | grep -q "\"lifecycleState\": \"$1\""; }

say "5. Inside a private world of its own"
explain "This machine's network is out of reach: the only network interface here is the" \
  "loopback interface, which also carries 169.254.169.254, the address where a cloud" \
  "instance finds its metadata service. Files under /etc are replaced by fixtures."
show ip -brief address
explain "" "The cloud's host names all lead to this machine (a private /etc/hosts):"
show cat /etc/hosts
explain "" "A simulated cloud answers there: the instance metadata, the token endpoint that" \
  "turns the instance's certificate into a security token, the data plane that lists the" \
  "sessions of this host and the control plane that receives its reports. Its own test CA" \
  "is the only one trusted here (/etc/ssl/certs/ca-certificates.crt)."
show simctl info
explain "" "A real OpenSSH server listens on port 22, for key logins only. The user 'demo' has" \
  "no password and, so far, no authorized keys:"
show grep -E '^(Port|PubkeyAuthentication|PasswordAuthentication|AuthorizedKeysFile|DenyUsers)' /etc/ssh/sshd_config
show ls -la /home/demo/.ssh

say "6. Starting the plugin the way the host agent does"
explain "vezevodu-host starts build/bin/vezevodu with the handshake cookie, connects to its" \
  "socket and calls Start. Start authenticates as the instance (certificate from the metadata" \
  "service, token from the token endpoint), then runs the session synchronization at once" \
  "and every 2 seconds (the demo's configuration):"
show cat "$VZ_CONFIG"
go="$VZ_WS/go-stop"
"$VZ_BIN/vezevodu-host" --cookie "$VZ_COOKIE" --timeout 300 \
  --plugin-stderr "$VZ_WS/plugin.stderr" status start await-file "$go" stop shutdown wait \
  -- "$VZ_BIN/vezevodu" -agent-config "$VZ_CONFIG" >"$VZ_WS/host.out" 2>"$VZ_WS/host.err" &
host_pid=$!
if ! wait_for 30 "the answer to Start" grep -q '^start: ' "$VZ_WS/host.out"; then
  cat "$VZ_WS/host.out" "$VZ_WS/host.err" >&2
  exit 1
fi
sed 's/^/   host driver: /' "$VZ_WS/host.out"
if ! grep -q '^start: success=true' "$VZ_WS/host.out"; then
  explain "" "Start failed; the plugin's log says why:"
  tail -n 20 "$VZ_LOG_DIR/bastions.log" >&2
  exit 1
fi

say "7. Granting a session"
explain "A person asks the bastion service for a session to demo@this-host on port 22 and" \
  "brings a fresh SSH key pair. We make one and tell the simulated cloud about the session:"
ssh-keygen -q -t ed25519 -N '' -C "bastion session S-demo" -f "$VZ_WS/session_key"
show cat "$VZ_WS/session_key.pub"
show simctl add-session --id S-demo --user demo --port 22 --key-file "$VZ_WS/session_key.pub" --ttl 3600
explain "" "Within one iteration the plugin fetches the session list, checks that sshd accepts" \
  "key logins on port 22 and that 'demo' exists and is not denied, and adds the key:"
wait_for 30 "the session's key in $keys_file" key_present
show cat "$keys_file"

say "8. Logging in with the session's key (a real ssh login)"
show ssh_demo 'echo "hello from $(id -un) on $(hostname)"'

say "9. The reports the control plane received"
explain "The plugin reports every session's state; ACTIVE with details 0000 means installed:"
wait_for 30 "the ACTIVE report" reported ACTIVE
show simctl reports

say "10. Ending the session"
explain "The session is ended in the service (its desired state becomes TERMINATE):"
show simctl end-session S-demo
wait_for 30 "the key removed" key_absent
explain "" "The plugin removed the key at its next iteration; the file no longer holds it:"
show cat "$keys_file"
explain "" "The same login is now refused:"
set +e
ssh_demo true 2>&1 | sed 's/^/   /'
status=${PIPESTATUS[0]}
set -e
echo "   ssh exit status: $status (255: the server refused the key)"
[[ $status -eq 255 ]] || { echo "the login was not refused" >&2; exit 1; }
wait_for 30 "the DELETED report" reported DELETED
explain "" "And the control plane heard that the session's key is gone (DELETED):"
show simctl reports

say "11. Stopping and shutting down"
explain "A second session is granted so that Stop has a key to remove. Stop waits the stop" \
  "sleep (1 s here), lets a run in progress finish, removes every key it installed and" \
  "deletes its session collection files; Shutdown then ends the process."
ssh-keygen -q -t ed25519 -N '' -C "bastion session S-second" -f "$VZ_WS/second_key"
simctl add-session --id S-second --user demo --port 22 --key-file "$VZ_WS/second_key.pub" \
  --ttl 3600 >/dev/null
wait_for 30 "the second key" grep -qF "$(cut -d' ' -f2 "$VZ_WS/second_key.pub")" "$keys_file"
show cat "$keys_file"
show ls "$(dirname "$VZ_MAP_FILE")"
touch "$go"
set +e
wait "$host_pid"
host_status=$?
set -e
sed 's/^/   host driver: /' "$VZ_WS/host.out"
echo "   host driver exit status: $host_status"
explain "" "After Stop the authorized keys file holds no session key, and the collection files are gone:"
show cat "$keys_file"
show ls "$(dirname "$VZ_MAP_FILE")"

say "12. The plugin's log (last lines)"
tail -n 15 "$VZ_LOG_DIR/bastions.log" | sed 's/^/   /'

if [[ $host_status -ne 0 ]] || ! grep -q '^exit: status=0' "$VZ_WS/host.out" \
  || ! grep -q '^stop: success=true' "$VZ_WS/host.out" || [[ -s "$keys_file" ]]; then
  echo "The plugin did not stop cleanly." >&2
  exit 1
fi
say "Done: granted, logged in, ended, refused, reported, stopped and shut down with status 0."
