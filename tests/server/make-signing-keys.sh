#!/usr/bin/env bash
# Makes the test code-signing keys once per build directory and writes each key's pin:
#   pinned.key   the key a pinned test wizard accepts
#   backup.key   its second pin, as a device maker's offline backup key
#   other.key    someone else's key
# and NAME.pin = "sha256/" + base64 SHA-256 of the DER public key. The keys are kept when
# the certificates are renewed (make-certs.sh), so the pins a build was configured with
# stay right.
set -euo pipefail
DIR="${1:?key folder}"
mkdir -p "$DIR"
for name in pinned backup other; do
  if [ ! -s "$DIR/$name.key" ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$DIR/$name.key.tmp" 2>/dev/null
    mv "$DIR/$name.key.tmp" "$DIR/$name.key"
  fi
  pin="sha256/$(openssl pkey -in "$DIR/$name.key" -pubout -outform DER | openssl dgst -sha256 -binary | base64)"
  printf '%s' "$pin" >"$DIR/$name.pin"
done
