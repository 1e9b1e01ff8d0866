#!/usr/bin/env bash
# Builds the two deliverables without tests and packs them for a driver package:
# an install tree (bin/, docs/, tools/), a zip of the same tree and, beside it, a zip of
# the binaries' debug symbols. The shipped binaries carry no debug data; with a
# certificate and key they are signed with Authenticode.
#
#   bash scripts/package.sh [--release] [--signer-pin PIN ...] [--sign-cert PEM --sign-key PEM
#        [--sign-pass-file FILE] [--timestamp URL]] [-DNAME=VALUE ...]
#
# --release uses the production addresses and needs the installer's signer pins:
# --signer-pin once per pin (INSTALLER_SIGNER_PINS), or -DINSTALLER_SIGNER_PINS=NONE for a
# wizard that does not check the publisher, and -DINSTALLER_PRODUCT_NAME=NAME (or NONE);
# -DINSTALLER_MIN_VERSION=a.b.c.d is optional. -D settings (UPDATE_SERVER_BASE_URL,
# PRODUCT_WEBSITE_URL, TAVURON_FILE_VERSION, ...) go to CMake. Build folder: $TAVURON_BUILD_DIR,
# else build-package.
#
# The package is made in a new folder and takes the place of the previous one only when every
# step passed. A release package never replaces one of its own name (its version) with other bytes.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TAVURON_BUILD_DIR:-$ROOT/build-package}"

usage() {
  echo "usage: bash scripts/package.sh [--release] [--signer-pin PIN ...] [--sign-cert PEM --sign-key PEM [--sign-pass-file FILE] [--timestamp URL]] [-DNAME=VALUE ...]"
}

release=OFF
cmake_args=()
sign_args=()
sign_cert="" sign_key="" timestamp=""
signer_pins=""
while [ $# -gt 0 ]; do
  case "$1" in
    --release) release=ON; shift ;;
    --signer-pin)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "package: $1 needs a value" >&2; usage >&2; exit 2
      fi
      signer_pins="${signer_pins:+$signer_pins;}$2"; shift 2 ;;
    --sign-cert|--sign-key|--sign-pass-file|--timestamp)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "package: $1 needs a value" >&2; usage >&2; exit 2
      fi
      case "$1" in
        --sign-cert) sign_cert="$2" ;;
        --sign-key) sign_key="$2" ;;
        --timestamp) timestamp="$2" ;;
        --sign-pass-file) [ -f "$2" ] || { echo "package: passphrase file $2 is not a file" >&2; exit 2; } ;;
      esac
      sign_args+=("$1" "$2"); shift 2 ;;
    -D?*) cmake_args+=("$1"); shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "package: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -n "$sign_cert$sign_key" ] && { [ -z "$sign_cert" ] || [ -z "$sign_key" ]; }; then
  echo "package: signing needs both --sign-cert and --sign-key" >&2; exit 2
fi
if [ -z "$sign_cert" ] && [ ${#sign_args[@]} -gt 0 ]; then
  echo "package: --sign-pass-file and --timestamp need --sign-cert and --sign-key" >&2; exit 2
fi
for f in "$sign_cert" "$sign_key"; do
  [ -z "$f" ] || [ -f "$f" ] || { echo "package: $f is not a file" >&2; exit 2; }
done
case "$timestamp" in
  ""|http://?*|https://?*) ;;
  *) echo "package: --timestamp takes an http(s) address, not '$timestamp'" >&2; exit 2 ;;
esac

given() {
  local a
  for a in "${cmake_args[@]+"${cmake_args[@]}"}"; do
    case "$a" in -D"$1"=*|-D"$1":*=*) return 0 ;; esac
  done
  return 1
}

if [ -n "$signer_pins" ]; then
  given INSTALLER_SIGNER_PINS && { echo "package: give the pins either with --signer-pin or with -DINSTALLER_SIGNER_PINS" >&2; exit 2; }
  cmake_args+=("-DINSTALLER_SIGNER_PINS=$signer_pins")
fi

# The addresses and pins come from these arguments alone: a value cached by an earlier
# configure of this folder (for example a test server before --release) must not end up shipped.
for name in UPDATE_SERVER_BASE_URL PRODUCT_WEBSITE_URL INSTALLER_SIGNER_PINS INSTALLER_PRODUCT_NAME INSTALLER_MIN_VERSION TAVURON_FILE_VERSION; do
  given "$name" || cmake_args+=("-U$name")
done

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DTAVURON_BUILD_TESTS=OFF -DTAVURON_BUILD_BENCH=OFF -DTAVURON_RELEASE="$release" \
  "${cmake_args[@]}" >/dev/null

cached() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | awk 'NR == 1'
}
server="$(cached UPDATE_SERVER_BASE_URL)"
# The build drops trailing "/" from the address, and so does what is printed here.
while [[ "$server" == */ ]]; do server="${server%/}"; done
website="$(cached PRODUCT_WEBSITE_URL)"
pins="$(cached INSTALLER_SIGNER_PINS)"
case "$pins" in
  ""|NONE) pins_text="none: the installer's publisher is not checked" ;;
  *) pins_text="${pins//;/ }" ;;
