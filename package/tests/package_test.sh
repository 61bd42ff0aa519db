#!/usr/bin/env bash
# The Debian package, built from the programs of this build:
#
#   package/tests/package_test.sh BIN_DIR WORK_DIR
#
# 1. builds the packages (package/build_deb.sh) into WORK_DIR;
# 2. checks their contents and metadata: files, owners and modes, conffiles, version,
#    dependencies against the libraries the programs load, symbol table kept and DWARF
#    moved to the debug package, the configuration file's values;
# 3. runs lintian: no error, no unused override, every warning listed in docs/operating.md;
# 4. as root, inside new mount, network, PID and UTS namespaces where overlays with tmpfs
#    upper layers cover /etc, /usr and /var (so that the machine is unchanged): installs
#    the package on a host without the host agent's directories, starts the installed
#    plugin with the installed vezevodu-host as the host agent would and checks its Status
#    answer, shows the sessions collection with the installed vezevodu-sessions, upgrades
#    over a running plugin, removes and purges the package, and checks what must remain and
#    what must go.
# Steps 1 to 3 run as any user; without root (or unshare) step 4 is skipped and the test
# ends with 77 (skipped).
set -euo pipefail
trap 'echo "package_test.sh: line $LINENO: a command failed" >&2' ERR

readonly EXIT_SKIP=77
readonly SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# What the package installs and the directories its maintainer scripts manage.
readonly PLUGIN=/usr/libexec/tovrik-cloud-agent/plugins/bastions/vezevodu
readonly HOST=/usr/bin/vezevodu-host
readonly SESSIONS=/usr/bin/vezevodu-sessions
readonly CONFIG=/etc/tovrik-cloud-agent/plugins/bastions/config.yml
readonly LOG_DIR=/var/log/tovrik-cloud-agent/plugins/bastions
readonly STATE_DIR=/var/lib/tovrik-cloud-agent/plugins/bastions
readonly AGENT_TMP_DIR=/var/lib/tovrik-cloud-agent/tmp
readonly COOKIE=7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37

failures=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_eq WHAT GOT WANT
expect_eq() {
  if [[ "$2" == "$3" ]]; then ok "$1"; else fail "$1: got [$2], want [$3]"; fi
}
# expect WHAT COMMAND...: the command succeeds.
expect() {
  local what="$1"
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
}
# The owner and mode of a path: "755 root:root".
mode_owner() { stat -c '%a %U:%G' "$1"; }

