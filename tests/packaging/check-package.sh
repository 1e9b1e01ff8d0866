#!/usr/bin/env bash
# Host checks of what the package holds. One case per call:
#   install BUILD APP DLL   install tree: exactly the deliverables and docs, as built
#   inf BUILD               the sample INF names a file and an export the DLL has
#   zip BUILD               the zip holds the install tree, byte for byte
#   release-files BUILD OUT the installed binaries finished for shipping into OUT/tree
#                           (no debug data, symbols beside, signed with a throwaway certificate)
#   settings SRC            the server address loses a trailing "/" in the build
#   signer-pins SRC         a release configure stops without INSTALLER_SIGNER_PINS or INSTALLER_PRODUCT_NAME;
#                           malformed pins and minimum versions are named
#                           a malformed TAVURON_FILE_VERSION stops the configure
#   script-args SRC         scripts/package.sh refuses what it cannot package
#   script-release SRC      a signed release package after a test configure of the same folder
#   script-versions SRC BUILD  release packages in a kept build folder: a failed run keeps the last
#                           good package; each file version its own binaries and names; a version
#                           never packed twice with other bytes
# Env: CMAKE, CPACK, OBJDUMP, OBJCOPY (host tools).
set -euo pipefail

mode="$1"
shift
CMAKE="${CMAKE:-cmake}"
CPACK="${CPACK:-cpack}"
OBJDUMP="${OBJDUMP:-x86_64-w64-mingw32-objdump}"
export OBJCOPY="${OBJCOPY:-x86_64-w64-mingw32-objcopy}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# CMake wraps its messages: one line, blanks squeezed.
flat() { tr '\n' ' ' | tr -s ' '; }

EXPECTED_FILES="bin/TavuronAIApp.exe
bin/TavuronAICoInstaller.dll
docs/README.md
docs/build-settings.txt
docs/release.md
docs/tavuron-coinstaller.inf
tools/publish/README.md
tools/publish/pe_image.py
tools/publish/publish.py
tools/publish/signer.py
tools/update-server/README.md
tools/update-server/check_update_root.py
tools/update-server/nginx-site.conf"

files_below() {
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

install_into() {
  "$CMAKE" --install "$1" --prefix "$2" >"$WORK/install.log" 2>&1 \
    || { cat "$WORK/install.log" >&2; fail "cmake --install failed"; }
}

cached() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | awk 'NR == 1'
}

# Section names of a PE file.
sections() {
  "$OBJDUMP" -h "$1" | awk '$1 ~ /^[0-9]+$/ {print $2}'
}

# A throwaway code-signing certificate: cert.pem, key.pem (encrypted) and its passphrase
# in the file pass, in folder $1, subject $2.
make_signing_cert() {
  mkdir -p "$1"
  openssl rand -hex 16 >"$1/pass"
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=$2" \
    -keyout "$1/key.pem" -passout "file:$1/pass" -out "$1/cert.pem" \
    -addext "keyUsage = critical, digitalSignature" -addext "extendedKeyUsage = codeSigning" \
    >/dev/null 2>&1 || fail "openssl could not make a signing certificate"
}

# Shipped binaries carry no debug data, only a link to their symbols, and are signed by cert $2.
check_finished() {  # bin-folder cert other-cert
  local file name
  for name in TavuronAIApp.exe TavuronAICoInstaller.dll; do
    file="$1/$name"
    [ -f "$file" ] || fail "$file missing"
    ! sections "$file" | grep -q '^\.debug' || fail "$name still has debug sections: $(sections "$file" | tr '\n' ' ')"
    sections "$file" | grep -qx '\.gnu_debuglink' || fail "$name does not link its symbols"
    osslsigncode verify -CAfile "$2" -in "$file" >"$WORK/verify.log" 2>&1 \
      || { cat "$WORK/verify.log" >&2; fail "$name: signature does not verify against its certificate"; }
    grep -q "Message digest algorithm *: SHA256" "$WORK/verify.log" || fail "$name is not signed with SHA-256"
    ! osslsigncode verify -CAfile "$3" -in "$file" >/dev/null 2>&1 || fail "$name verifies against an unrelated certificate"
  done
}

