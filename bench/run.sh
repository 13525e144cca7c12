#!/usr/bin/env bash
# Times our C exports (through veldoran-bench-cli) against xmlsec1 and the
# hashing floor on the same generated inputs and keys, in one run: N paired
# rounds, each round running every command of a workload back to back; the
# table shows medians, wall-time ratios and peak resident memory.
#
#   bench/run.sh [--runs N] [--large] [--build DIR] [--timeout SECONDS] [--keep]
#
# --runs N     rounds per workload (default 5)
# --large      10 MB and 100 MB inputs instead of the quick 1 MB and 4 MB
# --build DIR  the build directory configured with -DVELDORAN_BENCH=ON
#              (default: build/ beside this folder)
# --timeout S  one command's limit (default 900); a command that exceeds it
#              is shown as timed out and not run again in later rounds
# --only LIST  comma-separated workloads: enveloping, enveloped, parts,
#              encrypt (encrypt and raw decrypt of a binary file), inplace
#              (in-place decrypt of one large element of an invoice), rounds
#              (1000 sign+verify rounds of a 2 KB document in one process),
#              attributes (2,500 and 10,000 attributes on one element),
#              refs (one detached signature over many node paths), files
#              (one enveloping signature over many small files),
#              stores (a sign and a verify with 2,500 and 10,000 roots in
#              "ROOT", certificates in "MY" and revocation lists in "CA"),
#              rsa15 (raw decrypt of 8 MB of Triple-DES under a wrapped key
#              that is not PKCS #1 v1.5 conforming, and under a conforming
#              wrong key of the method's length),
#              invoice (Podpisi and Preveri of an invoice through the
#              invoice component, reached by ProgID),
#              namespaces (exclusive canonical forms under many declarations
#              and in deep chains)
# --keep       leave the working directory (inputs, outputs) in place
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=5
large=0
build="$here/../build"
limit=900
keep=0
only="enveloping,enveloped,parts,encrypt,inplace,rounds,attributes,refs,files,stores,rsa15,invoice,namespaces"
rounds=1000
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --large) large=1; shift ;;
    --build) build=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,31p' "$0" >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "--runs needs a positive number" >&2; exit 2 ;; esac

cli="$build/bench/veldoran-bench-cli"
[ -x "$cli" ] || { echo "no $cli: configure with -DVELDORAN_BENCH=ON and build veldoran-bench-cli" >&2; exit 1; }
build=$(cd "$build" && pwd)  # the runs happen in a working directory of their own
cli="$build/bench/veldoran-bench-cli"
anchor_rounds="$build/bench/veldoran-bench-xmlsec-rounds"
icli="$build/bench/veldoran-bench-invoice"
for tool in xmlsec1 xmllint openssl base64 /usr/bin/time timeout; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/veldoran-bench-run-XXXXXX")
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
export MORVIK_HOME="$work/home" MORVIK_UI=scripted
cd "$work"

if [ "$large" = 1 ]; then sizes="10 100"; parts_mb=10; else sizes="1 4"; parts_mb=1; fi
parts=20
dsig="http://www.w3.org/2000/09/xmldsig#"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "preparing inputs in $work" >&2
"$cli" setup . >/dev/null
printf 'bench secret' > hmac.key
wants() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
if wants rounds && [ ! -x "$anchor_rounds" ]; then
  echo "no $anchor_rounds (it needs libxmlsec1-dev): rounds left out" >&2
  only=$(echo ",$only," | sed 's/,rounds,/,/; s/^,//; s/,$//')
fi

# xmlsec1's enveloping template: the same bytes as base64 text in an object
# that a base64 transform decodes, as our enveloping writes it.
enveloping_template() {
  {
    printf '<?xml version="1.0"?>\n<Signature xmlns="%s"><SignedInfo>' "$dsig"
    printf '<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
    printf '<SignatureMethod Algorithm="%shmac-sha1"/><Reference URI="#obj">' "$dsig"
    printf '<Transforms><Transform Algorithm="%sbase64"/></Transforms>' "$dsig"
    printf '<DigestMethod Algorithm="%ssha1"/><DigestValue/></Reference></SignedInfo>' "$dsig"
    printf '<SignatureValue/><Object Id="obj" Encoding="%sbase64">\n' "$dsig"
    openssl base64 -in "$1"
    printf '</Object></Signature>\n'
  } > "$2"
}

for mb in $sizes; do
  bytes=$((mb * 1000 * 1000))
  if wants enveloping; then
    "$cli" gen-binary "$bytes" "bin-$mb.bin"
    enveloping_template "bin-$mb.bin" "bin-$mb.tmpl.xml"
    "$cli" sign-enveloping "bin-$mb.bin" "bin-$mb.ours.xml" hmac.key
  fi
  if wants enveloped; then
    "$cli" gen-invoice "$bytes" "inv-$mb.xml"
    "$cli" gen-invoice "$bytes" "inv-$mb.tmpl.xml" --template
    "$cli" sign-enveloped "inv-$mb.xml" "inv-$mb.ours.xml" "$(cat thumbprint.hex)"
  fi