(($# == 2)) || { echo "usage: package_test.sh BIN_DIR WORK_DIR" >&2; exit 2; }
BIN_DIR="$(cd "$1" && pwd)"
mkdir -p "$2"
WORK="$(cd "$2" && pwd)"

# ==== Inside the namespaces (step 4) =====================================================
if [[ "${VZ_PACKAGE_TEST_INSIDE:-}" == "1" ]]; then
  # Never send a packet anywhere but here: the only interface must be loopback.
  links="$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//')"
  [[ "$links" == "lo" ]] || { echo "ABORT: not in a private network namespace" >&2; exit 70; }
  # Nothing below may be mounted in the machine's own mount namespace.
  [[ -n "${VZ_PACKAGE_TEST_OUTER_MNT:-}" && "$(readlink /proc/self/ns/mnt)" != \
    "$VZ_PACKAGE_TEST_OUTER_MNT" ]] || { echo "ABORT: not in a private mount namespace" >&2; exit 70; }
  deb="$WORK/debs/$(cat "$WORK/debs/main")"
  dbgsym_deb="$WORK/debs/$(cat "$WORK/debs/dbgsym")"
  version="$(cat "$WORK/debs/version")"

  # Every write below lands in tmpfs: /etc, /usr and /var are overlays over the real ones.
  scratch="$WORK/ns"
  mount -t tmpfs -o mode=0700 vezevodu-package-test "$scratch"
  for d in etc usr var; do
    mkdir -p "$scratch/$d/upper" "$scratch/$d/work"
    mount -t overlay vezevodu-package-test \
      -o "lowerdir=/$d,upperdir=$scratch/$d/upper,workdir=$scratch/$d/work" "/$d"
    [[ "$(findmnt -n -o FSTYPE --mountpoint "/$d")" == overlay ]] ||
      { echo "ABORT: /$d is not covered" >&2; exit 70; }
  done
  # A host without the host agent: none of its directories exist yet.
  rm -rf /var/lib/tovrik-cloud-agent /var/log/tovrik-cloud-agent /etc/tovrik-cloud-agent \
    /usr/libexec/tovrik-cloud-agent
  # Nobody reads manuals in here: skip man-db's index update.
  rm -f /var/lib/man-db/auto-update
  export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
  cd /

  # ---- Install ----
  if dpkg -i "$deb" >"$scratch/install.log" 2>&1; then ok "dpkg -i"; else
    cat "$scratch/install.log" >&2
    fail "dpkg -i"
    finish
  fi
  expect_eq "installed status" "$(dpkg-query -W -f='${Status} ${Version}' vezevodu)" \
    "install ok installed $version"
  for f in "$PLUGIN" "$HOST" "$SESSIONS"; do expect "$f is executable" test -x "$f"; done
  expect_eq "registered conffile" \
    "$(dpkg-query -W -f='${Conffiles}' vezevodu | awk 'NF {print $1}')" "$CONFIG"
  expect_eq "log directory made by postinst" "$(mode_owner "$LOG_DIR")" "744 root:root"
  expect_eq "state directory made by postinst" "$(mode_owner "$STATE_DIR")" "755 root:root"
  expect_eq "agent's temporary directory made by postinst" "$(mode_owner "$AGENT_TMP_DIR")" \
    "700 root:root"
  expect_eq "nothing started by the installation" "$(pgrep -c -x vezevodu || true)" "0"

  # ---- The installed plugin, started the way the host agent starts it ----
  out="$(TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE="$COOKIE" "$HOST" --timeout 60 status shutdown -- \
    "$PLUGIN" 2>"$scratch/run.err")" || true
  expect_eq "Status of the installed plugin" "$(grep '^status: ' <<<"$out")" \
    "status: name=\"Vezevodu\" version=\"$version\" status=\"stopped\" messages=[]"
  expect_eq "the plugin ended on shutdown" "$(grep '^exit: ' <<<"$out")" "exit: status=0"
  log="$LOG_DIR/bastions.log"
  expect "the installed plugin logs into its log directory" test -s "$log"
  expect "the FIPS self-check found OpenSSL symbols in the installed plugin" \
    grep -Eq 'found [1-9][0-9]* OpenSSL symbols' "$log"
  expect "the FIPS self-check passed" grep -q 'FIPS compliance check successful' "$log"
  ((failures == 0)) || { echo "$out"; cat "$scratch/run.err" "$log" || true; } >&2

  # ---- Upgrade over a running plugin ----
  # The sessions collection as the plugin leaves it between iterations, and an
  # administrator's change to the configuration.
  cat >"$STATE_DIR/sessions.json" <<'EOF'
{
    "latestTransactionID": 7,
    "existingSessionRecordsMap": {
        "xrid1.bastionsession.zc1.apt.upgrade0001": {
            "sessionDetails": {
                "sessionId": "xrid1.bastionsession.zc1.apt.upgrade0001",
                "desiredSessionState": "ACTIVE",
                "port": 22,
                "sessionUserName": "demo",
                "keyDetails": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDemoUpgradeKeyForThePackageTest demo@instance.test",
                "sessionCreationTime": 1765792800000,
                "sessionTtlInSeconds": 10800,
                "sessionExpireTime": 1765803600000
            },
            "sessionState": "ACTIVE",
            "lifecycleDetails": "0000"
        }
    }
}
EOF
  cp "$STATE_DIR/sessions.json" "$STATE_DIR/sessions.json_backup"
  echo "# kept across upgrades" >>"$CONFIG"
  sums_before="$(cd "$STATE_DIR" && sha256sum sessions.json sessions.json_backup)"
  # The installed command finds the collection through the installed configuration and
  # only reads it (the checksums above are compared after the upgrade).
  shown="$("$SESSIONS" 2>"$scratch/sessions.err")" || fail "vezevodu-sessions failed"
  expect_eq "vezevodu-sessions shows the recorded session" \
    "$(awk 'NR == 2 {print $1, $2, $3, $4}' <<<"$shown")" \
    "xrid1.bastionsession.zc1.apt.upgrade0001 demo ACTIVE 0000"
  expect_eq "vezevodu-sessions writes nothing to standard error" "$(cat "$scratch/sessions.err")" ""
  config_before="$(sha256sum <"$CONFIG")"
  go="$scratch/go"
  TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE="$COOKIE" "$HOST" --timeout 120 status await-file "$go" \
    status shutdown -- "$PLUGIN" >"$scratch/running.out" 2>"$scratch/running.err" &
  host_pid=$!
  for _ in $(seq 1 600); do
    grep -q '^status: ' "$scratch/running.out" && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  expect "the plugin runs before the upgrade" grep -q '^status: ' "$scratch/running.out"
  if dpkg -i "$deb" >"$scratch/upgrade.log" 2>&1; then ok "dpkg -i over the running plugin"; else
    cat "$scratch/upgrade.log" >&2
    fail "dpkg -i over the running plugin"
  fi
  touch "$go"
  wait "$host_pid" || true
  expect_eq "the running plugin still answers after the upgrade" \
    "$(grep -c '^status: name="Vezevodu"' "$scratch/running.out")" "2"
  expect_eq "the running plugin ended on shutdown" \
    "$(grep '^exit: ' "$scratch/running.out")" "exit: status=0"
  expect_eq "the upgrade kept the sessions collection and its backup" \
    "$(cd "$STATE_DIR" && sha256sum sessions.json sessions.json_backup)" "$sums_before"
  expect_eq "the upgrade kept the administrator's configuration" "$(sha256sum <"$CONFIG")" \
    "$config_before"

  # ---- The debug package ----
  if dpkg -i "$dbgsym_deb" >"$scratch/dbgsym.log" 2>&1; then ok "dpkg -i vezevodu-dbgsym"; else
    cat "$scratch/dbgsym.log" >&2
    fail "dpkg -i vezevodu-dbgsym"
  fi
  id="$(readelf -n "$PLUGIN" | sed -n 's/^ *Build ID: *//p')"
  expect "the plugin's debugging information is found by its build id" \
    test -s "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"

  # The host agent and another plugin keep files beside this plugin's.
  others=(/var/log/tovrik-cloud-agent/agent.log /var/log/tovrik-cloud-agent/plugins/other/other.log
    /var/lib/tovrik-cloud-agent/plugins/other/state.json "$AGENT_TMP_DIR/agent.state")
  for f in "${others[@]}"; do
    mkdir -p "$(dirname "$f")"
    echo "kept" >"$f"
  done

  # ---- Remove: programs go; configuration, state and logs stay ----
  if dpkg -r vezevodu-dbgsym vezevodu >"$scratch/remove.log" 2>&1; then ok "dpkg -r"; else
    cat "$scratch/remove.log" >&2
    fail "dpkg -r"
  fi
  expect_eq "status after removal" "$(dpkg-query -W -f='${Status}' vezevodu)" \
    "deinstall ok config-files"
  for f in "$PLUGIN" "$HOST" "$SESSIONS" /usr/share/man/man8/vezevodu.8.gz \
    /usr/share/man/man1/vezevodu-sessions.1.gz; do
    expect "removal deletes $f" test ! -e "$f"
  done
  expect_eq "removal keeps the administrator's configuration" "$(sha256sum <"$CONFIG")" \
    "$config_before"
  expect_eq "removal keeps the sessions collection" \
    "$(cd "$STATE_DIR" && sha256sum sessions.json sessions.json_backup)" "$sums_before"
  expect "removal keeps the log" test -s "$log"

  # ---- Purge: this plugin's configuration, state and logs go; nothing else ----
  if dpkg -P vezevodu >"$scratch/purge.log" 2>&1; then ok "dpkg -P"; else
    cat "$scratch/purge.log" >&2
    fail "dpkg -P"
  fi
  expect "purge forgets the package" test -z "$(dpkg-query -W -f='${Status}' vezevodu 2>/dev/null |
    grep -v 'not-installed')"
  for p in "$CONFIG" "$STATE_DIR" "$LOG_DIR"; do expect "purge deletes $p" test ! -e "$p"; done
  for f in "${others[@]}"; do
    expect_eq "purge keeps $f" "$(cat "$f" 2>/dev/null)" "kept"
  done
  expect_eq "purge keeps the agent's temporary directory" "$(mode_owner "$AGENT_TMP_DIR")" \
    "700 root:root"
  finish
fi

# ==== Outside: build and inspect (steps 1 to 3) ==========================================
rm -rf "$WORK"
mkdir -p "$WORK/debs" "$WORK/x/main" "$WORK/x/dbgsym"
mapfile -t debs < <(bash "$SRC/package/build_deb.sh" "$BIN_DIR" "$WORK/debs")
((${#debs[@]} == 2)) || { echo "build_deb.sh made no packages" >&2; exit 1; }
deb="${debs[0]}"
dbgsym_deb="${debs[1]}"
version="$(sed -n 's/^inline constexpr std::string_view kPluginVersion = "\(.*\)";$/\1/p' \
  "$SRC/plugins/bastions/internal/plugin/bastions_plugin.h")"
arch="$(dpkg --print-architecture)"
basename "$deb" >"$WORK/debs/main"
basename "$dbgsym_deb" >"$WORK/debs/dbgsym"
echo "$version" >"$WORK/debs/version"

# ---- Metadata ----
expect_eq "file name" "$(basename "$deb")" "vezevodu_${version}_${arch}.deb"
expect_eq "debug package file name" "$(basename "$dbgsym_deb")" \
  "vezevodu-dbgsym_${version}_${arch}.deb"
field() { dpkg-deb -f "$1" "$2"; }
expect_eq "Package" "$(field "$deb" Package)" vezevodu
expect_eq "Version is what Status reports" "$(field "$deb" Version)" "$version"
expect_eq "Architecture" "$(field "$deb" Architecture)" "$arch"
expect_eq "Section" "$(field "$deb" Section)" admin
expect "Maintainer" test -n "$(field "$deb" Maintainer)"
expect "Description" test -n "$(field "$deb" Description)"
expect_eq "debug package Depends" "$(field "$dbgsym_deb" Depends)" "vezevodu (= $version)"
expect_eq "debug package Section" "$(field "$dbgsym_deb" Section)" debug

# The contents: every file and link with owner and mode, and nothing else.
listing() { # listing DEB: "mode owner path" of every entry that is not a directory
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $1, $2, $6 ($7 == "->" ? " -> " $8 : "")}' | sort
}
want_main="$(sort <<EOF
-rw-r--r-- root/root .$CONFIG
-rw-r--r-- root/root ./usr/share/doc/vezevodu/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/vezevodu/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/vezevodu
-rw-r--r-- root/root ./usr/share/man/man1/vezevodu-host.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/vezevodu-sessions.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/vezevodu.8.gz
-rwxr-xr-x root/root .$HOST
-rwxr-xr-x root/root .$SESSIONS
-rwxr-xr-x root/root .$PLUGIN
EOF
)"
expect_eq "contents of the package" "$(listing "$deb")" "$want_main"
expect_eq "directories of the package are root's, mode 755" \
  "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')" ""
dpkg-deb -R "$deb" "$WORK/x/main"
dpkg-deb -R "$dbgsym_deb" "$WORK/x/dbgsym"
expect_eq "conffiles" "$(cat "$WORK/x/main/DEBIAN/conffiles")" "$CONFIG"
for s in postinst postrm; do
  expect "$s is executable" test -x "$WORK/x/main/DEBIAN/$s"
done
expect_eq "changelog's newest entry" \
  "$(zcat "$WORK/x/main/usr/share/doc/vezevodu/changelog.Debian.gz" | head -n1 |
    sed -n 's/^vezevodu (\([^)]*\)).*/\1/p')" "$version"

# Dependencies: exactly the packages of the shared libraries that the programs load: those
# the dynamic loader maps, and libcurl, which the plugin opens at its first request.
loaded_at_exec="$(for p in "$PLUGIN" "$HOST" "$SESSIONS"; do
  readelf -d "$WORK/x/main$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | sort -u)"
expect "libcurl is not mapped at exec" test -z "$(grep libcurl <<<"$loaded_at_exec" || true)"
needed="$(printf '%s\nlibcurl.so.4\n' "$loaded_at_exec" | sort -u)"
# The package of a library: the one holding it in this architecture's library directory.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
lib_packages="$(while read -r lib; do
  { dpkg -S "*/$multiarch/$lib" 2>/dev/null || true; } |
    awk -v lib="/$multiarch/$lib" 'substr($NF, length($NF) - length(lib) + 1) == lib' |
    sed 's/: [^ ]*$//' | tr ',' '\n' | sed 's/^ *//; s/:.*//'
done <<<"$needed" | sort -u)"
depends="$(field "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)"
expect_eq "Depends names the packages of the loaded libraries" "$depends" "$lib_packages"
expect "every dependency carries a minimum version" \
  test -z "$(field "$deb" Depends | tr ',' '\n' | grep -v '(>= ' || true)"
