#!/bin/sh
# Makes the test certificates and keys in directory $1 (created if needed)
# with the openssl command-line tool. Nothing here is committed: the build
# makes the unit tests' set (fresh_certs.sh), and the black-box tests make
# their own.
#
#   ca.pem/.key           root CA (EC P-256)
#   ica.pem/.key          intermediate CA issued by ca
#   server.pem/.key       localhost, 127.0.0.1, ::1 (EC P-256, serverAuth), by ca
#   server-rsa.pem/.key   the same names, RSA 2048
#   server-ica.pem/.key   localhost by ica; server-ica-chain.pem = leaf + ica
#   wildcard.pem/.key     *.example.test
#   cn-only.pem/.key      no SAN extension, CN=localhost
#   wrong-name.pem/.key   wrong.example.test only
#   expired.pem/.key      localhost, expired in 2001
#   client-auth-only.pem  localhost with clientAuth only
#   self-signed.pem/.key  self-signed leaf (CA:FALSE) for localhost/127.0.0.1
#   other-ca.pem          an unrelated root
#   client-ca.pem/.key    CA of the client certificates
#   client.pem/.key       RSA client certificate (PKCS #8 key) by client-ca
#   client-ec.pem/.key    EC client certificate (SEC 1 key) by client-ca
#   client-pkcs1.key      client.key as PKCS #1 "RSA PRIVATE KEY"
#   client-ec-params.key  "EC PARAMETERS" block, then the SEC 1 key
#   client-enc.key        client.key, encrypted PKCS #8
#   client-enc-legacy.key client.key, legacy-encrypted PKCS #1 (Proc-Type)
#   ed25519.pem/.key      an Ed25519 certificate and key
# X.509 SVIDs (SPIFFE IDs in URI SANs), by spiffe-ca unless said otherwise:
#   spiffe-ca.pem/.key    root CA of trust domain example.org
#   spiffe-other-ca.pem   root CA of trust domain other.org
#   svid-client.pem/.key  spiffe://example.org/probe (EC P-256)
#   svid-client-rsa.pem   spiffe://example.org/probe (RSA 2048)
#   svid-server.pem/.key  spiffe://example.org/server
#   svid-other-td.pem     spiffe://other.org/server, by spiffe-ca
#   svid-federated.pem    spiffe://other.org/server, by spiffe-other-ca
#   svid-no-uri.pem       DNS:localhost only
#   svid-two-uris.pem     spiffe://example.org/a and spiffe://example.org/b
#   svid-bad-uri.pem      https://example.org/server
# and server SVIDs that break a leaf SVID's rules (spiffe://example.org/server
# unless said otherwise, by spiffe-ca):
#   svid-ca.pem/.key      CA:TRUE with keyCertSign, cRLSign
#   svid-cert-sign.pem    CA:FALSE, keyUsage digitalSignature, keyCertSign
#   svid-crl-sign.pem     CA:FALSE, keyUsage digitalSignature, cRLSign
#   svid-root-id.pem      spiffe://example.org, the trust domain's own ID
#   svid-root-ca.pem      spiffe://example.org, self-signed CA: the trust
#                         domain's own CA certificate with its ID
set -eu
out=$1
mkdir -p "$out"
cd "$out"
exec 2>openssl.log

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }

# ext NAME LINES... writes an extension section file NAME.ext.
ext() {
  f=$1.ext; shift
  printf '[x]\n' >"$f"
  for l in "$@"; do printf '%s\n' "$l" >>"$f"; done
}

# sign NAME ISSUER SUBJECT: NAME.key must exist; NAME.ext holds extensions.
sign() {
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" \
    -CAcreateserial -days 30 -extfile "$1.ext" -extensions x -out "$1.pem"
  rm -f "$1.csr"
}

# root NAME SUBJECT: a self-signed CA.
root() {
  ec "$1.key"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 30 \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}

leafExt="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth"

root ca "/CN=vantrel test root"
root other-ca "/CN=vantrel other root"
root client-ca "/CN=vantrel client root"

ec ica.key
ext ica "basicConstraints=critical,CA:TRUE,pathlen:0" \
  "keyUsage=critical,keyCertSign,cRLSign"
sign ica ca "/CN=vantrel test intermediate"

ec server.key
ext server "$leafExt" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
sign server ca "/CN=localhost"

rsa server-rsa.key
cp server.ext server-rsa.ext
sign server-rsa ca "/CN=localhost"

ec server-ica.key
ext server-ica "$leafExt" "subjectAltName=DNS:localhost,IP:127.0.0.1"
sign server-ica ica "/CN=localhost"
cat server-ica.pem ica.pem >server-ica-chain.pem

ec wildcard.key
ext wildcard "$leafExt" "subjectAltName=DNS:*.example.test"
sign wildcard ca "/CN=wildcard"

