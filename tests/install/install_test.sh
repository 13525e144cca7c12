#!/bin/sh
# Installs the build into a fresh prefix and builds C programs against it
# the way a user does: pkg-config only, nothing of the source or build tree.
# For another target: CC and CFLAGS give its compiler, RUNNER the command
# that runs its programs (an emulator).
set -eu
cc=${CC:-cc}
cflags=${CFLAGS:-}
run=${RUNNER:-}
build=$1
src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
export MORVIK_HOME=$work/home MORVIK_UI=scripted
mkdir -p "$MORVIK_HOME"

lib=$prefix/lib/libVeldoran11.so
test -L "$lib" && test -e "$prefix/lib/libVeldoran11.so.1" && test -e "$prefix/lib/libmorvik_platform.so.1"
readelf -d "$prefix/lib/libVeldoran11.so.1" | grep -q 'SONAME.*libVeldoran11.so.1\]'
readelf -d "$prefix/lib/libmorvik_platform.so.1" | grep -q 'SONAME.*libmorvik_platform.so.1\]'
for f in "$prefix"/lib/libVeldoran11.so.1 "$prefix"/lib/libmorvik_platform.so.1 "$prefix"/bin/morvik-reg; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then echo "build-tree RUNPATH in $f"; exit 1; fi
done
test -f "$prefix/include/veldoran/Veldoran11.h" && test -f "$prefix/include/veldoran/VeldoranCOM.h"
test -f "$prefix/lib/cmake/Veldoran/VeldoranConfig.cmake"

# The XML security library beside ours is the one built with Xalan-C, and
# ours loads it from there, not the system's copy without Xalan.
xmlsec=$prefix/lib/libxml-security-c.so.20
test -e "$xmlsec"
readelf -d "$xmlsec" | grep -E 'NEEDED|SONAME'
readelf -d "$xmlsec" | grep -q 'NEEDED.*libxalan-c\.so'
readelf -d "$prefix/lib/libVeldoran11.so.1" | grep -E 'RUNPATH|NEEDED.*xml-security'
readelf -d "$prefix/lib/libVeldoran11.so.1" | grep -q 'RUNPATH.*\[\$ORIGIN\]'
# ldd, or for another target its loader's list run through the emulator.
if [ -z "$run" ]; then list="ldd"; else list="$run /lib/ld-linux.so.2 --list"; fi
$list "$prefix/lib/libVeldoran11.so.1" | grep -E 'xml-security|xalan'
$list "$prefix/lib/libVeldoran11.so.1" | grep -q "libxml-security-c.so.20 => $xmlsec "

# Only the prefix's pkg-config files: none of the machine's own.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
$cc $cflags -std=c99 -Wall -Werror -o "$work/consumer" "$src/consumer.c" $(pkg-config --cflags --libs veldoran11)
$cc $cflags -std=c99 -Wall -Werror -o "$work/consumer_dl" "$src/consumer_dl.c" $(pkg-config --cflags --libs veldoran11) -ldl
# Outside the linker's path the program finds the library only by a run
# path given when it is linked, or by LD_LIBRARY_PATH.
if $run "$work/consumer" > "$work/unfound.log" 2>&1; then echo "the library was found without a run path"; exit 1; fi
grep -q 'libVeldoran11.so.1' "$work/unfound.log"
libdir=$(pkg-config --variable=libdir veldoran11)
$cc $cflags -std=c99 -Wall -Werror -o "$work/consumer_rpath" "$src/consumer.c" \
  $(pkg-config --cflags --libs veldoran11) -Wl,-rpath,"$libdir"
$run "$work/consumer_rpath"
export LD_LIBRARY_PATH=$prefix/lib
$run "$work/consumer"
$run "$work/consumer_dl" "$prefix/lib/libVeldoran11.so.1"

# The CMake package: find_package(Veldoran) and the imported target.
mkdir -p "$work/pkg"
cat > "$work/pkg/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(consumer C)
find_package(Veldoran 1.1 REQUIRED)
add_executable(consumer "$src/consumer.c")
target_link_libraries(consumer PRIVATE Veldoran::Veldoran11)
CMAKE
CC=$cc CFLAGS=$cflags cmake -S "$work/pkg" -B "$work/pkg/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/pkg.log" 2>&1 ||
  { cat "$work/pkg.log"; exit 1; }
cmake --build "$work/pkg/build" > "$work/pkg-build.log" 2>&1 || { cat "$work/pkg-build.log"; exit 1; }
$run "$work/pkg/build/consumer" > /dev/null

# The registration step, then the registry tool sees the class. Under an
# emulator the step's command is run through it.
if [ -z "$run" ]; then
  "$prefix/bin/veldoran-register"
else
  grep -q 'morvik-reg" register .*libVeldoran11.so' "$prefix/bin/veldoran-register"
  $run "$prefix/bin/morvik-reg" register "$prefix/lib/libVeldoran11.so.1"
fi
# The class records the SONAME link it was registered by, not the file that
# the link points to today: an upgrade repoints the link.
server='HKCR\CLSID\{498B4F2D-C691-4941-B121-1C299B920BD0}\InprocServer32'
$run "$prefix/bin/morvik-reg" list "$server" > "$work/server.txt"
grep -qxF "@ = \"$prefix/lib/libVeldoran11.so.1\"" "$work/server.txt" ||
  { echo "InprocServer32 is not the registered link:"; cat "$work/server.txt"; exit 1; }
$run "$prefix/bin/morvik-reg" unregister "$prefix/lib/libVeldoran11.so.1"
echo "install test OK"
