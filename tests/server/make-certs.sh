#!/usr/bin/env bash
# Makes the test certificates once per build directory:
#   ca.pem/ca.key                 test CA (installed into the Wine prefix's trusted roots)
#   server.pem/server.key         localhost, 127.0.0.1 and ::1, issued by the test CA
#   untrusted-ca.pem              a CA nobody trusts
#   untrusted-server.pem/.key     localhost, issued by the untrusted CA
# With a folder of code-signing keys (make-signing-keys.sh) also code-signing certificates
# for them, the keys themselves staying where they are:
#   codesign.pem                  pinned.key, "Tavuron Test Code Signing", by the test CA
#   codesign-backup.pem           backup.key, by the test CA
#   codesign-other.pem            other.key, "Someone Else", by the test CA
#   codesign-untrusted.pem        pinned.key, by the untrusted CA
#   make-certs.sh DIR [SIGNING_KEYS_DIR]
set -euo pipefail
DIR="${1:?certificate folder}"
KEYS="${2:-}"
[ -z "$KEYS" ] || KEYS="$(cd "$KEYS" && pwd)"
mkdir -p "$DIR"
cd "$DIR"

[ -f .complete ] && openssl x509 -checkend 86400 -noout -in server.pem >/dev/null 2>&1 \
  && { [ -z "$KEYS" ] || { [ -f codesign-untrusted.pem ] && [ "$(cat codesign.keys 2>/dev/null)" = "$KEYS" ]; }; } \
  && exit 0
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

make_codesign() {  # name key subject ca
  openssl req -new -key "$2" -sha256 -subj "$3" -out "$1.csr" >/dev/null 2>&1
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial \
    -days 29 -sha256 -extfile codesign-ext.cnf -out "$1.pem" >/dev/null 2>&1
}

make_ca ca "/CN=Tavuron Test Root CA"
make_server server ca
make_ca untrusted-ca "/CN=Untrusted Test CA"
make_server untrusted-server untrusted-ca
openssl x509 -in ca.pem -outform DER -out ca.der
if [ -n "$KEYS" ]; then
  cat > codesign-ext.cnf <<'CNF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  make_codesign codesign "$KEYS/pinned.key" "/CN=Tavuron Test Code Signing" ca
  make_codesign codesign-backup "$KEYS/backup.key" "/CN=Tavuron Test Code Signing (backup key)" ca
  make_codesign codesign-other "$KEYS/other.key" "/CN=Someone Else" ca
  make_codesign codesign-untrusted "$KEYS/pinned.key" "/CN=Tavuron Test Code Signing" untrusted-ca
  printf '%s' "$KEYS" >codesign.keys
fi
touch .complete
