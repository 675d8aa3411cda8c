#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, as a user without write
# access to the system would, and uses kov from there with nothing set but
# PATH and each language's module path:
#   install_test.sh BUILD_DIR TEST_SRC_DIR C_COMPILER
# The build's install_manifest.txt is put back as it was afterwards, so the
# uninstall target keeps referring to the user's own install.
set -uo pipefail
build=$1 here=$2 cc=$3
work=$(mktemp -d)
prefix=$work/prefix
manifest=$build/install_manifest.txt
saved=""
[ -f "$manifest" ] && { saved=$work/manifest.saved; cp "$manifest" "$saved"; }
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  if [ -n "$saved" ]; then cp "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Runs a command with a clean environment: PATH to the prefix (and the
# system's programs), a scratch HOME, UTC, plus the given NAME=VALUE words.
run() {
  local envs=()
  while [[ "${1:-}" == *=* ]]; do envs+=("$1"); shift; done
  env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work/home" TZ=UTC "${envs[@]}" "$@"
}
mkdir -p "$work/home" "$work/run"

# A staged install (DESTDIR) names the final prefix in its files and runs
# from the staging directory as well.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/kov-staged >"$work/stage.log" 2>&1 ||
  { cat "$work/stage.log"; fail "staged install"; }
staged_pc=$(find "$work/stage/opt/kov-staged" -name kov.pc)
grep -qx 'prefix=/opt/kov-staged' "$staged_pc" || fail "staged kov.pc does not name the prefix: $(head -1 "$staged_pc")"
grep -q '^ExecStart=/opt/kov-staged/bin/kovcached ' "$(find "$work/stage" -name kovcached.service)" ||
  fail "staged unit does not start /opt/kov-staged/bin/kovcached"
[ "$(env -i "$work/stage/opt/kov-staged/bin/kovtool" version x)" != "" ] || fail "staged kovtool does not run"
rm -rf "$work/stage"

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }

# Everything installed lies under the prefix.
outside=$(grep -v "^$prefix/" "$manifest")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
inst() { grep -m1 -E "$1" "$manifest"; }
libdir=$(dirname "$(inst '/libkov\.so\.1$')")
pydir=$(dirname "$(inst '/kovtool\..*\.so$|/kovtool\.so$')")
perldir=$(dirname "$(inst '/KOVs\.pm$')")
rubydir=$(dirname "$(inst '/KOV\.so$')")
tcldir=$(dirname "$(inst '/tclkov\.so$')")
for d in "$libdir" "$pydir" "$perldir" "$rubydir" "$tcldir"; do
  [ -d "$d" ] || fail "a library or module was not installed (manifest: $manifest)"
done

