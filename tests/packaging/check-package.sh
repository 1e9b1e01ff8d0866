#!/usr/bin/env bash
# Host checks of what the package holds. One case per call:
#   install BUILD APP DLL   install tree: exactly the deliverables and docs, as built
#   inf BUILD               the sample INF names a file and an export the DLL has
#   zip BUILD               the zip holds the install tree, byte for byte
#   script-args SRC         scripts/package.sh refuses what it cannot package
#   script-release SRC      a release package after a test configure of the same folder
# Env: CMAKE, CPACK, OBJDUMP (host tools).
set -euo pipefail

mode="$1"
shift
CMAKE="${CMAKE:-cmake}"
CPACK="${CPACK:-cpack}"
OBJDUMP="${OBJDUMP:-x86_64-w64-mingw32-objdump}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

EXPECTED_FILES="bin/TavuronAIApp.exe
bin/TavuronAICoInstaller.dll
docs/README.md
docs/build-settings.txt
docs/tavuron-coinstaller.inf"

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
  settings="$(tr -d '\r' <"$WORK/prefix/docs/build-settings.txt")"
  server="$(cached "$build" UPDATE_SERVER_BASE_URL)"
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

script-args)
  src="$1"
  build="$WORK/build"
  set +e
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --bogus 2>&1)"; rc=$?
  [ $rc -eq 2 ] && grep -q "unknown argument: --bogus" <<<"$out" || fail "unknown argument: rc $rc: $out"
  [ ! -e "$build" ] || fail "unknown argument still configured"
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" -DUPDATE_SERVER_BASE_URL=http://updates.example.com 2>&1)"; rc=$?
  [ $rc -eq 1 ] && grep -q "must be an https address" <<<"$out" || fail "plain http: rc $rc: $out"
  for url in https://localhost:1 https://LOCALHOST/x https://127.0.0.1:8443 "https://[::1]:8443/t" https://me@localhost; do
    out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release "-DUPDATE_SERVER_BASE_URL=$url" 2>&1)"; rc=$?
    [ $rc -eq 1 ] && grep -q "must not use the loopback update server" <<<"$out" || fail "release with $url: rc $rc: $out"
  done
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" -DTAVURON_RELEASE=ON -DUPDATE_SERVER_BASE_URL=https://localhost:1 2>&1)"; rc=$?
  [ $rc -eq 1 ] && grep -q "must not use the loopback update server" <<<"$out" || fail "-DTAVURON_RELEASE=ON with loopback: rc $rc: $out"
  set -e
  [ ! -e "$build/package" ] || fail "a refused package was still made"
  [ -z "$(find "$build" -name TavuronAIApp.exe)" ] || fail "a refused package was still built"
  ;;

script-release)
  src="$1"
  build="$WORK/build"
  # An earlier test configure leaves its loopback server in the cache.
  set +e
  TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release -DUPDATE_SERVER_BASE_URL=https://localhost:1 >/dev/null 2>&1
  set -e
  [ "$(cached "$build" UPDATE_SERVER_BASE_URL)" = https://localhost:1 ] || fail "setup of the stale cache did not happen"
  out="$(TAVURON_BUILD_DIR="$build" bash "$src/scripts/package.sh" --release 2>&1)" || fail "release package failed: $out"
  server="$(cached "$build" UPDATE_SERVER_BASE_URL)"
  [[ "$server" == https://* && "$server" != *localhost* ]] || fail "release build uses $server"
  grep -qF "update server: $server" <<<"$out" || fail "script did not print the server: $out"
  tree="$build/package/TavuronAutoInstaller"
  actual="$(files_below "$tree")"
  [ "$actual" = "$EXPECTED_FILES" ] || fail "package folder holds: $actual"
  grep -qaF "$server" "$tree/bin/TavuronAIApp.exe" || fail "the wizard was not built with $server"
  ! grep -qaF "https://localhost:1" "$tree/bin/TavuronAIApp.exe" || fail "the wizard still names the loopback server"
  zips=("$build"/package/*.zip)
  [ ${#zips[@]} -eq 1 ] && [[ "$(basename "${zips[0]}")" == TavuronAutoInstaller-*-win64.zip ]] \
    || fail "zips: ${zips[*]}"
  grep -qF "zip:           ${zips[0]}" <<<"$out" || fail "script did not print the zip path: $out"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