esac
product="$(cached INSTALLER_PRODUCT_NAME)"
case "$product" in
  ""|NONE) product_text="none: the installer's product is not checked" ;;
  *) product_text="\"$product\"" ;;
esac
min_version="$(cached INSTALLER_MIN_VERSION)"
case "$min_version" in
  ""|NONE) min_version_text="none: the installer's version is not checked" ;;
  *) min_version_text="$min_version or later" ;;
esac
# -DTAVURON_RELEASE=... among the arguments counts like --release.
case "$(cached TAVURON_RELEASE | tr '[:lower:]' '[:upper:]')" in
  ON|TRUE|YES|Y|1) release=ON ;;
  *) release=OFF ;;
esac

case "$server" in
  https://?*) ;;
  *) echo "package: UPDATE_SERVER_BASE_URL must be an https address, not '$server'" >&2; exit 1 ;;
esac
if [ "$release" = ON ]; then
  # The defaults are the sample product's addresses: a device maker gives their own.
  for name in UPDATE_SERVER_BASE_URL PRODUCT_WEBSITE_URL; do
    given "$name" || echo "package: warning: no -D$name given: the release uses the default $(cached "$name")" >&2
  done
  host="${server#https://}"
  host="${host%%/*}"
  host="${host%%\?*}"
  host="${host##*@}"
  host="${host,,}"
  case "$host" in
    localhost|localhost:*|127.*|\[::1\]|\[::1\]:*)
      echo "package: a release package must not use the loopback update server $server" >&2
      exit 1 ;;
  esac
fi

cmake --build "$BUILD" --target TavuronAIApp TavuronAICoInstaller

OUT="$BUILD/package"
TREE="$OUT/TavuronAutoInstaller"
name="$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")"
[ -n "$name" ] || { echo "package: no package name in $BUILD/CPackConfig.cmake" >&2; exit 1; }
version="$(sed -n '1s/^Tavuron auto-installer \([^[:space:]]*\).*/\1/p' "$BUILD/packaging/build-settings.txt")"
ZIP="$OUT/$name.zip"
SYMBOLS_ZIP="$OUT/$name-symbols.zip"
# Everything is made in a new folder and moved into place at the end: a run that fails (a
# wrong passphrase, say) leaves the previous package as it was. Zips of other versions or
# kinds stay: a shipped package's symbols must not be lost to a test build.
mkdir -p "$OUT"
rm -rf "$OUT/_CPack_Packages"
STAGE="$(mktemp -d "$OUT/.stage.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
cmake --install "$BUILD" --prefix "$STAGE/$name" >/dev/null
binaries=("$STAGE/$name/bin/TavuronAIApp.exe" "$STAGE/$name/bin/TavuronAICoInstaller.dll")
for file in "${binaries[@]}"; do
  [ -f "$file" ] || { echo "package: $(basename "$file") was not installed" >&2; exit 1; }
  bash "$ROOT/scripts/check-imports.sh" "$file" >/dev/null \
    || { echo "package: $(basename "$file") imports more than Windows system DLLs" >&2; exit 1; }
done

OBJCOPY="$(cached CMAKE_OBJCOPY)" bash "$ROOT/scripts/finish-binaries.sh" "$STAGE/$name-symbols" \
  ${sign_args[@]+"${sign_args[@]}"} --description "Orv Tavuron auto-installer" --url "$website" \
  "${binaries[@]}"

# Each zip's top folder is the zip's own name, as CPack names it.
(cd "$STAGE" && cmake -E tar cf package.zip --format=zip "$name" \
  && cmake -E tar cf symbols.zip --format=zip "$name-symbols")

# A release's name is its version: two packages of one name with other bytes would be two
# different releases that Windows setup and the symbols cannot tell apart.
if [ "$release" = ON ] && [ -e "$ZIP" ] && ! cmp -s "$ZIP" "$STAGE/package.zip"; then
  echo "package: $ZIP exists with other bytes; a release package is never replaced under its version." >&2
  echo "  Give this build its own version (-DTAVURON_FILE_VERSION=a.b.c.d, higher than $version), or, if that" >&2
  echo "  package never left this machine, remove $ZIP and $SYMBOLS_ZIP first." >&2
  exit 1
fi
for old in "$ZIP" "$SYMBOLS_ZIP"; do
  [ ! -e "$old" ] || echo "package: replacing $old"
done
mv -f "$STAGE/package.zip" "$ZIP"
mv -f "$STAGE/symbols.zip" "$SYMBOLS_ZIP"
[ ! -e "$TREE" ] || mv "$TREE" "$STAGE/previous"
mv "$STAGE/$name" "$TREE"

if [ "$release" = ON ]; then kind=release; else kind="test (not for shipping)"; fi
if [ -n "$sign_cert" ]; then
  signed="signed with $sign_cert${timestamp:+, time-stamped by $timestamp}"
else
  signed="not signed (give --sign-cert and --sign-key)"
fi
echo "package: $kind"
echo "  version:       $version (file version of both binaries)"
echo "  update server: $server"
echo "  web site:      $website"
echo "  signer pins:   $pins_text"
echo "  product name:  $product_text"
echo "  min version:   $min_version_text"
echo "  binaries:      without debug data, $signed"
echo "  folder:        $TREE"
echo "  zip:           $ZIP"
echo "  symbols:       $SYMBOLS_ZIP"
