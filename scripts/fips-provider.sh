#!/usr/bin/env bash
# The OpenSSL FIPS provider that the tests of FIPS-mode hosts use: built from Debian's own
# `openssl` source package (the 3.0 line of the host's library), installed with
# `openssl fipsinstall`, cached outside the tree.
#
#   scripts/fips-provider.sh              builds the provider unless a usable one is cached,
#                                         and prints the cache directory
#   scripts/fips-provider.sh --cached     prints the cache directory of a usable provider,
#                                         or fails without building one
#   scripts/fips-provider.sh [--cached] [--as-host] -- COMMAND [ARG...]
#                                         runs COMMAND with VZ_FIPS_PROVIDER_DIR set to that
#                                         directory; with --as-host also OPENSSL_CONF and
#                                         OPENSSL_MODULES of a FIPS host using it
#
# Exit status 77 (a skipped test) when a provider is needed but none is cached and this is
# not root, who alone may build one.
# The cache directory ($VZ_FIPS_CACHE, default /var/cache/vezevodu-fips) holds one
# directory per source version built, e.g. /var/cache/vezevodu-fips/3.0.22-1~deb12u2/, with
#   fips.so            the provider module
#   fipsmodule.cnf     its module configuration, written by `openssl fipsinstall`
#   openssl-fips.cnf   a host configuration that activates it: the `fips` and `base`
#                      providers and `default_properties = fips=yes`
#   version            the source version
#
# Fetching needs Debian's archive only. The `deb-src` entries are derived from the machine's
# own Debian sources list (deb822 /etc/apt/sources.list.d/debian.sources, else the one-line
# /etc/apt/sources.list) and live in a private apt directory with its own package lists,
# which is removed afterwards: the machine's apt configuration and lists are never changed.
set -euo pipefail

readonly CACHE_ROOT="${VZ_FIPS_CACHE:-/var/cache/vezevodu-fips}"
readonly DEB822_SOURCES=/etc/apt/sources.list.d/debian.sources
readonly ONE_LINE_SOURCES=/etc/apt/sources.list

die() { echo "fips-provider.sh: $*" >&2; exit 1; }
note() { echo "fips-provider.sh: $*" >&2; }

readonly EXIT_SKIP=77
cached_only=0
as_host=0
command=()
while (($#)); do
  case "$1" in
    --cached) cached_only=1; shift ;;
    --as-host) as_host=1; shift ;;
    --) shift; command=("$@"); break ;;
    *) echo "usage: $0 [--cached] [--as-host] [-- COMMAND [ARG...]]" >&2; exit 2 ;;
  esac