done
# ---- invoice: both components registered in the bench home and the schemas
# installed; xmlsec1 signs our Podpisi output again as its template (the
# same document, its values refilled) and verifies it.
invoice_ids="--id-attr:Id Racun --id-attr:Id http://uri.etsi.org/01903/v1.1.1#:SignedProperties --id-attr:Id Predstavitev"
if wants invoice; then
  [ -x "$icli" ] || { echo "no $icli: build veldoran-bench-invoice" >&2; exit 1; }
  "$build/tools/morvik-reg/morvik-reg" register "$build/signer/libVeldoran11.so" >/dev/null
  "$build/tools/morvik-reg/morvik-reg" register "$build/invoice/libRuvel14.so" >/dev/null
  "$build/invoice/ruvel14-schemas" install >/dev/null
  for mb in $sizes; do
    [ -f "inv-$mb.xml" ] || "$cli" gen-invoice $((mb * 1000 * 1000)) "inv-$mb.xml"
    "$icli" podpisi "inv-$mb.xml" "inv-$mb.podpisi.xml" "$(cat thumbprint.hex)"
    xmlsec1 --verify --trusted-pem root.pem $invoice_ids "inv-$mb.podpisi.xml" >/dev/null 2>&1 ||
      { echo "xmlsec1 does not verify inv-$mb.podpisi.xml" >&2; exit 1; }
  done
fi
# ---- end of invoice

# xmlsec1's template of a whole binary file encrypted with Triple-DES, its
# session key sent under RSA 1.5 as our encrypt writes it.
encryption_template() {
  local xenc="http://www.w3.org/2001/04/xmlenc#"
  printf '<?xml version="1.0"?>\n<EncryptedData xmlns="%s">' "$xenc"
  printf '<EncryptionMethod Algorithm="%stripledes-cbc"/>' "$xenc"
  printf '<KeyInfo xmlns="%s"><EncryptedKey xmlns="%s">' "$dsig" "$xenc"
  printf '<EncryptionMethod Algorithm="%srsa-1_5"/><CipherData><CipherValue/></CipherData></EncryptedKey></KeyInfo>' "$xenc"
  printf '<CipherData><CipherValue/></CipherData></EncryptedData>\n'
}
if wants encrypt; then
  encryption_template > enc.tmpl.xml
  for mb in $sizes; do
    [ -f "bin-$mb.bin" ] || "$cli" gen-binary $((mb * 1000 * 1000)) "bin-$mb.bin"
    "$cli" encrypt "bin-$mb.bin" "bin-$mb.enc.xml" "$(cat thumbprint.hex)"
    xmlsec1 --decrypt --privkey-pem key.pem,cert.pem --output "bin-$mb.back" "bin-$mb.enc.xml" >/dev/null 2>&1 &&
      cmp -s "bin-$mb.bin" "bin-$mb.back" || { echo "xmlsec1 does not decrypt our bin-$mb.enc.xml" >&2; exit 1; }
    rm -f "bin-$mb.back"
  done
fi
# One element of an invoice (the invoice itself, nearly the whole document)
# encrypted by xmlsec1 with Triple-DES, its session key under RSA 1.5 for the
# signer, whose certificate the key's KeyInfo carries. Both decrypt it in
# place back to the document that was encrypted, judged in canonical form.
element_template() {
  local xenc="http://www.w3.org/2001/04/xmlenc#"
  printf '<?xml version="1.0"?>\n<EncryptedData xmlns="%s" Type="%sElement">' "$xenc" "$xenc"
  printf '<EncryptionMethod Algorithm="%stripledes-cbc"/>' "$xenc"
  printf '<KeyInfo xmlns="%s"><EncryptedKey xmlns="%s">' "$dsig" "$xenc"
  printf '<EncryptionMethod Algorithm="%srsa-1_5"/>' "$xenc"
  printf '<KeyInfo xmlns="%s"><X509Data><X509Certificate/></X509Data></KeyInfo>' "$dsig"
  printf '<CipherData><CipherValue/></CipherData></EncryptedKey></KeyInfo>'
  printf '<CipherData><CipherValue/></CipherData></EncryptedData>\n'
}
if wants inplace; then
  element_template > element.tmpl.xml
  for mb in $sizes; do
    [ -f "inv-$mb.xml" ] || "$cli" gen-invoice $((mb * 1000 * 1000)) "inv-$mb.xml"
    xmlsec1 --encrypt --pubkey-cert-pem cert.pem --session-key des-192 --xml-data "inv-$mb.xml" --node-name Racun \
      --output "inv-$mb.enc.xml" element.tmpl.xml >/dev/null
    ! grep -q '<Racun' "inv-$mb.enc.xml" || { echo "xmlsec1 left the invoice of inv-$mb.enc.xml in clear" >&2; exit 1; }
    xmlsec1 --decrypt --privkey-pem key.pem,cert.pem --output inv-back.xmlsec1.xml "inv-$mb.enc.xml" >/dev/null 2>&1 &&
      "$cli" decrypt "inv-$mb.enc.xml" inv-back.ours.xml --in-place >/dev/null || { echo "inv-$mb.enc.xml does not decrypt" >&2; exit 1; }
    xmllint --c14n "inv-$mb.xml" > inv-c14n.xml
    for who in xmlsec1 ours; do
      xmllint --c14n inv-back.$who.xml | cmp -s - inv-c14n.xml ||
        { echo "$who's in-place decryption of inv-$mb.enc.xml is not the invoice that was encrypted" >&2; exit 1; }
    done
    rm -f inv-back.xmlsec1.xml inv-back.ours.xml inv-c14n.xml
  done