for p in libc6 libstdc++6 libssl3 libcurl4 zlib1g; do
  expect "Depends names $p" grep -qx "$p" <<<"$depends"
done
# Once the gRPC stack is linked statically, nothing of it may be depended on, and only
# the C and C++ runtimes, OpenSSL, libcurl and zlib remain.
if ! grep -Eq '^lib(grpc|gpr|protobuf|absl|upb|re2|cares|address_sorting)' <<<"$needed"; then
  expect_eq "only the runtimes, OpenSSL, libcurl and zlib are depended on" \
    "$(grep -Evx 'libc6|libstdc\+\+6|libgcc-s1|libssl3|libcurl4|zlib1g' <<<"$depends" || true)" ""
else
  echo "note: the programs load gRPC libraries from the system: $(grep -E \
    '^lib(grpc|gpr|protobuf|absl|upb|re2|cares|address_sorting)' <<<"$needed" | tr '\n' ' ')"
fi

# Symbols: the plugin keeps its symbol table (the FIPS self-check counts OpenSSL symbols in
# it) and loses its DWARF, which the debug package holds under the build id.
sections() { readelf -S -W "$1" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
plugin_sections="$(sections "$WORK/x/main$PLUGIN")"
expect "the plugin keeps its symbol table" grep -qx '.symtab' <<<"$plugin_sections"
expect "the plugin's symbol table holds OpenSSL symbols" \
  test "$(nm "$WORK/x/main$PLUGIN" | grep -c ' U SSL_CTX_new')" -ge 1
expect_eq "the plugin carries no DWARF" "$(grep '^\.debug_' <<<"$plugin_sections" || true)" ""
for p in "$HOST" "$SESSIONS"; do
  expect_eq "$(basename "$p") carries no DWARF" \
    "$(sections "$WORK/x/main$p" | grep '^\.debug_' || true)" ""
done
debug_files=""
for p in "$PLUGIN" "$HOST" "$SESSIONS"; do
  id="$(readelf -n "$WORK/x/main$p" | sed -n 's/^ *Build ID: *//p')"
  f="./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  debug_files+="-rw-r--r-- root/root $f"$'\n'
  expect "the debugging information of $p holds its DWARF" \
    grep -qx '.debug_info' <<<"$(sections "$WORK/x/dbgsym/$f")"
done
expect_eq "contents of the debug package" "$(listing "$dbgsym_deb")" \
  "$(sort <<<"${debug_files}lrwxrwxrwx root/root ./usr/share/doc/vezevodu-dbgsym -> vezevodu")"

# The configuration carries every value the plugin has no default for, and puts the state
# and the logs where the maintainer scripts make and purge them.
config="$WORK/x/main$CONFIG"
value() { sed -n "s/^$1: *\([^ #]*\).*/\1/p" "$config"; }
expect_eq "logDir" "$(value logDir)" "$LOG_DIR"
expect_eq "mapFilePath" "$(value mapFilePath)" "$STATE_DIR/sessions.json"
for k in controlPlaneCadence sessionCollectionFileUpdateCount; do
  expect "$k is a positive number" grep -Eq '^[1-9][0-9]*$' <<<"$(value "$k")"
done
for k in maxRequestsInHalfOpen countResetIntervalHours timeoutUntilHalfOpenMins \
  stateConsecutiveFailuresBeforeTrip; do
  expect "circuitbreakers.$k is set" \
    grep -Eq "^  $k: [0-9]+$" <(sed -n '/^circuitbreakers:/,/^[^ #]/p' "$config")
done

# ---- Lint ----
lint_out="$WORK/lintian.txt"
# With --show-overrides lintian's exit status counts overridden tags too; the verdict is
# read from the tags: "E:" is an error that no override explains ("O:" is one that does).
lint_status=0
lintian --fail-on error --info --show-overrides "$deb" "$dbgsym_deb" >"$lint_out" 2>&1 ||
  lint_status=$?
if ((lint_status != 0 && lint_status != 2)); then
  cat "$lint_out" >&2
  fail "lintian did not run (status $lint_status)"
fi
expect_eq "lintian reports no error" "$(grep '^E:' "$lint_out" || true)" ""
expect_eq "every lintian override is used" \
  "$(grep -E 'unused-override|mismatched-override' "$lint_out" || true)" ""
install_section="$(sed -n '/^## Install$/,/^## /p' "$SRC/docs/operating.md")"
for tag in $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$lint_out" | sort -u); do
  expect "lintian warning $tag is explained in docs/operating.md" grep -q -- "$tag" <<<"$install_section"
done

# ---- Installed, run, upgraded, removed and purged in namespaces ----
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "skipping the installation: needs root and unshare" >&2
  ((failures)) && finish
  exit "$EXIT_SKIP"
fi
known_before="$(dpkg-query -W -f='${Status}' vezevodu 2>/dev/null || true)"
present_before="$(ls -d /usr/libexec/tovrik-cloud-agent /etc/tovrik-cloud-agent \
  /var/log/tovrik-cloud-agent "$STATE_DIR" 2>/dev/null || true)"
mkdir -p "$WORK/ns"
inside=0
VZ_PACKAGE_TEST_INSIDE=1 VZ_PACKAGE_TEST_OUTER_MNT="$(readlink /proc/self/ns/mnt)" unshare --mount --net --pid --uts --fork --mount-proc \
  --propagation private /usr/bin/env bash "${BASH_SOURCE[0]}" "$BIN_DIR" "$WORK" || inside=$?
((inside == 0)) || fail "inside the namespaces (status $inside)"
expect_eq "the machine's package database is unchanged" \
  "$(dpkg-query -W -f='${Status}' vezevodu 2>/dev/null || true)" "$known_before"
expect_eq "the machine's files are unchanged" "$(ls -d /usr/libexec/tovrik-cloud-agent \
  /etc/tovrik-cloud-agent /var/log/tovrik-cloud-agent "$STATE_DIR" 2>/dev/null || true)" \
  "$present_before"
finish
