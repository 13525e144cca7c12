#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

native=(
  build-essential cmake pkg-config ninja-build
  libxerces-c-dev libxalan-c-dev
  # XML-Security-C is built from Debian's source package (below): apt-get source, dpkg-buildflags.
  dpkg-dev patch
  libssl-dev libcurl4-openssl-dev libsqlite3-dev libgtk-3-dev libgtest-dev libgmock-dev
  openssl xmlsec1 libxml2-utils curl
  xvfb xauth x11-apps imagemagick at-spi2-core python3-gi gir1.2-atspi-2.0
  valgrind
  # The benchmark suite (bench/, -DVELDORAN_BENCH=ON) and its memory figures.
  libbenchmark-dev time
)
# The i386 build keeps the exact 32-bit record layout; its tests run under qemu-i386.
cross=(
  gcc-multilib g++-multilib qemu-user
  libxerces-c-dev:i386 libxalan-c-dev:i386
  libssl-dev:i386 libcurl4-openssl-dev:i386 libsqlite3-dev:i386 libgtest-dev:i386 libgmock-dev:i386
)

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
todo=$(missing "${native[@]}" "${cross[@]}")
if [ -n "$todo" ]; then
  if [ -n "${need_update:-}" ] || [ ! -f /var/lib/apt/lists/lock ] || [ -z "$(ls /var/lib/apt/lists/*i386* 2>/dev/null | head -1)" ]; then
    $SUDO apt-get update -qq
  fi
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $todo >/dev/null || {
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $todo
  }
fi

# Debian's XML-Security-C is built without Xalan-C, so it has no XPath or
# XSLT transforms: build its source package with Xalan-C for both targets,
# once, into the per-user cache (fast when it is there).
here=$(cd "$(dirname "$0")" && pwd)
for target in x86_64 i386; do
  bash "$here/build-xml-security.sh" "$target" >/dev/null
done