# Symbols of both binaries, with line tables.
check_symbols() {  # folder
  local name
  for name in TavuronAIApp.exe TavuronAICoInstaller.dll; do
    [ -f "$1/$name.debug" ] || fail "no symbols for $name in $1"
    sections "$1/$name.debug" | grep -qx '\.debug_info' || fail "$name.debug has no .debug_info"
    sections "$1/$name.debug" | grep -qx '\.debug_line' || fail "$name.debug has no .debug_line"
  done
}

case "$mode" in
install)
  build="$1" app="$2" dll="$3"
  src="$(cached "$build" CMAKE_HOME_DIRECTORY)"
  install_into "$build" "$WORK/prefix"
  actual="$(files_below "$WORK/prefix")"
  [ "$actual" = "$EXPECTED_FILES" ] || fail "installed files differ:
$(diff <(echo "$EXPECTED_FILES") <(echo "$actual") || true)"
  cmp "$app" "$WORK/prefix/bin/TavuronAIApp.exe" || fail "installed wizard is not the one built"
  cmp "$dll" "$WORK/prefix/bin/TavuronAICoInstaller.dll" || fail "installed co-installer is not the one built"
  cmp "$src/docs/integrators/README.md" "$WORK/prefix/docs/README.md" || fail "README differs"
  cmp "$src/docs/integrators/tavuron-coinstaller.inf" "$WORK/prefix/docs/tavuron-coinstaller.inf" || fail "INF differs"
  # The notes' links lead to files of the package, not to the source tree.
  broken="$(python3 - "$WORK/prefix" <<'PY'
import os, re, sys
root = sys.argv[1]
for folder, _, names in os.walk(root):
    for name in names:
        if not name.endswith(".md"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)\s#]+)(?:#[^)]*)?\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            full = os.path.normpath(os.path.join(folder, target))
            if not full.startswith(root + os.sep) or not os.path.exists(full):
                print(f"{os.path.relpath(os.path.join(folder, name), root)} -> {target}")
PY
)"
  [ -z "$broken" ] || fail "links that lead nowhere in the package:
$broken"
  settings="$(tr -d '\r' <"$WORK/prefix/docs/build-settings.txt")"
  server="$(cached "$build" UPDATE_SERVER_BASE_URL)"
  while [[ "$server" == */ ]]; do server="${server%/}"; done  # the build drops it
  website="$(cached "$build" PRODUCT_WEBSITE_URL)"
  grep -qxF "UPDATE_SERVER_BASE_URL: $server" <<<"$settings" || fail "build-settings.txt lacks the server $server"
  grep -qxF "PRODUCT_WEBSITE_URL:    $website" <<<"$settings" || fail "build-settings.txt lacks the web site $website"
  # The import library is only there when asked for by component.
  "$CMAKE" --install "$build" --prefix "$WORK/devel" --component import_libraries >/dev/null
  [ -n "$(find "$WORK/devel" -name '*.a' 2>/dev/null)" ] || fail "import library component is empty"
  ;;

