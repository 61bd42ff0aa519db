#!/usr/bin/env bash
# Builds the Debian packages from binaries that are already built:
#
#   package/build_deb.sh BIN_DIR OUT_DIR
#
# BIN_DIR holds vezevodu, vezevodu-host and vezevodu-sessions (a build's bin/ directory),
# each with its DWARF or with the DWARF split off into <program>.debug beside it. Writes to
# OUT_DIR
#   vezevodu_<version>_<arch>.deb         the plugin, vezevodu-host, vezevodu-sessions,
#                                         configuration, manuals
#   vezevodu-dbgsym_<version>_<arch>.deb  their debugging information, by build id
# and keeps the staged trees in OUT_DIR/stage. The version is the one the plugin reports in
# Status; the changelog's newest entry must carry the same. Runs as any user: the files of
# the packages belong to root whoever builds them.
set -euo pipefail
umask 022

readonly SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly DEB_SRC="$SRC/package/debian"
readonly VERSION_HEADER="$SRC/plugins/bastions/internal/plugin/bastions_plugin.h"

# Where the package puts its programs; the host agent finds its plugins below its own
# libexec directory.
readonly PLUGIN_PATH=usr/libexec/tovrik-cloud-agent/plugins/bastions/vezevodu
readonly HOST_PATH=usr/bin/vezevodu-host
readonly SESSIONS_PATH=usr/bin/vezevodu-sessions
readonly CONFIG_PATH=etc/tovrik-cloud-agent/plugins/bastions/config.yml

die() { echo "build_deb.sh: $*" >&2; exit 1; }

