#!/usr/bin/env bash
# The invoice road end to end on a fresh per-user root, with no display:
# the signed invoice it names exists, verifies with xmlsec1 against the
# test root and passes the installed invoice schema.
set -uo pipefail
build=$1
road=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/invoice-road-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$(env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$work" bash "$road" --build "$build" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL: the road ended with $status"; exit 1; }
signed=$(printf '%s\n' "$out" | sed -n 's/^signed invoice: //p')
home=$(printf '%s\n' "$out" | sed -n 's/^per-user root: \(.*\) (fresh)$/\1/p')
[ -n "$signed" ] && [ -f "$signed" ] || { echo "FAIL: no signed invoice named or found"; exit 1; }
case "$home" in "$work"/*) ;; *) echo "FAIL: the per-user root is not fresh: $home"; exit 1 ;; esac
xmlsec1 --verify --id-attr:Id Racun --id-attr:Id 'http://uri.etsi.org/01903/v1.1.1#:SignedProperties' \
  --id-attr:Id Predstavitev --trusted-pem "$home/testpki/root.pem" "$signed" || { echo "FAIL: xmlsec1"; exit 1; }
xmllint --noout --nonet --schema "$home/ruvel14/RUVEL_1-4_PreprostiRacun.xsd" "$signed" || { echo "FAIL: schema"; exit 1; }
printf '%s\n' "$out" | grep -q '^verified: valid$' ||
  { echo "FAIL: no verification outcome"; exit 1; }
echo "PASS"
