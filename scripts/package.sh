#!/usr/bin/env bash
# Builds the two deliverables without tests and packs them for a driver package:
# an install tree (bin/, docs/) and a zip of the same tree.
#
#   bash scripts/package.sh [--release] [-DNAME=VALUE ...]
#
# --release uses the production addresses; -D settings (UPDATE_SERVER_BASE_URL,
# PRODUCT_WEBSITE_URL, ...) go to CMake. Build folder: $TAVURON_BUILD_DIR, else build-package.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TAVURON_BUILD_DIR:-$ROOT/build-package}"

usage() {
  echo "usage: bash scripts/package.sh [--release] [-DNAME=VALUE ...]"
}

release=OFF
cmake_args=()
for arg in "$@"; do
  case "$arg" in
    --release) release=ON ;;
    -D?*) cmake_args+=("$arg") ;;
    -h|--help) usage; exit 0 ;;
    *) echo "package: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

given() {
  local a
  for a in "${cmake_args[@]+"${cmake_args[@]}"}"; do
    case "$a" in -D"$1"=*|-D"$1":*=*) return 0 ;; esac
  done
  return 1
}

# The addresses come from these arguments alone: a value cached by an earlier configure
# of this folder (for example a test server before --release) must not end up shipped.
for name in UPDATE_SERVER_BASE_URL PRODUCT_WEBSITE_URL; do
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
website="$(cached PRODUCT_WEBSITE_URL)"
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
# Start empty, so nothing left from an earlier run is shipped.
rm -rf "$OUT"
mkdir -p "$OUT"
cmake --install "$BUILD" --prefix "$TREE" >/dev/null
for file in "$TREE/bin/TavuronAIApp.exe" "$TREE/bin/TavuronAICoInstaller.dll"; do
  [ -f "$file" ] || { echo "package: $file was not installed" >&2; exit 1; }
  bash "$ROOT/scripts/check-imports.sh" "$file" >/dev/null \
    || { echo "package: $file imports more than Windows system DLLs" >&2; exit 1; }
done
cpack --config "$BUILD/CPackConfig.cmake" -B "$OUT" >/dev/null
rm -rf "$OUT/_CPack_Packages"
zips=("$OUT"/*.zip)
[ -f "${zips[0]}" ] || { echo "package: no zip was made" >&2; exit 1; }

if [ "$release" = ON ]; then kind=release; else kind="test (not for shipping)"; fi
echo "package: $kind"
echo "  update server: $server"
echo "  web site:      $website"
echo "  folder:        $TREE"
echo "  zip:           ${zips[0]}"