(($# == 2)) || { echo "usage: package/build_deb.sh BIN_DIR OUT_DIR" >&2; exit 2; }
bin_dir="$(cd "$1" && pwd)"
mkdir -p "$2"
out_dir="$(cd "$2" && pwd)"
for b in vezevodu vezevodu-host vezevodu-sessions; do
  [[ -x "$bin_dir/$b" ]] || die "$bin_dir/$b is missing"
done

# The version: what Status answers, and the changelog's newest entry.
version="$(sed -n 's/^inline constexpr std::string_view kPluginVersion = "\(.*\)";$/\1/p' \
  "$VERSION_HEADER")"
[[ -n "$version" ]] || die "no kPluginVersion in $VERSION_HEADER"
changelog_version="$(dpkg-parsechangelog -l "$DEB_SRC/changelog" -S Version)"
[[ "$changelog_version" == "$version" ]] ||
  die "the plugin reports version $version but package/debian/changelog says $changelog_version"
# File times in the packages are those of the changelog entry (reproducible builds).
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$DEB_SRC/changelog" -S Timestamp)"
export SOURCE_DATE_EPOCH

stage="$out_dir/stage"
rm -rf "$stage"
mkdir -p "$stage/debian"
cp "$DEB_SRC/control" "$DEB_SRC/changelog" "$stage/debian/"
main="$stage/debian/vezevodu"
dbg="$stage/debian/vezevodu-dbgsym"

# ---- Programs and their debugging information -------------------------------------------
build_ids=()
# stage_program SOURCE DEST MODE: DEST gets SOURCE without DWARF; the DWARF goes to the
# debug package under the program's build id. MODE "keep-symtab" keeps the symbol table
# (the plugin's FIPS self-check counts OpenSSL symbols in it), "strip-all" drops it too.
stage_program() {
  local source="$1" dest="$main/$2" mode="$3" id
  id="$(readelf -n "$source" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')"
  [[ ${#id} -ge 4 ]] || die "$source has no build id"
  build_ids+=("$id")
  local debug_file="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  install -d "$(dirname "$dest")" "$(dirname "$debug_file")"
  # A build may have split the DWARF off already into SOURCE.debug (with the same build id).
  local dwarf="$source"
  if [[ -f "$source.debug" ]] &&
    [[ "$(readelf -n "$source.debug" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')" == "$id" ]]; then
    dwarf="$source.debug"
  fi
  objcopy --only-keep-debug --compress-debug-sections "$dwarf" "$debug_file"
  chmod 0644 "$debug_file"
  case "$mode" in
    keep-symtab) objcopy --strip-debug --remove-section=.comment "$source" "$dest" ;;
    strip-all) objcopy --strip-all --remove-section=.comment "$source" "$dest" ;;
    *) die "unknown strip mode $mode" ;;
  esac
  chmod 0755 "$dest"
}
stage_program "$bin_dir/vezevodu" "$PLUGIN_PATH" keep-symtab
stage_program "$bin_dir/vezevodu-host" "$HOST_PATH" strip-all
stage_program "$bin_dir/vezevodu-sessions" "$SESSIONS_PATH" strip-all

# ---- Configuration, manuals, documentation ----------------------------------------------
install -D -m 0644 "$DEB_SRC/config.yml" "$main/$CONFIG_PATH"
install -d "$main/usr/share/man/man8" "$main/usr/share/man/man1"
gzip -9n -c "$DEB_SRC/vezevodu.8" >"$main/usr/share/man/man8/vezevodu.8.gz"
gzip -9n -c "$DEB_SRC/vezevodu-host.1" >"$main/usr/share/man/man1/vezevodu-host.1.gz"
gzip -9n -c "$DEB_SRC/vezevodu-sessions.1" >"$main/usr/share/man/man1/vezevodu-sessions.1.gz"
install -D -m 0644 "$DEB_SRC/copyright" "$main/usr/share/doc/vezevodu/copyright"
gzip -9n -c "$DEB_SRC/changelog" >"$main/usr/share/doc/vezevodu/changelog.Debian.gz"
install -D -m 0644 "$DEB_SRC/lintian-overrides" "$main/usr/share/lintian/overrides/vezevodu"
# The debug package shares the main package's documentation, as Debian's debug packages do.
install -d "$dbg/usr/share/doc"
ln -s vezevodu "$dbg/usr/share/doc/vezevodu-dbgsym"

# ---- Control data -----------------------------------------------------------------------
install -d -m 0755 "$main/DEBIAN" "$dbg/DEBIAN"
install -m 0755 "$DEB_SRC/postinst" "$DEB_SRC/postrm" "$main/DEBIAN/"
# Every file under /etc is a conffile.
(cd "$main" && find etc -type f | sort | sed 's|^|/|') >"$main/DEBIAN/conffiles"
chmod 0644 "$main/DEBIAN/conffiles"

cd "$stage"
# Dependencies: the packages of the shared libraries the programs load, and libcurl, which
# the plugin opens itself at its first request (no less recent than the headers it was
# built with, as the plugin checks when it opens it).
dpkg-shlibdeps -Tdebian/vezevodu.substvars "debian/vezevodu/$PLUGIN_PATH" \
  "debian/vezevodu/$HOST_PATH" "debian/vezevodu/$SESSIONS_PATH"
curl_version="$(curl-config --version | sed -n 's/^libcurl \([0-9.]*\).*/\1/p')"
[[ -n "$curl_version" ]] || die "curl-config gives no libcurl version"
dpkg-gencontrol -pvezevodu -Pdebian/vezevodu -Tdebian/vezevodu.substvars \
  -Vvezevodu:CurlVersion="$curl_version"
dpkg-gencontrol -pvezevodu-dbgsym -Pdebian/vezevodu-dbgsym \
  -DAuto-Built-Package=debug-symbols -DBuild-Ids="${build_ids[*]}"
dpkg-deb --root-owner-group -Zxz --build debian/vezevodu "$out_dir/" >/dev/null
# The debugging information is compressed already (zlib, by objcopy): compressing it again
# gains little, and xz would cost half a minute of CPU.
dpkg-deb --root-owner-group -Zgzip -z1 --build debian/vezevodu-dbgsym "$out_dir/" >/dev/null
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
for p in vezevodu vezevodu-dbgsym; do
  f="$out_dir/${p}_${version}_${arch}.deb"
  [[ -f "$f" ]] || die "$f was not made"
  echo "$f"
done
