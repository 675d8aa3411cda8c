#!/usr/bin/env bash
# Builds the Debian packages of kov from this tree in a scratch directory
# (tests off), checks them with lintian, installs them with apt-get and runs
# a smoke test of the installed programs and modules.  Meant for a Debian 12
# machine where kov is not installed yet; it installs the packaging tools and
# the build dependencies with apt-get (using sudo when not run as root).
#   scripts/package.sh [output-dir]    (the .deb files are copied there)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${1:-}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends debhelper dpkg-dev lintian dh-python fakeroot
$sudo apt-get -o DPkg::Lock::Timeout=600 build-dep -y -q "$src"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/kov-$(dpkg-parsechangelog -S Version)
mkdir -p "$tree"
# The files of the tree as they are now (committed or not), without builds.
git ls-files --cached --others --exclude-standard -z | tar -c --null -T - | tar -x -C "$tree"

(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(($(nproc) < 8 ? $(nproc) : 8))" dpkg-buildpackage -us -uc -b)
debs=("$work"/*.deb)
echo "built: ${debs[*]##*/}"

echo "lintian:"
lintian --fail-on error "$work"/*.changes

(cd "$work" && $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --reinstall ./*.deb)
[ -n "$out" ] && mkdir -p "$out" && cp "${debs[@]}" "$out"/

# Smoke test, from a scratch directory with nothing but the packages, with
# the system's interpreters (whatever else is on PATH).
cd "$work"
export TZ=UTC PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset PYTHONPATH PERL5LIB RUBYLIB TCLLIBPATH
kovtool create smoke.kov --start 1699999800 DS:t:GAUGE:600:U:U RRA:AVERAGE:0.5:1:10
kovtool update smoke.kov 1700000100:1 1700000400:2
kovtool fetch smoke.kov AVERAGE -s 1699999800 -e 1700000400 | grep -q '1700000400: 2.0000000000e+00'
kovtool graph smoke.png -s 1699999800 -e 1700000400 DEF:t=smoke.kov:t:AVERAGE LINE:t#ff0000 >/dev/null
[ -s smoke.png ]
kovupdate smoke.kov 1700000700:3 >/dev/null
kovcached -h >/dev/null
printf '#!/usr/bin/kovcgi\n<KOV::TIME::LAST smoke.kov %%s>\n' >page.html
[ "$(kovcgi --filter page.html)" = 1700000700 ]
[ "$(python3 -c 'import kovtool; print(kovtool.last("smoke.kov"))')" = 1700000700 ]
[ "$(perl -MKOVs -e 'print KOVs::last("smoke.kov")')" = 1700000700 ]
[ "$(ruby -rKOV -e 'print KOV.last("smoke.kov").to_i')" = 1700000700 ]
[ "$(echo 'package require Kov; puts [Kov::last smoke.kov]' | tclsh)" = 1700000700 ]
pkg-config --exists kov kov_th
[ -f /lib/systemd/system/kovcached.service ]
getent passwd kovcached >/dev/null
if command -v man >/dev/null; then man -w kovtool-graph >/dev/null; fi
echo "packages built, installed and working"
