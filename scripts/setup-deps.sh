#!/usr/bin/env bash
# Installs the Debian packages that building and testing kov need, where
# they are missing.  Safe to run again; does nothing when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  googletest libgtest-dev libbenchmark-dev
  libglib2.0-dev libxml2-dev libcairo2-dev libpango1.0-dev fonts-dejavu-core
  libperl-dev ruby-dev tcl-dev python3-dev
  scdoc mandoc groff-base
  clang libclang-rt-dev
  lighttpd chromium
  nats-server libnats-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
