#!/usr/bin/env bash
# Signs copies of the installer stand-in for the signer tests, into BUILD/signed-installers:
#   pinned.exe           signed with the pinned key (test CA)
#   backup.exe           signed with the backup key (test CA)
#   other.exe            signed with someone else's key (test CA)
#   untrusted-chain.exe  signed with the pinned key, certificate from a CA nobody trusts
#   tampered.exe         pinned.exe with one byte of its DOS stub text changed afterwards
#   unsigned.exe         the stand-in as built
# The certificates come from BUILD/test-certs (update_server fixture, made with the keys of
# BUILD/test-signing-keys).
#   sign-test-installers.sh BUILD SETUP_EXE
set -euo pipefail
BUILD="${1:?build directory}"
SETUP="${2:?installer stand-in}"
CERTS="$BUILD/test-certs"
OUT="$BUILD/signed-installers"
KEYS="$BUILD/test-signing-keys"
for f in "$CERTS/codesign.pem" "$CERTS/codesign-untrusted.pem" "$KEYS/pinned.key"; do
  [ -f "$f" ] || { echo "missing $f (update_server fixture with the signing keys)" >&2; exit 1; }
done
mkdir -p "$OUT"
sign() {  # name cert key
  rm -f "$OUT/$1.exe"
  osslsigncode sign -certs "$CERTS/$2" -key "$KEYS/$3" -h sha256 -n "Tavuron test installer" \
    -in "$SETUP" -out "$OUT/$1.exe" >/dev/null
}
sign pinned codesign.pem pinned.key
sign backup codesign-backup.pem backup.key
sign other codesign-other.pem other.key
sign untrusted-chain codesign-untrusted.pem pinned.key
cp "$SETUP" "$OUT/unsigned.exe"
# A byte the program never uses but the signature covers: it still runs if started, so a
# test that sees no marker knows it was not started.
python3 - "$OUT/pinned.exe" "$OUT/tampered.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"This program cannot be run in DOS mode", 0, 512)
if at < 0:
    sys.exit("no DOS stub text in " + sys.argv[1])
data[at] ^= 0x20
open(sys.argv[2], "wb").write(data)
PY
osslsigncode verify -in "$OUT/pinned.exe" -CAfile "$CERTS/ca.pem" >/dev/null
echo "signed test installers in $OUT"
