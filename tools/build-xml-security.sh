#!/usr/bin/env bash
# Builds XML-Security-C with Xalan-C for one target (x86_64 or i386) into a
# per-user cache and prints the install prefix. Debian's binary package is
# built without Xalan, so it has no XPath or XSLT transforms; this takes
# Debian's own source package of the installed release and configures it
# --with-xalan against Debian's Xalan-C. Only the library, its headers and
# its pkg-config file are built. When the cache holds the build, nothing is
# fetched or built again.
#
#   tools/build-xml-security.sh x86_64|i386
#   VELDORAN_DEPS_CACHE=DIR   the cache (default ~/.cache/veldoran)
#   VELDORAN_DEPS_JOBS=N      parallel compile jobs (default: all processors)
set -euo pipefail

arch=${1:?target: x86_64 or i386}
case "$arch" in x86_64|i386) ;; *) echo "unknown target: $arch" >&2; exit 2 ;; esac

cache=${VELDORAN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veldoran}
# Debian's release: the one installed, or else the one apt would install, so
# that headers, SONAME and behaviour match the binary package this replaces.
version=$(dpkg-query -W -f='${source:Version}\n' libxml-security-c20 2>/dev/null | head -1 || true)
[ -n "$version" ] || version=$(apt-cache policy libxml-security-c20 | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] || { echo "no XML-Security-C release known to apt" >&2; exit 1; }
upstream=${version%-*}
upstream=${upstream#*:}
# Our fixes to it; their digest names the build, so that a changed patch builds anew.
patch_file=$(cd "$(dirname "$0")" && pwd)/xml-security-c.patch
tag=$(sha256sum "$patch_file" | cut -c1-8)
prefix=$cache/xml-security-c-$version-xalan-$tag/$arch
stamp=$prefix/.complete

log=$cache/xml-security-c-$version-$tag-$arch.log
if [ "${2:-}" != --inner ]; then
  if [ -f "$stamp" ]; then echo "$prefix"; exit 0; fi
  mkdir -p "$cache"
  # One build at a time per cache: concurrent configures wait for the first.
  exec 9>"$cache/.lock"
  flock 9
  if [ ! -f "$stamp" ]; then
    # The build runs in a shell of its own so that any failing step ends it.
    bash "$0" "$arch" --inner 9>&- >"$log" 2>&1 \
      || { echo "building XML-Security-C with Xalan-C failed; see $log" >&2; tail -20 "$log" >&2; exit 1; }
  fi
  echo "$prefix"
  exit 0
fi

  # The source package, fetched once through apt with a private state that
  # lists only deb-src entries for the suites the system's own apt sources
  # name; the system's apt configuration is left as it is.
  src=$cache/src/xml-security-c-$version-$tag
  if [ ! -f "$src/.unpacked" ]; then
    apt_state=$cache/apt
    rm -rf "$apt_state" "$src"
    mkdir -p "$apt_state/sources" "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$src"
    {
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\(http[^[:space:]]*debian[^[:space:]]*\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]]\+\(.*\)$/deb-src \1\2 \3 \4/p' "$f"
      done
    } >"$apt_state/sources/debian.list"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # deb822 stanzas naming a Debian archive, turned into deb-src ones.
      awk 'BEGIN{RS=""; ORS="\n\n"} /URIs:[^\n]*debian/ && /Types:[^\n]*deb/ {
             sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$apt_state/sources/debian.sources.tmp"
    done
    [ -s "$apt_state/sources/debian.sources.tmp" ] && mv "$apt_state/sources/debian.sources.tmp" "$apt_state/sources/debian.sources"
    rm -f "$apt_state/sources/debian.sources.tmp"
    apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_state/sources"
              -o Dir::State::Lists="$apt_state/lists" -o Dir::Cache="$apt_state/cache"
              -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" -qq update
    (cd "$src" && apt-get "${apt_opts[@]}" -qq --only-source source "xml-security-c=$version")
    tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name "xml-security-c-$upstream" | head -1)
    patch -d "$tree" -p1 <"$patch_file"
    touch "$src/.unpacked"
  fi
  tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name "xml-security-c-$upstream" | head -1)
  [ -n "$tree" ] || { echo "source tree missing in $src" >&2; exit 1; }

  # Debian's hardening flags, as its own build uses them.
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  host=()
  if [ "$arch" = i386 ]; then
    # glibc's getcwd allocates; configure cannot run its probe when cross compiling.
    host=(--host=i686-linux-gnu --build=x86_64-linux-gnu xml_cv_func_getcwd_null=yes)
    export CC="gcc -m32" CXX="g++ -m32"
    export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
    libdir_multi=/usr/lib/i386-linux-gnu
  else
    libdir_multi=/usr/lib/x86_64-linux-gnu
  fi
  export LDFLAGS="$LDFLAGS -L$libdir_multi"
  build=$cache/build-xml-security-c-$version-$tag-$arch
  rm -rf "$build" "$prefix"
  mkdir -p "$build"
  cd "$build"
  "$tree/configure" "${host[@]}" --prefix="$prefix" --libdir="$prefix/lib" \
    --with-xalan --with-openssl --without-nss --disable-static --disable-dependency-tracking
  grep -q '^#define XSEC_HAVE_XALAN 1' xsec/framework/XSECConfig.hpp \
    || { echo "configure did not enable Xalan" >&2; exit 1; }
  make -j"${VELDORAN_DEPS_JOBS:-$(nproc)}" -C xsec libxml-security-c.la
  make -C xsec install-libLTLIBRARIES install-data
  make install-pkgconfigDATA
  rm -f "$prefix"/lib/*.la
  touch "$stamp"