inf)
  build="$1"
  install_into "$build" "$WORK/prefix"
  dll="$WORK/prefix/bin/TavuronAICoInstaller.dll"
  inf_text="$(tr -d '\r' <"$WORK/prefix/docs/tavuron-coinstaller.inf")"
  # Lines of one INF section, without comments and blank lines.
  section() {
    awk -v want="[$1]" 'tolower($0) == tolower(want) {s = 1; next} /^\[/ {s = 0} s && !/^;/ && NF' <<<"$inf_text"
  }
  value() { section "$1" | sed -nE "s/^$2 *= *//p" | awk 'NR == 1'; }

  coinstallers="$(grep -oE '^\[[^]]*\.CoInstallers\]$' <<<"$inf_text" | awk 'NR == 1' | tr -d '[]')"
  [ -n "$coinstallers" ] || fail "INF has no CoInstallers section"
  addreg="$(value "$coinstallers" AddReg)"
  copyfiles="$(value "$coinstallers" CopyFiles)"
  [ -n "$addreg" ] && [ -n "$copyfiles" ] || fail "[$coinstallers] lacks AddReg or CopyFiles"

  line="$(section "$addreg" | grep -E '^HKR,,CoInstallers32,0x00010000,' || true)"
  [ -n "$line" ] || fail "[$addreg] has no CoInstallers32 line"
  entry="$(sed -E 's/^[^"]*"([^"]*)".*/\1/' <<<"$line")"
  file="${entry%%,*}"
  export_name="${entry#*,}"
  [ "$file" = "$(basename "$dll")" ] || fail "INF registers $file, the package ships $(basename "$dll")"
  "$OBJDUMP" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && NF == 0 {t=0} t {print $NF}' >"$WORK/exports"
  grep -qxF "$export_name" "$WORK/exports" || fail "the DLL does not export $export_name (exports: $(tr '\n' ' ' <"$WORK/exports"))"

  # The registered file is copied into the system folder from the source disk.
  grep -qxF "$file" <<<"$(section "$copyfiles")" || fail "[$copyfiles] does not copy $file"
  [ "$(value DestinationDirs "$copyfiles")" = 11 ] || fail "[$copyfiles] does not go to DestinationDirs 11"
  grep -qxE "$file *= *1,," <<<"$(section SourceDisksFiles)" || fail "INF does not list $file in SourceDisksFiles"
  ;;

