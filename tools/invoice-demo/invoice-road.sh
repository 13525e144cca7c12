#!/usr/bin/env bash
# The invoice road on a built tree: a per-user root, a signing certificate
# in "MY" and its root in "ROOT", both components registered, the schemas
# installed; then invoice-demo signs with Podpisi and verifies with Preveri.
#
#   invoice-road.sh --build DIR [--home DIR] [--subject TEXT [--issuer TEXT] | --hash HEX] [INVOICE]
#
# Without --home a fresh directory is made. Without --subject or --hash a
# test root and a signing certificate are made (openssl) and put into the
# root's stores; that is done only in a fresh or empty directory, never
# beside a user's own certificates. No display is needed: the certificate
# is always named, so the chooser is never shown.
set -euo pipefail

usage() {
  echo "usage: $0 --build DIR [--home DIR] [--subject TEXT [--issuer TEXT] | --hash HEX] [INVOICE]" >&2
  exit 2
}

build= home= subject= issuer= hash= invoice=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --home) [ $# -ge 2 ] || usage; home=$2; shift 2 ;;
    --subject) [ $# -ge 2 ] || usage; subject=$2; shift 2 ;;
    --issuer) [ $# -ge 2 ] || usage; issuer=$2; shift 2 ;;
    --hash) [ $# -ge 2 ] || usage; hash=$2; shift 2 ;;
    -*) usage ;;
    *) [ -z "$invoice" ] || usage; invoice=$1; shift ;;
  esac
done
[ -n "$build" ] || usage
build=$(cd "$build" && pwd)
if [ -n "$invoice" ]; then invoice=$(cd "$(dirname "$invoice")" && pwd)/$(basename "$invoice"); fi

if [ -z "$home" ]; then
  home=$(mktemp -d "${TMPDIR:-/tmp}/morvik-invoice-XXXXXX")
  echo "per-user root: $home (fresh)"
else
  mkdir -p "$home"
  home=$(cd "$home" && pwd)
  echo "per-user root: $home"
fi
export MORVIK_HOME=$home

store="$build/tools/morvik-store/morvik-store"
if [ -z "$subject" ] && [ -z "$hash" ]; then
  if [ -n "$(ls -A "$home" 2>/dev/null)" ]; then
    echo "$home is not empty: name your signing certificate with --subject or --hash," >&2
    echo "or give a fresh directory for a test certificate" >&2
    exit 2
  fi
  pki="$home/testpki"
  mkdir -p "$pki"
  (
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
      -subj "/CN=Morvik Invoice Test Root/O=Morvik/C=SI" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
      -subj "/CN=Morvik Invoice Signer/O=Firma d.o.o./C=SI" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n' >signer.ext
    # A 64-bit serial: xmllint reads integers of at most 24 digits.
    openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" \
      -days 365 -extfile signer.ext -out signer.pem 2>/dev/null
    # The PKCS #12 password lives only in this process's environment.
    P12_PASSWORD=$(openssl rand -hex 16)
    export P12_PASSWORD
    openssl pkcs12 -export -in signer.pem -inkey signer.key -out signer.p12 -passout env:P12_PASSWORD
    "$store" import-pkcs12 signer.p12 --store MY --password-env P12_PASSWORD >/dev/null
    "$store" import-cert ROOT root.pem >/dev/null
    rm -f signer.key signer.csr signer.p12 root.key signer.ext
  )
  subject="Morvik Invoice Signer"
  issuer="Morvik Invoice Test Root"
  echo "test certificate: \"$subject\" in MY, its root \"$issuer\" in ROOT ($pki)"
fi

"$build/tools/morvik-reg/morvik-reg" register "$build/signer/libVeldoran11.so" >/dev/null
"$build/tools/morvik-reg/morvik-reg" register "$build/invoice/libRuvel14.so" >/dev/null
"$build/invoice/ruvel14-schemas" install >/dev/null
echo "registered MORVIK.Veldoran11.1 and MORVIK.Ruvel14.1; schemas installed under $home/ruvel14"

args=(--out "$home/signed-invoice.xml")
[ -n "$hash" ] && args+=(--hash "$hash")
[ -n "$subject" ] && args+=(--subject "$subject")
[ -n "$issuer" ] && args+=(--issuer "$issuer")
[ -n "$invoice" ] && args+=("$invoice")
exec "$build/tools/invoice-demo/invoice-demo" "${args[@]}"