ec cn-only.key
ext cn-only "$leafExt"
sign cn-only ca "/CN=localhost"

ec wrong-name.key
ext wrong-name "$leafExt" "subjectAltName=DNS:wrong.example.test"
sign wrong-name ca "/CN=wrong.example.test"

ec client-auth-only.key
ext client-auth-only "basicConstraints=critical,CA:FALSE" \
  "extendedKeyUsage=clientAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1"
sign client-auth-only ca "/CN=localhost"

# An expired certificate needs explicit dates, which only "openssl ca" takes.
ec expired.key
mkdir -p cadb
: >cadb/index.txt
cat >cadb/ca.cnf <<CNF
[ca]
default_ca = d
[d]
database = cadb/index.txt
new_certs_dir = cadb
serial = cadb/serial
default_md = sha256
policy = p
copy_extensions = none
unique_subject = no
[p]
commonName = supplied
[x]
$leafExt
subjectAltName=DNS:localhost,IP:127.0.0.1
CNF
echo 01 >cadb/serial
openssl req -new -key expired.key -subj /CN=localhost -out expired.csr
openssl ca -batch -config cadb/ca.cnf -cert ca.pem -keyfile ca.key \
  -startdate 20000101000000Z -enddate 20010101000000Z -extensions x \
  -notext -in expired.csr -out expired.pem
rm -rf expired.csr cadb

ec self-signed.key
openssl req -new -x509 -key self-signed.key -subj /CN=localhost -days 30 \
  -addext basicConstraints=critical,CA:FALSE \
  -addext extendedKeyUsage=serverAuth \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -out self-signed.pem

clientExt="basicConstraints=critical,CA:FALSE
extendedKeyUsage=clientAuth"
rsa client.key
ext client "$clientExt"
sign client client-ca "/CN=vantrel client"

openssl ecparam -name prime256v1 -genkey -out client-ec-params.key
openssl ec -in client-ec-params.key -out client-ec.key
ext client-ec "$clientExt"
sign client-ec client-ca "/CN=vantrel ec client"

openssl pkey -in client.key -traditional -out client-pkcs1.key
openssl pkey -in client.key -aes128 -passout pass:secret -out client-enc.key
openssl rsa -in client.key -traditional -aes128 -passout pass:secret \
  -out client-enc-legacy.key

openssl genpkey -algorithm ED25519 -out ed25519.key
openssl req -new -x509 -key ed25519.key -subj /CN=localhost -days 30 \
  -out ed25519.pem

svidExt="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth"

root spiffe-ca "/O=SPIFFE/CN=example.org"
root spiffe-other-ca "/O=SPIFFE/CN=other.org"

# svid NAME ISSUER SAN [rsa]: an SVID leaf.
svid() {
  if [ "${4:-}" = rsa ]; then rsa "$1.key"; else ec "$1.key"; fi
  ext "$1" "$svidExt" "subjectAltName=$3"
  sign "$1" "$2" "/O=SPIFFE"
}
svid svid-client spiffe-ca URI:spiffe://example.org/probe
svid svid-client-rsa spiffe-ca URI:spiffe://example.org/probe rsa
svid svid-server spiffe-ca URI:spiffe://example.org/server
svid svid-other-td spiffe-ca URI:spiffe://other.org/server
svid svid-federated spiffe-other-ca URI:spiffe://other.org/server
svid svid-no-uri spiffe-ca DNS:localhost
svid svid-two-uris spiffe-ca \
  URI:spiffe://example.org/a,URI:spiffe://example.org/b
svid svid-bad-uri spiffe-ca URI:https://example.org/server

# badSvid NAME SAN EXTENSIONS...: a server SVID with other extensions.
badSvid() {
  name=$1 san=$2
  shift 2
  ec "$name.key"
  ext "$name" "$@" "extendedKeyUsage=serverAuth,clientAuth" \
    "subjectAltName=$san"
  sign "$name" spiffe-ca "/O=SPIFFE"
}
badSvid svid-ca URI:spiffe://example.org/server \
  "basicConstraints=critical,CA:TRUE" \
  "keyUsage=critical,digitalSignature,keyCertSign,cRLSign"
badSvid svid-cert-sign URI:spiffe://example.org/server \
  "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature,keyCertSign"
badSvid svid-crl-sign URI:spiffe://example.org/server \
  "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature,cRLSign"
badSvid svid-root-id URI:spiffe://example.org \
  "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature,keyEncipherment"
ec svid-root-ca.key
openssl req -new -x509 -key svid-root-ca.key -subj "/O=SPIFFE/CN=example.org" \
  -days 30 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,digitalSignature,keyCertSign,cRLSign \
  -addext subjectAltName=URI:spiffe://example.org -out svid-root-ca.pem

rm -f ./*.ext ./*.srl