zip)
  build="$1"
  install_into "$build" "$WORK/prefix"
  "$CPACK" --config "$build/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1 \
    || { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
  shopt -s nullglob
  zips=("$WORK"/pkg/*.zip)
  [ ${#zips[@]} -eq 1 ] || fail "expected one zip, got ${#zips[@]}"
  zipfile="${zips[0]}"
  top="$(basename "$zipfile" .zip)"
  release="$(cached "$build" TAVURON_RELEASE)"
  case "$release" in
    ON|TRUE|1|YES) [[ "$top" == *-win64 ]] || fail "release zip named $top" ;;
    *) [[ "$top" == *-win64-test ]] || fail "test build's zip named $top, not marked -test" ;;
  esac
  listed="$("$CMAKE" -E tar tf "$zipfile" | grep -v '/$' | LC_ALL=C sort)"
  expected="$(sed "s|^|$top/|" <<<"$EXPECTED_FILES")"
  [ "$listed" = "$expected" ] || fail "zip lists other files:
$(diff <(echo "$expected") <(echo "$listed") || true)"
  mkdir "$WORK/unzipped"
  (cd "$WORK/unzipped" && "$CMAKE" -E tar xf "$zipfile")
  diff -r "$WORK/prefix" "$WORK/unzipped/$top" || fail "zip content differs from the install tree"
  ;;

release-files)
  build="$1" out="$2"
  rm -rf "$out"
  install_into "$build" "$out/tree"
  before_exe="$(stat -c %s "$out/tree/bin/TavuronAIApp.exe")"
  before_dll="$(stat -c %s "$out/tree/bin/TavuronAICoInstaller.dll")"
  src="$(cached "$build" CMAKE_HOME_DIRECTORY)"
  make_signing_cert "$WORK/signer" "Tavuron Test Code Signing"
  make_signing_cert "$WORK/other" "Someone Else"
  bash "$src/scripts/finish-binaries.sh" "$out/symbols" --sign-cert "$WORK/signer/cert.pem" \
    --sign-key "$WORK/signer/key.pem" --sign-pass-file "$WORK/signer/pass" --description "Orv Tavuron auto-installer" \
    "$out/tree/bin/TavuronAIApp.exe" "$out/tree/bin/TavuronAICoInstaller.dll" || fail "finish-binaries failed"
  check_finished "$out/tree/bin" "$WORK/signer/cert.pem" "$WORK/other/cert.pem"
  check_symbols "$out/symbols"
  echo "TavuronAIApp.exe: $before_exe -> $(stat -c %s "$out/tree/bin/TavuronAIApp.exe") bytes"
  echo "TavuronAICoInstaller.dll: $before_dll -> $(stat -c %s "$out/tree/bin/TavuronAICoInstaller.dll") bytes"
  ;;

settings)
  src="$1"
  "$CMAKE" -S "$src" -B "$WORK/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DTAVURON_BUILD_TESTS=OFF -DTAVURON_BUILD_BENCH=OFF \
    "-DUPDATE_SERVER_BASE_URL=https://updates.example.com/tavuron//" >"$WORK/configure.log" 2>&1 \
    || { cat "$WORK/configure.log" >&2; fail "configure failed"; }
  grep -qxF "UPDATE_SERVER_BASE_URL: https://updates.example.com/tavuron" <(tr -d '\r' <"$WORK/build/packaging/build-settings.txt") \
    || fail "build-settings.txt keeps the trailing /: $(cat "$WORK/build/packaging/build-settings.txt")"
  grep -qF 'TAVURON_UPDATE_SERVER_BASE_URL=\"https://updates.example.com/tavuron\"' "$WORK/build/build.ninja" \
    || fail "the wizard is not built with the address without trailing /"
  ;;

signer-pins)
  src="$1"
  configure() {  # folder, then -D arguments
    local dir="$WORK/$1"; shift
    "$CMAKE" -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
      -DTAVURON_BUILD_TESTS=OFF -DTAVURON_BUILD_BENCH=OFF "$@" >"$WORK/configure.log" 2>&1
  }
  good="sha256/$(openssl rand 32 | base64)"
  good2="sha256/$(openssl rand 32 | base64)"
  empty="sha256/$(printf '' | openssl dgst -sha256 -binary | base64)"
  set +e
  configure release -DTAVURON_RELEASE=ON; rc=$?
  [ $rc -ne 0 ] && grep -q "A release build (TAVURON_RELEASE) needs INSTALLER_SIGNER_PINS" "$WORK/configure.log" \
    || fail "release without pins: rc $rc: $(cat "$WORK/configure.log")"
  for row in "sha256/abc|is not a pin" "$good;|empty pin" "NONE;$good|NONE stands alone" "${good%=}|is not a pin" \
             "$empty;$good|is the SHA-256 of nothing" "$good;$good|is given twice" "$good|at least two distinct"; do
    configure malformed -DTAVURON_RELEASE=ON "-DINSTALLER_SIGNER_PINS=${row%%|*}"; rc=$?
    [ $rc -ne 0 ] && flat <"$WORK/configure.log" | grep -qF "${row#*|}" \
      || fail "pins '${row%%|*}': rc $rc: $(cat "$WORK/configure.log")"
  done
  # Outside a release one pin is enough, but never the digest of nothing or the same pin twice.
  for row in "$empty|is the SHA-256 of nothing" "$good;$good|is given twice"; do
    configure malformed "-DINSTALLER_SIGNER_PINS=${row%%|*}"; rc=$?
    [ $rc -ne 0 ] && flat <"$WORK/configure.log" | grep -qF "${row#*|}" \
      || fail "test build with pins '${row%%|*}': rc $rc: $(cat "$WORK/configure.log")"
  done
  configure malformed -DINSTALLER_SIGNER_PINS=sha256/abc; rc=$?
  [ $rc -ne 0 ] && grep -qF '"sha256/abc" is not a pin' "$WORK/configure.log" \
    || fail "a malformed pin outside a release: rc $rc: $(cat "$WORK/configure.log")"
  set -e
  # A release also says which product the installer is; a minimum version must be a.b.c.d.
  set +e
  configure release -DTAVURON_RELEASE=ON -DINSTALLER_SIGNER_PINS=NONE; rc=$?
  [ $rc -ne 0 ] && grep -q "A release build (TAVURON_RELEASE) needs INSTALLER_PRODUCT_NAME" "$WORK/configure.log" \
    || fail "release without a product name: rc $rc: $(cat "$WORK/configure.log")"
  for bad in 1.2.3 1.2.3.4.5 1.2.3.65536 1.2.3.x; do
    configure malformed-version "-DINSTALLER_MIN_VERSION=$bad"; rc=$?
    [ $rc -ne 0 ] && grep -qF "INSTALLER_MIN_VERSION \"$bad\"" "$WORK/configure.log" \
      || fail "malformed minimum version '$bad': rc $rc: $(cat "$WORK/configure.log")"
  done
  for row in "1.2.3|is not a.b.c.d" "9.0.0.65536|each part is a number from 0 to 65535" "9.0.0.01|without leading zeros"; do
    configure malformed-version "-DTAVURON_FILE_VERSION=${row%%|*}"; rc=$?
    [ $rc -ne 0 ] && flat <"$WORK/configure.log" | grep -qF "TAVURON_FILE_VERSION \"${row%%|*}\"" \
      && flat <"$WORK/configure.log" | grep -qF "${row#*|}" \
      || fail "file version '${row%%|*}': rc $rc: $(cat "$WORK/configure.log")"
  done
  set -e
  configure release -DTAVURON_RELEASE=ON -DINSTALLER_SIGNER_PINS=NONE -DINSTALLER_PRODUCT_NAME=NONE \
    -DINSTALLER_MIN_VERSION= || fail "release with NONE: $(cat "$WORK/configure.log")"
  grep -qF "INSTALLER_PRODUCT_NAME: none" <(tr -d '\r' <"$WORK/release/packaging/build-settings.txt") \
    || fail "build-settings.txt without a product: $(cat "$WORK/release/packaging/build-settings.txt")"
  configure release -DTAVURON_RELEASE=ON "-DINSTALLER_SIGNER_PINS=$good;$good2" \
    '-DINSTALLER_PRODUCT_NAME=Orv "Tavuron" \ENGINE' -DINSTALLER_MIN_VERSION=1.2.0.65535 \
    || fail "release with pins: $(cat "$WORK/configure.log")"
  grep -qF 'constexpr char kInstallerProductName[] = "Orv \"Tavuron\" \\ENGINE";' "$WORK/release/generated/TavuronAIApp/InstallerSignerPins.h" \
    && grep -qF 'constexpr char kInstallerMinVersion[] = "1.2.0.65535";' "$WORK/release/generated/TavuronAIApp/InstallerSignerPins.h" \
    || fail "the wizard's product header: $(cat "$WORK/release/generated/TavuronAIApp/InstallerSignerPins.h")"
  grep -qF 'INSTALLER_MIN_VERSION:  1.2.0.65535' <(tr -d '\r' <"$WORK/release/packaging/build-settings.txt") \
    || fail "build-settings.txt: $(cat "$WORK/release/packaging/build-settings.txt")"
  grep -qF "constexpr char kInstallerSignerPins[] = \"$good;$good2\";" "$WORK/release/generated/TavuronAIApp/InstallerSignerPins.h" \
    || fail "the wizard's pins header: $(cat "$WORK/release/generated/TavuronAIApp/InstallerSignerPins.h")"
  grep -qF "INSTALLER_SIGNER_PINS:  $good $good2" <(tr -d '\r' <"$WORK/release/packaging/build-settings.txt") \
    || fail "build-settings.txt: $(cat "$WORK/release/packaging/build-settings.txt")"
  ;;

script-args)
  src="$1"
  build="$WORK/build"
  set +e
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --bogus 2>&1)"; rc=$?
  [ $rc -eq 2 ] && grep -q "unknown argument: --bogus" <<<"$out" || fail "unknown argument: rc $rc: $out"
  [ ! -e "$build" ] || fail "unknown argument still configured"
  touch "$WORK/cert.pem"
  for args in "--sign-cert $WORK/cert.pem|needs both --sign-cert and --sign-key" \
              "--sign-key $WORK/cert.pem|needs both --sign-cert and --sign-key" \
              "--timestamp http://ts.example|need --sign-cert and --sign-key" \
              "--sign-cert $WORK/none.pem --sign-key $WORK/cert.pem|$WORK/none.pem is not a file" \
              "--sign-cert $WORK/cert.pem --sign-key $WORK/cert.pem --timestamp ts.example|takes an http(s) address" \
              "--sign-cert|--sign-cert needs a value"; do
    # shellcheck disable=SC2086
    out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" ${args%%|*} 2>&1)"; rc=$?
    [ $rc -eq 2 ] && grep -qF -- "${args#*|}" <<<"$out" || fail "${args%%|*}: rc $rc: $out"
  done
  [ ! -e "$build" ] || fail "refused signing arguments still configured"
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" -DUPDATE_SERVER_BASE_URL=http://updates.example.com 2>&1)"; rc=$?
  [ $rc -eq 1 ] && grep -q "must be an https address" <<<"$out" || fail "plain http: rc $rc: $out"
  for url in https://localhost:1 https://LOCALHOST/x https://127.0.0.1:8443 "https://[::1]:8443/t" https://me@localhost; do
    out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release -DINSTALLER_SIGNER_PINS=NONE -DINSTALLER_PRODUCT_NAME=NONE "-DUPDATE_SERVER_BASE_URL=$url" 2>&1)"; rc=$?
    [ $rc -eq 1 ] && grep -q "must not use the loopback update server" <<<"$out" || fail "release with $url: rc $rc: $out"
  done
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" -DTAVURON_RELEASE=ON -DINSTALLER_SIGNER_PINS=NONE -DINSTALLER_PRODUCT_NAME=NONE -DUPDATE_SERVER_BASE_URL=https://localhost:1 2>&1)"; rc=$?
  [ $rc -eq 1 ] && grep -q "must not use the loopback update server" <<<"$out" || fail "-DTAVURON_RELEASE=ON with loopback: rc $rc: $out"
  # A release says who may sign the installer; a malformed pin is named.
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release 2>&1)"; rc=$?
  [ $rc -ne 0 ] && grep -q "A release build (TAVURON_RELEASE) needs INSTALLER_SIGNER_PINS" <<<"$out" \
    || fail "release without signer pins: rc $rc: $out"
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release --signer-pin sha256/abc= 2>&1)"; rc=$?
  [ $rc -ne 0 ] && grep -qF '"sha256/abc=" is not a pin' <<<"$out" || fail "malformed pin: rc $rc: $out"
  empty="sha256/$(printf '' | openssl dgst -sha256 -binary | base64)"
  good="sha256/$(openssl rand 32 | base64)"
  for row in "$empty|is the SHA-256 of nothing" "$good|is given twice"; do
    out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release --signer-pin "$good" --signer-pin "${row%%|*}" 2>&1)"; rc=$?
    [ $rc -ne 0 ] && flat <<<"$out" | grep -qF "${row#*|}" || fail "pins $good ${row%%|*}: rc $rc: $out"
  done
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --signer-pin 2>&1)"; rc=$?
  [ $rc -eq 2 ] && grep -qF -- "--signer-pin needs a value" <<<"$out" || fail "--signer-pin without value: rc $rc: $out"
  set -e
  [ ! -e "$build/package" ] || fail "a refused package was still made"
  [ -z "$(find "$build" -name TavuronAIApp.exe)" ] || fail "a refused package was still built"
  ;;

script-release)
  src="$1"
  build="$WORK/build"
  # An earlier test configure leaves its loopback server in the cache.
  set +e
  TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release -DINSTALLER_SIGNER_PINS=NONE -DINSTALLER_PRODUCT_NAME=NONE -DUPDATE_SERVER_BASE_URL=https://localhost:1 >/dev/null 2>&1
  set -e
  [ "$(cached "$build" UPDATE_SERVER_BASE_URL)" = https://localhost:1 ] || fail "setup of the stale cache did not happen"
  # A package from another run that must survive this one.
  mkdir -p "$build/package"
  echo "earlier" >"$build/package/TavuronAutoInstaller-0.9-win64-symbols.zip"
  make_signing_cert "$WORK/signer" "Tavuron Test Code Signing"
  make_signing_cert "$WORK/other" "Someone Else"
  pin_a="sha256/$(openssl x509 -in "$WORK/signer/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"
  pin_b="sha256/$(openssl x509 -in "$WORK/other/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release --signer-pin "$pin_a" --signer-pin "$pin_b" "-DINSTALLER_PRODUCT_NAME=Orv TavuronENGINE" \
    --sign-cert "$WORK/signer/cert.pem" --sign-key "$WORK/signer/key.pem" --sign-pass-file "$WORK/signer/pass" \
    2>&1)" || fail "release package failed: $out"
  grep -qF "signer pins:   $pin_a $pin_b" <<<"$out" || fail "script did not print the pins: $out"
  grep -qaF "$pin_a;$pin_b" "$build/package/TavuronAutoInstaller/bin/TavuronAIApp.exe" || fail "the wizard does not carry the pins"
  server="$(cached "$build" UPDATE_SERVER_BASE_URL)"
  [[ "$server" == https://* && "$server" != *localhost* ]] || fail "release build uses $server"
  grep -qF "update server: $server" <<<"$out" || fail "script did not print the server: $out"
  grep -qF "signed with $WORK/signer/cert.pem" <<<"$out" || fail "script did not say it signed: $out"
  tree="$build/package/TavuronAutoInstaller"
  actual="$(files_below "$tree")"
  [ "$actual" = "$EXPECTED_FILES" ] || fail "package folder holds: $actual"
  grep -qaF "$server" "$tree/bin/TavuronAIApp.exe" || fail "the wizard was not built with $server"
  ! grep -qaF "https://localhost:1" "$tree/bin/TavuronAIApp.exe" || fail "the wizard still names the loopback server"
  [ "$(cat "$build/package/TavuronAutoInstaller-0.9-win64-symbols.zip")" = earlier ] || fail "an earlier package was removed"
  shopt -s nullglob
  zips=("$build"/package/TavuronAutoInstaller-*-win64.zip)
  [ ${#zips[@]} -eq 1 ] || fail "zips: ${zips[*]}"
  top="$(basename "${zips[0]}" .zip)"
  symbols_zip="$build/package/$top-symbols.zip"
  [ -f "$symbols_zip" ] || fail "no symbols zip $symbols_zip: $(ls "$build/package")"
  grep -qF "zip:           ${zips[0]}" <<<"$out" || fail "script did not print the zip path: $out"
  grep -qF "symbols:       $symbols_zip" <<<"$out" || fail "script did not print the symbols zip: $out"
  # What ships is the zip: its top folder is its own name and it holds the finished tree.
  mkdir "$WORK/unzipped"
  (cd "$WORK/unzipped" && "$CMAKE" -E tar xf "${zips[0]}" && "$CMAKE" -E tar xf "$symbols_zip")
  [ "$(files_below "$WORK/unzipped/$top")" = "$EXPECTED_FILES" ] || fail "zip holds: $(files_below "$WORK/unzipped")"
  diff -r "$tree" "$WORK/unzipped/$top" || fail "zip content differs from the package folder"
  check_finished "$WORK/unzipped/$top/bin" "$WORK/signer/cert.pem" "$WORK/other/cert.pem"
  check_symbols "$WORK/unzipped/$top-symbols"
  size="$(stat -c %s "$tree/bin/TavuronAIApp.exe")"
  [ "$size" -lt 4000000 ] || fail "the shipped wizard is $size bytes"
  ;;

script-versions)
  src="$1" build="$2"
  base="$(sed -n 's/^project(TavuronAutoInstaller VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")"
  [ -n "$base" ] || fail "no project version in $src/CMakeLists.txt"
  v1="${base%.*}.$(( ${base##*.} + 1 ))"
  v2="${base%.*}.$(( ${base##*.} + 2 ))"
  make_signing_cert "$WORK/signer" "Tavuron Test Code Signing"
  echo "not the passphrase" >"$WORK/wrong-pass"
  pin_a="sha256/$(openssl x509 -in "$WORK/signer/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"
  pin_b="sha256/$(openssl rand 32 | base64)"
  package() {  # pass file, then more arguments
    local pass="$1"; shift
    TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release --signer-pin "$pin_a" --signer-pin "$pin_b" \
      -DINSTALLER_PRODUCT_NAME=NONE -DUPDATE_SERVER_BASE_URL=https://updates.example.com/tavuron \
      -DPRODUCT_WEBSITE_URL=https://www.example.com/tavuron \
      --sign-cert "$WORK/signer/cert.pem" --sign-key "$WORK/signer/key.pem" --sign-pass-file "$pass" "$@" 2>&1
  }
  snapshot() { (cd "$build/package" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum); }
  file_version() {
    python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import pe_image
print(pe_image.format_version(pe_image.version_info(open(sys.argv[2], "rb"))[1]))' "$src/tools/publish" "$1"
  }
  rm -rf "$build/package"

  out="$(package "$WORK/signer/pass" -DTAVURON_FILE_VERSION="$v1")" || fail "first package failed: $out"
  grep -qF "version:       $v1 (file version of both binaries)" <<<"$out" || fail "version not printed: $out"
  good="$(snapshot)"
  grep -q "TavuronAutoInstaller-$v1-win64.zip" <<<"$good" || fail "no zip named for $v1: $good"

  set +e
  out="$(package "$WORK/wrong-pass" -DTAVURON_FILE_VERSION="$v1")"; rc=$?
  set -e
  [ $rc -ne 0 ] && grep -q "signing TavuronAIApp.exe failed" <<<"$out" || fail "wrong passphrase: rc $rc: $out"
  [ "$(snapshot)" = "$good" ] || fail "a run that failed at signing changed the last good package:
$(diff <(echo "$good") <(snapshot) || true)"
  [ -z "$(find "$build/package" -mindepth 1 -maxdepth 1 -name '.stage*')" ] || fail "the failed run left its folder"

  # Signed again, the same version has other bytes (the signing time alone differs).
  set +e
  out="$(package "$WORK/signer/pass" -DTAVURON_FILE_VERSION="$v1")"; rc=$?
  set -e
  [ $rc -eq 1 ] && grep -qF "TavuronAutoInstaller-$v1-win64.zip exists with other bytes" <<<"$out" \
    && grep -qF -- "-DTAVURON_FILE_VERSION=a.b.c.d, higher than $v1" <<<"$out" || fail "same version again: rc $rc: $out"
  [ "$(snapshot)" = "$good" ] || fail "a refused package changed the last good one"

  out="$(package "$WORK/signer/pass" -DTAVURON_FILE_VERSION="$v2")" || fail "second version failed: $out"
  for v in "$v1" "$v2"; do
    [ -f "$build/package/TavuronAutoInstaller-$v-win64.zip" ] && [ -f "$build/package/TavuronAutoInstaller-$v-win64-symbols.zip" ] \
      || fail "zips of $v missing: $(ls "$build/package")"
  done
  mkdir "$WORK/first"
  (cd "$WORK/first" && "$CMAKE" -E tar xf "$build/package/TavuronAutoInstaller-$v1-win64.zip")
  for name in TavuronAIApp.exe TavuronAICoInstaller.dll; do
    [ "$(file_version "$WORK/first/TavuronAutoInstaller-$v1-win64/bin/$name")" = "$v1" ] || fail "$name of $v1"
    [ "$(file_version "$build/package/TavuronAutoInstaller/bin/$name")" = "$v2" ] || fail "$name of $v2"
  done
  grep -qaF "name=\"KALDOR.Tavuron.TavuronAIApp\" version=\"$v2\"" "$build/package/TavuronAutoInstaller/bin/TavuronAIApp.exe" \
    || fail "the wizard's manifest does not carry $v2"
  grep -qxF "Tavuron auto-installer $v2" <(tr -d '\r' <"$build/package/TavuronAutoInstaller/docs/build-settings.txt" | awk 'NR == 1') \
    || fail "build-settings.txt: $(cat "$build/package/TavuronAutoInstaller/docs/build-settings.txt")"

  set +e
  out="$(package "$WORK/signer/pass" -DTAVURON_FILE_VERSION=0.9.0.0)"; rc=$?
  set -e
  [ $rc -ne 0 ] && flat <<<"$out" | grep -qF "TAVURON_FILE_VERSION 0.9.0.0 is lower than the source's version $base" \
    || fail "a version below the source's: rc $rc: $out"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