fi
# A document of about 2 KB, signed and verified again and again in one process.
if wants rounds; then
  "$cli" gen-invoice 2000 small.xml
  "$cli" gen-invoice 2000 small.tmpl.xml --template
fi
# One document of twenty invoices, each carrying an enveloped signature over
# itself; xmlsec1 signs them one by one, and verifies them one by one.
nth_signature() { printf "(//*[local-name()='Signature'])[%d]" "$1"; }
if wants parts; then
  "$cli" gen-parts $((parts_mb * 1000 * 1000)) "$parts" parts.xml
  for i in $(seq 1 "$parts"); do
    xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:Id Racun --node-xpath "$(nth_signature "$i")" \
      --output parts.next.xml parts.xml
    mv parts.next.xml parts.xml
  done
fi
verify_parts_with_xmlsec1() {
  local i
  for i in $(seq 1 "$parts"); do
    xmlsec1 --verify --trusted-pem root.pem --id-attr:Id Racun --node-xpath "$(nth_signature "$i")" parts.xml \
      >/dev/null 2>&1 || return 1
  done
}
# --- RSA 1.5 wrapped keys: inputs ---
# Our encryption of 8 MB for the signer, then the same document twice with
# only the EncryptedKey's value (the first CipherValue) changed: a block that
# is not PKCS #1 v1.5 conforming, and a conforming wrapped key of 24 random
# bytes (Triple-DES's length) that is not the content key.
if wants rsa15; then
  "$cli" gen-binary 8000000 rsa15.bin
  "$cli" encrypt rsa15.bin rsa15.enc.xml "$(cat thumbprint.hex)"
  openssl x509 -in cert.pem -noout -pubkey > rsa15.pub
  key_bytes=$(( $(openssl pkey -pubin -in rsa15.pub -noout -text | sed -n 's/.*(\([0-9]*\) bit).*/\1/p') / 8 ))
  { printf '\000\003'; head -c $((key_bytes - 2)) /dev/urandom; } > rsa15.block
  head -c 24 /dev/urandom > rsa15.key
  for kind in unconforming conforming; do
    if [ "$kind" = unconforming ]; then
      openssl pkeyutl -encrypt -pubin -inkey rsa15.pub -pkeyopt rsa_padding_mode:none -in rsa15.block -out rsa15.wrapped
    else
      openssl pkeyutl -encrypt -pubin -inkey rsa15.pub -pkeyopt rsa_padding_mode:pkcs1 -in rsa15.key -out rsa15.wrapped
    fi
    WRAPPED=$(base64 -w0 rsa15.wrapped) perl -0pe 's/(<(?:\w+:)?CipherValue>)[^<]*/$1$ENV{WRAPPED}/' \
      rsa15.enc.xml > "rsa15-$kind.xml"
  done
fi
# --- attributes on one element: inputs ---
# One element with N attributes (three namespace declarations, the others in
# two namespaces and none, written out of canonical order), and xmlsec1's
# template of the same document with an enveloped RSA-SHA256 signature.
attribute_sizes="2500 10000"
attributes_document() {
  awk -v n="$1" -v tmpl="$2" -v dsig="$dsig" 'BEGIN {
    printf "<doc><e xmlns=\"urn:d\" xmlns:p=\"urn:p\" xmlns:q=\"urn:q\""
    for (i = 3; i < n; i++) printf " %sa%d=\"%d\"", (i % 3 == 0 ? "p:" : (i % 3 == 1 ? "q:" : "")), (i * 7919) % 100000, i
    printf "/>"
    if (tmpl) {
      printf "<Signature xmlns=\"%s\"><SignedInfo>", dsig
      printf "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      printf "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      printf "<Reference URI=\"\"><Transforms><Transform Algorithm=\"%senveloped-signature\"/></Transforms>", dsig
      printf "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
      printf "</SignedInfo><SignatureValue/><KeyInfo><X509Data/></KeyInfo></Signature>"
    }
    printf "</doc>\n"
  }'
}
if wants attributes; then
  for n in $attribute_sizes; do
    attributes_document "$n" "" > "attr-$n.xml"
    attributes_document "$n" 1 > "attr-$n.tmpl.xml"
    "$cli" sign-enveloped "attr-$n.xml" "attr-$n.ours.xml" "$(cat thumbprint.hex)"
    xmlsec1 --verify --trusted-pem root.pem "attr-$n.ours.xml" >/dev/null 2>&1 ||
      { echo "xmlsec1 does not verify our attr-$n.ours.xml" >&2; exit 1; }
  done
