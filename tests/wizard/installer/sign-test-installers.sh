#!/usr/bin/env bash
# Signs copies of the installer stand-in for the signer tests, into BUILD/signed-installers:
#   pinned.exe           signed with the pinned key (test CA)
#   backup.exe           signed with the backup key (test CA)
#   other.exe            signed with someone else's key (test CA)
#   untrusted-chain.exe  signed with the pinned key, certificate from a CA nobody trusts
#   tampered.exe         pinned.exe with one byte of its DOS stub text changed afterwards
#   unsigned.exe         the stand-in as built
#   other-product.exe    a stand-in of another product name, signed with the pinned key
#   old.exe              a stand-in of a version below the tests' minimum, signed with the pinned key
#   padded-entry.exe     pinned.exe with bytes added after the signature inside its certificate entry
#   padded-table.exe     pinned.exe with bytes added after the entry inside its certificate table
#   forged-name.exe      signed with a key of its own whose certificate's name holds CR LF
# The certificates come from BUILD/test-certs (update_server fixture, made with the keys of
# BUILD/test-signing-keys).
#   sign-test-installers.sh BUILD SETUP_EXE OTHER_PRODUCT_EXE OLD_EXE
set -euo pipefail
BUILD="${1:?build directory}"
SETUP="${2:?installer stand-in}"
OTHER_PRODUCT="${3:?stand-in of another product}"
OLD="${4:?stand-in of an old version}"
CERTS="$BUILD/test-certs"
OUT="$BUILD/signed-installers"
KEYS="$BUILD/test-signing-keys"
for f in "$CERTS/codesign.pem" "$CERTS/codesign-untrusted.pem" "$KEYS/pinned.key"; do
  [ -f "$f" ] || { echo "missing $f (update_server fixture with the signing keys)" >&2; exit 1; }
done
mkdir -p "$OUT"
sign() {  # name cert key [program]
  rm -f "$OUT/$1.exe"
  osslsigncode sign -certs "$CERTS/$2" -key "$KEYS/$3" -h sha256 -n "Tavuron test installer" \
    -in "${4:-$SETUP}" -out "$OUT/$1.exe" >/dev/null
}
sign pinned codesign.pem pinned.key
sign backup codesign-backup.pem backup.key
sign other codesign-other.pem other.key
sign untrusted-chain codesign-untrusted.pem pinned.key
sign other-product codesign.pem pinned.key "$OTHER_PRODUCT"
sign old codesign.pem pinned.key "$OLD"
cp "$SETUP" "$OUT/unsigned.exe"
# A signer whose name would start a line of its own if logged raw.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$OUT/forged-name.key" -out "$OUT/forged-name.pem" -days 30 \
  -subj $'/CN=Orv\r\n[ERR] forged line' -addext extendedKeyUsage=codeSigning 2>/dev/null
rm -f "$OUT/forged-name.exe"
osslsigncode sign -certs "$OUT/forged-name.pem" -key "$OUT/forged-name.key" -h sha256 -n "Tavuron test installer" \
  -in "$SETUP" -out "$OUT/forged-name.exe" >/dev/null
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
# Bytes beside the signature inside its certificate table, which the signature does not
# cover: inside the one entry (its length and the table's grow) or after it (the table's).
python3 - "$OUT/pinned.exe" "$OUT/padded-entry.exe" "$OUT/padded-table.exe" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
magic = struct.unpack_from("<H", data, pe + 24)[0]
security = pe + 24 + (112 if magic == 0x20B else 96) + 4 * 8
offset, size = struct.unpack_from("<II", data, security)
if offset + size != len(data):
    sys.exit("the certificate table of %s does not end the file" % sys.argv[1])
extra = b"<script>"
for out, grow_entry in ((sys.argv[2], True), (sys.argv[3], False)):
    padded = bytearray(data) + extra
    struct.pack_into("<II", padded, security, offset, size + len(extra))
    if grow_entry:
        length = struct.unpack_from("<I", padded, offset)[0]
        struct.pack_into("<I", padded, offset, length + len(extra))
    open(out, "wb").write(padded)
PY
osslsigncode verify -in "$OUT/pinned.exe" -CAfile "$CERTS/ca.pem" >/dev/null
echo "signed test installers in $OUT"