# Every program and module finds libkov under the prefix, not in the build.
for f in "$prefix"/bin/kovtool "$prefix"/bin/kovcgi "$prefix"/bin/kovcached \
         "$pydir"/kovtool*.so "$perldir"/auto/KOVs/KOVs.so "$rubydir"/KOV.so "$tcldir"/tclkov.so; do
  found=$(env -i ldd "$f" | grep -E 'libkov(_th)?\.so' | awk '$3 ~ /^\// {print $3}' | xargs -r realpath)
  [[ -n "$found" && "$found" == "$libdir"/* ]] ||
    fail "$f loads libkov from '${found:-nowhere}' instead of $libdir"
done

# The programs.
cd "$work/run" || exit 1
run kovtool create a.kov --start 1699999800 DS:t:GAUGE:600:U:U RRA:AVERAGE:0.5:1:10 || fail "kovtool create"
run kovupdate a.kov 1700000100:1 1700000400:2 >/dev/null || fail "kovupdate"
run kovtool fetch a.kov AVERAGE -s 1699999800 -e 1700000400 | grep -q '1700000400: 2.0000000000e+00' ||
  fail "kovtool fetch"
run kovtool graph a.png -s 1699999800 -e 1700000400 DEF:t=a.kov:t:AVERAGE LINE:t#ff0000 >/dev/null &&
  [ -s a.png ] || fail "kovtool graph"
printf '#!kovcgi\n<KOV::TIME::LAST a.kov %%s>\n' >page.html
[ "$(run kovcgi --filter page.html)" = 1700000400 ] || fail "kovcgi"
run kovcached -h | grep -q 'Usage: kovcached' || fail "kovcached -h"

# The modules, each with only its own module path; each prints where it was
# loaded from, which must be the prefix (a packaged kov may be on the
# interpreters' own paths too).
mod() { # expected-output module-file-prefix command...
  local want=$1 dir=$2 got; shift 2
  got=$(run "$@" 2>&1)
  [ "$got" = "$want $dir" ] || [[ "$got" == "$want $dir/"* ]] || fail "module run '$*' printed: $got"
}
mod 1700000400 "$pydir" PYTHONPATH="$pydir" python3 -c \
  'import kovtool; print(kovtool.last("a.kov"), kovtool.__file__)'
mod 1700000400 "$perldir" PERL5LIB="$perldir" perl -MKOVs -e \
  'print KOVs::last("a.kov"), " ", $INC{"KOVs.pm"}'
mod 1700000400 "$rubydir" RUBYLIB="$rubydir" ruby -rKOV -e \
  'print KOV.last("a.kov").to_i, " ", $LOADED_FEATURES.grep(/KOV\.so/).first'
echo 'package require Kov; puts "[Kov::last a.kov] [lindex [lsearch -inline -index 1 [info loaded] Tclkov] 0]"' >a.tcl
mod 1700000400 "$tcldir" TCLLIBPATH="$tcldir" tclsh a.tcl

# A C program through pkg-config, against each library, and through the
# CMake package; nothing but the prefix can satisfy them.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
for lib in kov kov_th; do
  # shellcheck disable=SC2046
  if "$cc" -o "last_$lib" "$here/last.c" $(pkg-config --cflags --libs "$lib") \
       -Wl,-rpath,"$(pkg-config --variable=libdir "$lib")"; then
    [ "$(run "./last_$lib" pc_$lib.kov)" = 1700000100 ] || fail "program built with pkg-config $lib"
  else
    fail "compiling against pkg-config $lib"
  fi
done
mkdir -p user
sed "s|@KOV_SRC@|$here|" "$here/CMakeLists.txt.in" >user/CMakeLists.txt
if env CMAKE_PREFIX_PATH="$prefix" cmake -S user -B user/build -G Ninja -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >user.log 2>&1 &&
   cmake --build user/build >>user.log 2>&1; then
  grep -q "$prefix" user/build/CMakeCache.txt || fail "find_package(kov) did not find the prefix"
  for t in last_kov last_kov_th; do
    [ "$(run "user/build/$t" cm_$t.kov)" = 1700000100 ] || fail "program built with the CMake package ($t)"
  done
else
  cat user.log; fail "building with find_package(kov)"
fi

# The daemon, started as the systemd unit's command line says: its
# specifiers point into scratch directories, and its variables come from
# the unit's Environment= lines, overridden by an environment file.
unit=$(inst '/kovcached\.service$')
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ "$exec_start" == "$prefix/bin/kovcached "* ]] || fail "the unit does not start $prefix/bin/kovcached: $exec_start"
mkdir -p "$work/rt/kovcached" "$work/state/kovcached"
printf 'KOVCACHED_SOCKET_OPTIONS="-m 0600"\nKOVCACHED_OPTIONS="-w 3600 -f 7200 -t 2"\n' >"$work/default"
declare -A unitenv
while IFS= read -r l; do
  eval "set -- ${l#Environment=}"
  for a; do unitenv[${a%%=*}]=${a#*=}; done
done < <(grep '^Environment=' "$unit")
while IFS= read -r l; do
  [[ "$l" =~ ^([A-Z_]+)=(.*)$ ]] || continue
  eval "v=${BASH_REMATCH[2]}"
  unitenv[${BASH_REMATCH[1]}]=$v
done <"$work/default"
# What systemd does with an unbraced $VAR: its value split into words.
words=()
read -r -a unit_words <<<"$exec_start"
for w in "${unit_words[@]}"; do
  if [[ "$w" == \$* ]]; then
    read -r -a value <<<"${unitenv[${w#\$}]:-}"
    words+=("${value[@]}")
  else
    w=${w//%t/$work/rt}
    words+=("${w//%S/$work/state}")
  fi
done
sock=$work/rt/kovcached/kovcached.sock
env -i PATH="$prefix/bin:/usr/bin:/bin" "${words[@]}" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 200); do [ -S "$sock" ] && break; kill -0 $daemon_pid 2>/dev/null || break; sleep 0.05; done
if [ -S "$sock" ]; then
  s=$work/state/kovcached/s.kov
  run kovtool create "$s" --start 1699999800 DS:t:GAUGE:600:U:U RRA:LAST:0.5:1:10 &&
  run KOVCACHED_ADDRESS="unix:$sock" kovtool update "$s" 1700000100:7 &&
  [ "$(run kovtool last "$s")" = 1699999800 ] &&
  run kovtool flushcached --daemon "unix:$sock" "$s" &&
  [ "$(run kovtool last "$work/state/kovcached/s.kov")" = 1700000100 ] || fail "updating through the unit's daemon"
  [ -d "$work/state/kovcached/journal" ] || fail "the unit's daemon keeps no journal in the state directory"
  [ "$(stat -c %a "$sock")" = 600 ] || fail "the socket options of the environment file were not applied"
else
  cat "$work/daemon.log"; fail "the daemon of the unit did not open $sock"
fi
kill $daemon_pid 2>/dev/null; wait $daemon_pid 2>/dev/null; daemon_pid=""

# bash completion: command words, options of the command, file names.
comp=$(inst '/bash-completion/completions/kovtool$')
complete_words() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kovtool; echo "${COMPREPLY[*]}"' \
    _ "$comp" "$@"
}
[ "$(complete_words kovtool upd)" = "update updatev" ] || fail "completion of command words: $(complete_words kovtool upd)"
[ "$(complete_words kovtool fetch a.kov AVERAGE --res)" = "--resolution" ] || fail "completion of fetch options"
[ "$(complete_words kovtool info a.k)" = "a.kov" ] || fail "completion of file names"

# The manual pages are where man looks under the prefix.
for p in man1/kovtool.1 man1/kovtool-graph.1 man1/kovcached.1 man7/kov-tutorial.7 man5/kov-format.5 \
         man3/libkov.3 man3/KOVs.3pm; do
  [ -s "$prefix/share/man/$p" ] || fail "manual page $p not installed"
done
if command -v man >/dev/null; then
  man -M "$prefix/share/man" -w kovtool-graph >/dev/null 2>&1 || fail "man does not find kovtool-graph"
fi

# uninstall removes what install wrote.
cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "uninstall"; }
left=$(while read -r f; do [ -e "$f" ] && echo "$f"; done <"$manifest")
[ -z "$left" ] || fail "left after uninstall: $left"

[ $failures -eq 0 ] && echo "install test passed"
exit $((failures > 0))