done
((${#command[@]})) || ((!as_host)) || { echo "$0: --as-host needs a command" >&2; exit 2; }

# Prints the directory, or runs the command with it.
finish() {
  if ((${#command[@]} == 0)); then
    echo "$1"
    exit 0
  fi
  export VZ_FIPS_PROVIDER_DIR="$1"
  if ((as_host)); then
    export OPENSSL_CONF="$1/openssl-fips.cnf" OPENSSL_MODULES="$1"
  fi
  exec "${command[@]}"
}

host_version="$(dpkg-query -W -f='${Version}' libssl3 2>/dev/null)" ||
  die "the host's OpenSSL library (libssl3) is not installed"
# "3.0" of "3.0.19-1~deb12u2": a provider of the same release line fits the host library.
host_line="$(sed -E 's/^([0-9]+\.[0-9]+)\..*/\1/' <<<"$host_version")"

usable() { # usable DIR: a complete cache entry of the host library's release line
  [[ -s "$1/fips.so" && -s "$1/fipsmodule.cnf" && -s "$1/openssl-fips.cnf" && -s "$1/version" ]] &&
    [[ "$(sed -E 's/^([0-9]+\.[0-9]+)\..*/\1/' "$1/version")" == "$host_line" ]]
}

# A cached build of the host's own version first, then any of the same release line.
find_cached() {
  local d
  if usable "$CACHE_ROOT/$host_version"; then
    echo "$CACHE_ROOT/$host_version"
    return 0
  fi
  for d in "$CACHE_ROOT"/*/; do
    d="${d%/}"
    if usable "$d"; then echo "$d"; return 0; fi
  done
  return 1
}

if dir="$(find_cached)"; then
  finish "$dir"
fi
if [[ $(id -u) -ne 0 ]]; then
  note "no FIPS provider is cached in $CACHE_ROOT, and building one needs root"
  exit "$EXIT_SKIP"
fi
((cached_only)) && die "no FIPS provider is cached in $CACHE_ROOT (run scripts/fips-provider.sh)"
for tool in apt-get dpkg-source make perl gcc openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/setup.sh installs it)"
done

mkdir -p "$CACHE_ROOT"
# One build at a time on this machine; a second caller waits and then finds the cache.
exec 9>"$CACHE_ROOT/.lock"
flock 9
if dir="$(find_cached)"; then
  finish "$dir"
fi

work="$(mktemp -d /tmp/vezevodu-fips.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# apt downloads as its unprivileged user, which must reach the private directories.
chmod 0755 "$work"
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
  "$work/src"
chmod -R 0755 "$apt_dir"

# The temporary deb-src entries: the machine's Debian entries with "deb" turned into "deb-src".
if [[ -f "$DEB822_SOURCES" ]]; then
  awk '
    function flush() {
      if (is_deb && !disabled && stanza != "") printf "%s\n", stanza
      stanza = ""; is_deb = 0; disabled = 0
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    /^Types:/ { is_deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/); stanza = stanza "Types: deb-src\n"; next }
    /^Enabled:[[:space:]]*(no|false)[[:space:]]*$/ { disabled = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
' "$DEB822_SOURCES" >"$apt_dir/sources.list.d/deb-src.sources"
  grep -q '^Types: deb-src' "$apt_dir/sources.list.d/deb-src.sources" ||
    die "$DEB822_SOURCES has no enabled \"deb\" entry"
elif [[ -f "$ONE_LINE_SOURCES" ]]; then
  sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$ONE_LINE_SOURCES" \
    >"$apt_dir/sources.list.d/deb-src.list"
  [[ -s "$apt_dir/sources.list.d/deb-src.list" ]] || die "$ONE_LINE_SOURCES has no \"deb\" entry"
else
  die "neither $DEB822_SOURCES nor $ONE_LINE_SOURCES exists"
fi
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
note "fetching the lists of Debian's source packages (private apt directory)"
apt-get "${apt_opts[@]}" -q update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; die "apt-get update of the deb-src entries failed"; }

# The host's own version when the archive still has it, then the others of the same line,
# newest first (a mirror may lack the files of one version).
versions="$(apt-cache "${apt_opts[@]}" showsrc openssl | sed -n 's/^Version: //p' | sort -u)"
candidates=()
if grep -qxF "$host_version" <<<"$versions"; then candidates+=("$host_version"); fi
while read -r v; do
  [[ -n "$v" && "$v" != "$host_version" ]] || continue
  [[ "$(sed -E 's/^([0-9]+\.[0-9]+)\..*/\1/' <<<"$v")" == "$host_line" ]] && candidates+=("$v")
done < <(sort -u <<<"$versions" | sort -r -V)
((${#candidates[@]})) ||
  die "Debian's archive has no openssl source of the $host_line line (has: $(echo $versions))"

# apt fetches as its own unprivileged user where it can.
if id _apt >/dev/null 2>&1; then chown _apt "$work/src"; fi
want=""
for v in "${candidates[@]}"; do
  note "fetching the source of openssl $v (host library: $host_version)"
  if (cd "$work/src" && apt-get "${apt_opts[@]}" -q source --only-source "openssl=$v") \
    >"$work/apt-source.log" 2>&1; then
    want="$v"
    break
  fi
  sed -n 's/^E: /  /p' "$work/apt-source.log" >&2
  find "$work/src" -mindepth 1 -delete
done
[[ -n "$want" ]] || die "no openssl source of the $host_line line could be fetched"
note "building the FIPS provider of openssl $want"
srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)"
[[ -n "$srcdir" ]] || die "the source package did not unpack"

# Only what the provider needs: the generated headers and providers/fips.so.
jobs="${VZ_FIPS_JOBS:-2}"
(
  cd "$srcdir"
  ./Configure enable-fips no-tests >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  make -j"$jobs" build_generated >"$work/make.log" 2>&1 &&
    make -j"$jobs" providers/fips.so >>"$work/make.log" 2>&1 ||
    { tail -n 50 "$work/make.log" >&2; exit 1; }
) || die "building providers/fips.so failed"

dest="$CACHE_ROOT/$want"
tmp_dest="$CACHE_ROOT/.$want.partial"
rm -rf "$tmp_dest"
mkdir -p "$tmp_dest"
install -m 0644 "$srcdir/providers/fips.so" "$tmp_dest/fips.so"
openssl fipsinstall -module "$tmp_dest/fips.so" -out "$tmp_dest/fipsmodule.cnf" \
  >"$work/fipsinstall.log" 2>&1 ||
  { cat "$work/fipsinstall.log" >&2; die "openssl fipsinstall failed"; }
cat >"$tmp_dest/openssl-fips.cnf" <<EOF
# A FIPS host's OpenSSL configuration: the FIPS provider (with its module configuration)
# and the base provider, and only FIPS-approved algorithms by default.
# Use with OPENSSL_CONF=$dest/openssl-fips.cnf OPENSSL_MODULES=$dest
config_diagnostics = 1
openssl_conf = openssl_init

.include $dest/fipsmodule.cnf

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
fips = fips_sect
base = base_sect

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes
EOF
echo "$want" >"$tmp_dest/version"
rm -rf "$dest"
mv "$tmp_dest" "$dest"

# The provider must really be what a FIPS host runs: active under that configuration.
if ! OPENSSL_CONF="$dest/openssl-fips.cnf" OPENSSL_MODULES="$dest" openssl list -providers |
  awk '/^  [^ ]/ { p = $1 } p == "fips" && /status: active/ { ok = 1 } END { exit !ok }'; then
  rm -rf "$dest"
  die "the built provider does not activate"
fi
note "FIPS provider cached in $dest"
rm -rf "$work"
trap - EXIT
exec 9>&-
finish "$dest"
