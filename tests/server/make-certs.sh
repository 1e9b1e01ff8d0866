#!/usr/bin/env bash
# Makes the test certificates once per build directory:
#   ca.pem/ca.key                 test CA (installed into the Wine prefix's trusted roots)
#   server.pem/server.key         localhost, 127.0.0.1 and ::1, issued by the test CA
#   untrusted-ca.pem              a CA nobody trusts
#   untrusted-server.pem/.key     localhost, issued by the untrusted CA
set -euo pipefail
DIR="${1:?certificate folder}"
mkdir -p "$DIR"
cd "$DIR"

[ -f .complete ] && openssl x509 -checkend 86400 -noout -in server.pem >/dev/null 2>&1 && exit 0
rm -f ./*.pem ./*.key ./*.srl ./*.csr ./*.cnf .complete

cat > server-ext.cnf <<'CNF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

make_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -keyout "$1.key" -out "$1.pem" -subj "$2" \
    -addext "basicConstraints = critical, CA:TRUE" \
    -addext "keyUsage = critical, keyCertSign, cRLSign" >/dev/null 2>&1
}

make_server() {  # name ca
  openssl req -new -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=localhost" >/dev/null 2>&1
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -days 29 -sha256 -extfile server-ext.cnf -out "$1.pem" >/dev/null 2>&1
}

make_ca ca "/CN=Tavuron Test Root CA"
make_server server ca
make_ca untrusted-ca "/CN=Untrusted Test CA"
make_server untrusted-server untrusted-ca
openssl x509 -in ca.pem -outform DER -out ca.der
touch .complete