fi
# --- end of attributes on one element: inputs ---
# ---- namespaces: a root declaring N prefixes that nothing uses over M
# children, and C chains of D nested elements (the root, the chains and the
# signature within the parser's 1,000 levels), each with an enveloped HMAC
# signature whose reference and SignedInfo are in exclusive form. xmlsec1
# signs the same template; each verifies our output.
namespace_shapes="wide-1000-8000 wide-9000-20000 deep-200-999"
namespaces_template() {
  awk -v shape="$1" -v a="$2" -v b="$3" -v dsig="$dsig" 'BEGIN {
    exc = "http://www.w3.org/2001/10/xml-exc-c14n#"
    if (shape == "wide") {
      printf "<r"
      for (i = 0; i < a; i++) printf " xmlns:p%d=\"urn:p%d\"", i, i
      printf ">"
      for (i = 0; i < b; i++) printf "<c>%d</c>", i
    } else {
      printf "<r xmlns:q=\"urn:q\">"
      for (c = 0; c < a; c++) {
        for (d = 0; d < b; d++) printf (d % 100 == 50 ? "<q:e>" : "<e>")
        printf "%d", c
        for (d = b - 1; d >= 0; d--) printf (d % 100 == 50 ? "</q:e>" : "</e>")
      }
    }
    printf "<Signature xmlns=\"%s\"><SignedInfo><CanonicalizationMethod Algorithm=\"%s\"/>", dsig, exc
    printf "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256\"/>"
    printf "<Reference URI=\"\"><Transforms><Transform Algorithm=\"%senveloped-signature\"/>", dsig
    printf "<Transform Algorithm=\"%s\"/></Transforms>", exc
    printf "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
    printf "</SignedInfo><SignatureValue/></Signature></r>\n"
  }'
}
if wants namespaces; then
  for s in $namespace_shapes; do
    IFS=- read -r kind a b <<<"$s"
    namespaces_template "$kind" "$a" "$b" > "ns-$s.tmpl.xml"
    timeout "$limit" "$cli" sign-template "ns-$s.tmpl.xml" "ns-$s.ours.xml" hmac.key >/dev/null ||
      { echo "signing ns-$s.tmpl.xml failed or timed out" >&2; exit 1; }
    xmlsec1 --verify --hmackey hmac.key "ns-$s.ours.xml" >/dev/null 2>&1 ||
      { echo "xmlsec1 does not verify our ns-$s.ours.xml" >&2; exit 1; }
  done
fi
# ---- end of namespaces: inputs

export -f verify_parts_with_xmlsec1 nth_signature
export parts

# Many parts in one signature: a detached HMAC signature over the first N
# elements of a document named by node paths, and an enveloping HMAC
# signature over N small files; each at two counts 4x apart. xmlsec1 signs
# our output again as its template and verifies it.
if [ "$large" = 1 ]; then ref_counts="2500 10000"; file_counts="750 3000"; else ref_counts="1000 4000"; file_counts="250 1000"; fi
items="--id-attr:Id item"
if wants refs; then
  for n in $ref_counts; do
    "$cli" gen-refs "$n" "refs-$n.xml"
    "$cli" sign-refs "refs-$n.xml" "refs-$n.ours.xml" hmac.key "$n"
    xmlsec1 --verify --hmackey hmac.key $items "refs-$n.ours.xml" >/dev/null 2>&1 ||
      { echo "xmlsec1 does not verify refs-$n.ours.xml" >&2; exit 1; }
  done
fi
if wants files; then
  for n in $file_counts; do
    mkdir -p "files-$n"
    "$cli" gen-files "$n" "files-$n" "files-$n.list"
    "$cli" sign-files "files-$n.list" "files-$n.ours.xml" hmac.key
    xmlsec1 --verify --hmackey hmac.key --id-attr:Id "$dsig:Object" "files-$n.ours.xml" >/dev/null 2>&1 ||
      { echo "xmlsec1 does not verify files-$n.ours.xml" >&2; exit 1; }
  done
fi
# ---- stores: each size in a home of its own, the signer's root among N
# others in "ROOT", the signer among N others in "MY", the root's list among N
# of other issuers in "CA"; xmlsec1 gets every root of "ROOT" as --trusted-pem.
store_sizes="2500 10000"
if wants stores; then
  [ -f small.xml ] || "$cli" gen-invoice 2000 small.xml
  for n in $store_sizes; do
    mkdir -p "stores-$n"
    export MORVIK_HOME="$work/stores-$n/home"
    "$cli" setup "stores-$n" >/dev/null
    "$cli" fill-store ROOT roots "$n"
    "$cli" fill-store MY roots "$n"
    "$cli" fill-store CA crls "$n"
    "$cli" sign-checked small.xml "stores-$n/signed.xml" "$(cat "stores-$n/thumbprint.hex")"
    xmlsec1 --verify --trusted-pem "stores-$n/root.pem" "stores-$n/signed.xml" >/dev/null 2>&1 ||
      { echo "xmlsec1 does not verify stores-$n/signed.xml" >&2; exit 1; }
  done
  export MORVIK_HOME="$work/home"
fi
# The commands of one size: ours in its home, xmlsec1 trusting every root.
stores_round() {
  local n=$1 home="$work/stores-$1/home" trusted=() f
  for f in "$home"/stores/ROOT/*.crt; do trusted+=(--trusted-pem "$f"); done
  measure "stsign-$n-ours" env MORVIK_HOME="$home" "$cli" sign-checked small.xml out.xml "$(cat "stores-$n/thumbprint.hex")"
  measure "stverify-$n-ours" env MORVIK_HOME="$home" "$cli" verify "stores-$n/signed.xml"
  measure "stverify-$n-xmlsec1" xmlsec1 --verify "${trusted[@]}" "stores-$n/signed.xml"
  measure "strevoke-$n-ours" env MORVIK_HOME="$home" "$cli" verify-revocation "stores-$n/signed.xml"
}
# ---- end of stores

# measure KEY COMMAND...: one timed run; appends "seconds kilobytes" (or
# "timeout" / "failed") to results/KEY.
mkdir -p results
measure() {
  local key=$1; shift
  if grep -qx timeout "results/$key" 2>/dev/null; then return; fi
  local start end status=0
  start=$(date +%s%N)
  timeout "$limit" /usr/bin/time -f %M -o "results/$key.rss" "$@" >"results/$key.out" 2>&1 || status=$?
  end=$(date +%s%N)
  if [ "$status" = 124 ]; then echo timeout >> "results/$key"
  elif [ "$status" != 0 ]; then echo failed >> "results/$key"; echo "$key failed:" >&2; tail -3 "results/$key.out" >&2
  else echo "$(( (end - start) / 1000000 )) $(tail -1 "results/$key.rss")" >> "results/$key"
    sed -n 's/.* rounds, \([0-9.]*\) ms a round$/\1/p' "results/$key.out" >> "results/$key.ms"
  fi
}

floor() { openssl dgst -sha1 "$1" >/dev/null && base64 "$1" >/dev/null; }
export -f floor

thumb=$(cat thumbprint.hex)
objects="--id-attr:Id ${dsig}:Object"
for round in $(seq 1 "$runs"); do
  echo "round $round of $runs" >&2
  for mb in $sizes; do
    if wants enveloping; then
      measure "envsign-$mb-ours" "$cli" sign-enveloping "bin-$mb.bin" out.xml hmac.key
      measure "envsign-$mb-xmlsec1" xmlsec1 --sign --hmackey hmac.key $objects --output out.xml "bin-$mb.tmpl.xml"
      measure "envsign-$mb-floor" bash -c 'floor "$1"' _ "bin-$mb.bin"
      measure "envverify-$mb-ours" "$cli" verify "bin-$mb.ours.xml" hmac.key
      measure "envverify-$mb-xmlsec1" xmlsec1 --verify --hmackey hmac.key $objects "bin-$mb.ours.xml"
    fi
    if wants enveloped; then
      measure "sign-$mb-ours" "$cli" sign-enveloped "inv-$mb.xml" out.xml "$thumb"
      measure "sign-$mb-xmlsec1" xmlsec1 --sign --privkey-pem key.pem,cert.pem --output out.xml "inv-$mb.tmpl.xml"
      measure "verify-$mb-ours" "$cli" verify "inv-$mb.ours.xml"
      measure "verify-$mb-ours-nochecks" "$cli" verify "inv-$mb.ours.xml" --no-checks
      measure "verify-$mb-xmlsec1" xmlsec1 --verify --trusted-pem root.pem "inv-$mb.ours.xml"
    fi
  done
  for mb in $sizes; do
    if wants encrypt; then
      measure "encrypt-$mb-ours" "$cli" encrypt "bin-$mb.bin" out.xml "$thumb"
      measure "encrypt-$mb-xmlsec1" xmlsec1 --encrypt --pubkey-cert-pem cert.pem --session-key des-192 \
        --binary-data "bin-$mb.bin" --output out.xml enc.tmpl.xml
      measure "decrypt-$mb-ours" "$cli" decrypt "bin-$mb.enc.xml" out.bin
      measure "decrypt-$mb-xmlsec1" xmlsec1 --decrypt --privkey-pem key.pem,cert.pem --output out.bin "bin-$mb.enc.xml"
    fi
    if wants inplace; then
      measure "inplace-$mb-ours" "$cli" decrypt "inv-$mb.enc.xml" out.xml --in-place
      measure "inplace-$mb-xmlsec1" xmlsec1 --decrypt --privkey-pem key.pem,cert.pem --output out.xml "inv-$mb.enc.xml"
    fi
  done
  if wants invoice; then
    for mb in $sizes; do
      measure "podpisi-$mb-ours" "$icli" podpisi "inv-$mb.xml" out.xml "$thumb"
      measure "podpisi-$mb-xmlsec1" xmlsec1 --sign --privkey-pem key.pem,cert.pem --trusted-pem root.pem \
        $invoice_ids --output out.xml "inv-$mb.podpisi.xml"
      measure "preveri-$mb-ours" "$icli" preveri "inv-$mb.podpisi.xml"
      measure "preveri-$mb-ours-noschema" "$icli" preveri "inv-$mb.podpisi.xml" --no-schema
      measure "preveri-$mb-xmlsec1" xmlsec1 --verify --trusted-pem root.pem $invoice_ids "inv-$mb.podpisi.xml"
    done
  fi
  if wants rounds; then
    measure "rounds-ours" "$cli" rounds "$rounds" small.xml "$thumb"
    measure "rounds-xmlsec1" "$anchor_rounds" "$rounds" small.tmpl.xml key.pem cert.pem root.pem
  fi
  # --- attributes on one element: runs ---
  if wants attributes; then
    for n in $attribute_sizes; do
      measure "attrsign-$n-ours" "$cli" sign-enveloped "attr-$n.xml" out.xml "$thumb"
      measure "attrsign-$n-xmlsec1" xmlsec1 --sign --privkey-pem key.pem,cert.pem --output out.xml "attr-$n.tmpl.xml"
      measure "attrverify-$n-ours" "$cli" verify "attr-$n.ours.xml" --no-checks
      measure "attrverify-$n-xmlsec1" xmlsec1 --verify --trusted-pem root.pem "attr-$n.ours.xml"
    done
  fi
  # --- end of attributes on one element: runs ---
  if wants namespaces; then
    for s in $namespace_shapes; do
      measure "nssign-$s-ours" "$cli" sign-template "ns-$s.tmpl.xml" out.xml hmac.key
      measure "nssign-$s-xmlsec1" xmlsec1 --sign --hmackey hmac.key --output out.xml "ns-$s.tmpl.xml"
      measure "nsverify-$s-ours" "$cli" verify "ns-$s.ours.xml" hmac.key --no-checks
      measure "nsverify-$s-xmlsec1" xmlsec1 --verify --hmackey hmac.key "ns-$s.ours.xml"
    done
  fi
  if wants parts; then
    measure "parts-ours" "$cli" verify parts.xml
    measure "parts-xmlsec1" bash -c verify_parts_with_xmlsec1
  fi
  if wants refs; then
    for n in $ref_counts; do
      measure "refsign-$n-ours" "$cli" sign-refs "refs-$n.xml" out.xml hmac.key "$n"
      measure "refsign-$n-xmlsec1" xmlsec1 --sign --hmackey hmac.key $items --output out.xml "refs-$n.ours.xml"
      measure "refverify-$n-ours" "$cli" verify "refs-$n.ours.xml" hmac.key
      measure "refverify-$n-xmlsec1" xmlsec1 --verify --hmackey hmac.key $items "refs-$n.ours.xml"
    done
  fi
  if wants files; then
    for n in $file_counts; do
      measure "filesign-$n-ours" "$cli" sign-files "files-$n.list" out.xml hmac.key
      measure "filesign-$n-xmlsec1" xmlsec1 --sign --hmackey hmac.key $objects --output out.xml "files-$n.ours.xml"
      measure "fileverify-$n-ours" "$cli" verify "files-$n.ours.xml" hmac.key
      measure "fileverify-$n-xmlsec1" xmlsec1 --verify --hmackey hmac.key $objects "files-$n.ours.xml"
    done
  fi
  if wants stores; then for n in $store_sizes; do stores_round "$n"; done; fi  # stores
  if wants rsa15; then
    for kind in unconforming conforming; do
      measure "rsa15-$kind-ours" "$cli" decrypt-outcome "rsa15-$kind.xml"
      measure "rsa15-$kind-xmlsec1" bash -c '! xmlsec1 --decrypt --privkey-pem key.pem,cert.pem --output out.bin "$1"' \
        _ "rsa15-$kind.xml"
    done
  fi
done

# median FILE FIELD: the median of one field over the rounds, or the word
# that stopped the command.
median() {
  [ -s "$1" ] || { echo "-"; return; }
  local word
  word=$(grep -m1 -xE 'timeout|failed' "$1" || true)
  if [ -n "$word" ]; then echo "$word"; return; fi
  cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median_round() {
  sort -n "results/rounds-$1.ms" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
isnum() { case "$1" in ''|*[!0-9.]*) return 1 ;; esac; }
secs() { if isnum "$1"; then awk -v v="$1" 'BEGIN { printf "%.3f", v / 1000 }'; else echo "$1"; fi; }
mbytes() { if isnum "$1"; then awk -v v="$1" 'BEGIN { printf "%.0f MB", v / 1024 }'; else echo "$1"; fi; }
ratio() { if isnum "$1" && isnum "$2" && [ "$2" != 0 ]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; else echo "-"; fi; }

# row LABEL OURS ANCHOR_NAME ANCHOR [FLOOR]
row() {
  local label=$1 ours=$2 name=$3 anchor=$4 fl=${5:-}
  local ot om at am
  ot=$(median "results/$ours" 1); om=$(median "results/$ours" 2)
  at=$(median "results/$anchor" 1); am=$(median "results/$anchor" 2)
  local extra="-"
  if [ -n "$fl" ]; then
    local ft; ft=$(median "results/$fl" 1)
    extra="$(ratio "$ot" "$ft") ($(secs "$ft") s)"
  fi
  printf '| %s | %s s | %s s (%s) | %s | %s | %s vs %s (%s) |\n' "$label" "$(secs "$ot")" "$(secs "$at")" "$name" \
    "$(ratio "$ot" "$at")" "$extra" "$(mbytes "$om")" "$(mbytes "$am")" "$(ratio "$om" "$am")"
}

echo
echo "Medians of $runs paired rounds; $(nproc) cores; load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| workload | ours (wall) | anchor (wall) | ours / anchor | ours / floor (floor) | peak RSS ours vs anchor |"
echo "|---|---|---|---|---|---|"
for mb in $sizes; do
  if wants enveloping; then
    row "enveloping HMAC sign, $mb MB binary" "envsign-$mb-ours" "xmlsec1 --sign" "envsign-$mb-xmlsec1" "envsign-$mb-floor"
    row "enveloping HMAC verify, $mb MB binary" "envverify-$mb-ours" "xmlsec1 --verify" "envverify-$mb-xmlsec1"
  fi
  if wants enveloped; then
    row "enveloped RSA-SHA256 sign, $mb MB XML" "sign-$mb-ours" "xmlsec1 --sign" "sign-$mb-xmlsec1"
    row "enveloped verify, checks on, $mb MB XML" "verify-$mb-ours" "xmlsec1 --verify" "verify-$mb-xmlsec1"
    row "enveloped verify, checks off, $mb MB XML" "verify-$mb-ours-nochecks" "xmlsec1 --verify" "verify-$mb-xmlsec1"
  fi
  if wants encrypt; then
    row "encrypt, Triple-DES, one RSA recipient, $mb MB binary" "encrypt-$mb-ours" "xmlsec1 --encrypt" "encrypt-$mb-xmlsec1"
    row "raw decrypt, $mb MB binary" "decrypt-$mb-ours" "xmlsec1 --decrypt" "decrypt-$mb-xmlsec1"
  fi
  if wants inplace; then
    row "in-place decrypt of one element, $mb MB XML" "inplace-$mb-ours" "xmlsec1 --decrypt" "inplace-$mb-xmlsec1"
  fi
done
if wants invoice; then
  for mb in $sizes; do
    row "Podpisi of a $mb MB invoice (by ProgID)" "podpisi-$mb-ours" "xmlsec1 --sign of the same template" \
      "podpisi-$mb-xmlsec1"
    row "Preveri of a $mb MB signed invoice, schemas on" "preveri-$mb-ours" "xmlsec1 --verify" "preveri-$mb-xmlsec1"
    row "Preveri of a $mb MB signed invoice, schemas skipped" "preveri-$mb-ours-noschema" "xmlsec1 --verify" \
      "preveri-$mb-xmlsec1"
  done
fi
if wants rounds; then
  row "$rounds sign+verify rounds of a 2 KB document, one process" "rounds-ours" \
    "xmlsec1's library, keys loaded once" "rounds-xmlsec1"
fi
if wants parts; then
  row "verify of $parts enveloped signatures, $parts_mb MB XML" "parts-ours" "$parts runs of xmlsec1 --verify" "parts-xmlsec1"
fi
if wants refs; then
  for n in $ref_counts; do
    row "detached HMAC sign over $n node paths" "refsign-$n-ours" "xmlsec1 --sign of our output" "refsign-$n-xmlsec1"
    row "verify of $n references to elements" "refverify-$n-ours" "xmlsec1 --verify" "refverify-$n-xmlsec1"
  done
fi
if wants files; then
  for n in $file_counts; do
    row "enveloping HMAC sign of $n small files" "filesign-$n-ours" "xmlsec1 --sign of our output" "filesign-$n-xmlsec1"
    row "verify of $n enveloped small files" "fileverify-$n-ours" "xmlsec1 --verify" "fileverify-$n-xmlsec1"
  done
fi
# ---- stores
if wants stores; then
  for n in $store_sizes; do
    row "sign by thumbprint, checks on, $n roots, $n in MY, $n lists" "stsign-$n-ours" "-" "none"
    row "verify, checks on, $n roots, $n in MY, $n lists" "stverify-$n-ours" "xmlsec1 --verify, $n --trusted-pem" \
      "stverify-$n-xmlsec1"
    row "verify with revocation, $n roots, $n in MY, $n lists" "strevoke-$n-ours" "-" "none"
  done
fi
# ---- end of stores

# Growth with the input: time at the larger size over time at the smaller.
set -- $sizes
small=$1 big=$2
if wants enveloping || wants enveloped || wants encrypt || wants inplace; then
  echo
  echo "Growth from $small MB to $big MB ($((big / small))x input), wall time:"
fi
for key in envsign envverify sign verify encrypt decrypt inplace; do
  for who in ours xmlsec1 floor; do
    [ -s "results/$key-$small-$who" ] || continue
    a=$(median "results/$key-$small-$who" 1); b=$(median "results/$key-$big-$who" 1)
    echo "  $key $who: $(ratio "$b" "$a")"
  done
done
# growth KEY SMALL BIG: time and peak memory at the larger count over the smaller.
growth() {
  local who a b ma mb_
  for who in ours xmlsec1; do
    [ -s "results/$1-$2-$who" ] || continue
    a=$(median "results/$1-$2-$who" 1); b=$(median "results/$1-$3-$who" 1)
    ma=$(median "results/$1-$2-$who" 2); mb_=$(median "results/$1-$3-$who" 2)
    echo "  $1 $who: time $(ratio "$b" "$a") ($(secs "$a") s to $(secs "$b") s), peak memory $(ratio "$mb_" "$ma") ($(mbytes "$ma") to $(mbytes "$mb_"))"
  done
}
if wants refs; then
  set -- $ref_counts
  echo
  echo "Growth from $1 to $2 references ($(($2 / $1))x):"
  growth refsign "$1" "$2"
  growth refverify "$1" "$2"
fi
if wants files; then
  set -- $file_counts
  echo
  echo "Growth from $1 to $2 files ($(($2 / $1))x):"
  growth filesign "$1" "$2"
  growth fileverify "$1" "$2"
fi
if wants rounds; then
  echo
  echo "Time a round, as each program measured its loop (median of $runs):"
  for who in ours xmlsec1; do
    [ -s "results/rounds-$who.out" ] || continue
    echo "  $who: $(median_round "$who") ms"
  done
fi
# --- RSA 1.5 wrapped keys: table ---
if wants rsa15; then
  echo
  echo "Raw decrypt of 8 MB of Triple-DES, only the RSA 1.5 wrapped key changed (medians, wall):"
  echo
  echo "| wrapped key | ours | our code and text | xmlsec1 --decrypt |"
  echo "|---|---|---|---|"
  for kind in unconforming conforming; do
    case $kind in unconforming) label="not PKCS #1 v1.5 conforming" ;; *) label="conforming, 24 bytes, not the content key" ;; esac
    printf '| %s | %s s | %s | %s s |\n' "$label" "$(secs "$(median "results/rsa15-$kind-ours" 1)")" \
      "$(tail -1 "results/rsa15-$kind-ours.out" 2>/dev/null)" "$(secs "$(median "results/rsa15-$kind-xmlsec1" 1)")"
  done
fi
# --- end of RSA 1.5 wrapped keys: table ---
# --- attributes on one element: table ---
if wants attributes; then
  echo
  echo "Attributes on one element, enveloped RSA-SHA256 (our verify with checks off):"
  echo
  echo "| workload | ours (wall) | anchor (wall) | ours / anchor | ours / floor (floor) | peak RSS ours vs anchor |"
  echo "|---|---|---|---|---|---|"
  for n in $attribute_sizes; do
    row "sign, $n attributes" "attrsign-$n-ours" "xmlsec1 --sign" "attrsign-$n-xmlsec1"
    row "verify, $n attributes" "attrverify-$n-ours" "xmlsec1 --verify" "attrverify-$n-xmlsec1"
  done
  set -- $attribute_sizes
  echo
  echo "Growth from $1 to $2 attributes ($(($2 / $1))x), time and peak memory:"
  for key in attrsign attrverify; do
    for who in ours xmlsec1; do
      [ -s "results/$key-$1-$who" ] || continue
      echo "  $key $who: time $(ratio "$(median "results/$key-$2-$who" 1)" "$(median "results/$key-$1-$who" 1)")," \
        "memory $(ratio "$(median "results/$key-$2-$who" 2)" "$(median "results/$key-$1-$who" 2)")"
    done
  done
fi
# --- end of attributes on one element: table ---
if wants namespaces; then
  echo
  echo "Exclusive canonical forms, enveloped HMAC-SHA256 (our verify with checks off):"
  echo
  echo "| workload | ours (wall) | anchor (wall) | ours / anchor | ours / floor (floor) | peak RSS ours vs anchor |"
  echo "|---|---|---|---|---|---|"
  for s in $namespace_shapes; do
    IFS=- read -r kind a b <<<"$s"
    if [ "$kind" = wide ]; then what="$a unused declarations over $b children"
    else what="$a chains of $b nested elements"; fi
    row "sign, $what" "nssign-$s-ours" "xmlsec1 --sign" "nssign-$s-xmlsec1"
    row "verify, $what" "nsverify-$s-ours" "xmlsec1 --verify" "nsverify-$s-xmlsec1"
  done
fi
# ---- stores
if wants stores; then
  set -- $store_sizes
  echo
  echo "Growth from $1 to $2 entries a store ($(($2 / $1))x), wall time and peak memory:"
  for key in stsign-ours stverify-ours stverify-xmlsec1 strevoke-ours; do
    who=${key##*-} what=${key%-*}
    [ -s "results/$what-$1-$who" ] || continue
    echo "  $what $who: $(ratio "$(median "results/$what-$2-$who" 1)" "$(median "results/$what-$1-$who" 1)")," \
      "memory $(ratio "$(median "results/$what-$2-$who" 2)" "$(median "results/$what-$1-$who" 2)")"
  done
fi
# ---- end of stores
[ "$keep" = 1 ] && echo "inputs and results kept in $work"
exit 0
