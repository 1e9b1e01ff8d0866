#!/usr/bin/env bash
# Makes built Windows binaries ready to ship, in place: their debug data moves into
# SYMBOLS_DIR/<file>.debug (linked from the binary by name and checksum, so a debugger
# or addr2line finds it), the binaries lose it, and with a certificate they are signed
# with Authenticode (SHA-256).
#
#   finish-binaries.sh SYMBOLS_DIR [signing options] FILE...
#     --sign-cert PEM          code-signing certificate (with its chain, PEM)
#     --sign-key PEM           its private key
#     --sign-pass-file FILE    the key's passphrase, read from this file (never on a command line)
#     --timestamp URL          RFC 3161 time-stamping server (optional)
#     --description TEXT       program name shown by Windows' signature dialogs
#     --url URL                "more information" address in the signature
# Env: OBJCOPY (default x86_64-w64-mingw32-objcopy), OSSLSIGNCODE (default osslsigncode).
set -euo pipefail

OBJCOPY="${OBJCOPY:-x86_64-w64-mingw32-objcopy}"
OSSLSIGNCODE="${OSSLSIGNCODE:-osslsigncode}"

fail() { echo "finish-binaries: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: finish-binaries.sh SYMBOLS_DIR [options] FILE..."
symbols="$1"
shift
cert="" key="" pass_file="" timestamp="" description="" url=""
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sign-cert|--sign-key|--sign-pass-file|--timestamp|--description|--url)
      [ $# -ge 2 ] || fail "$1 needs a value"
      case "$1" in
        --sign-cert) cert="$2" ;;
        --sign-key) key="$2" ;;
        --sign-pass-file) pass_file="$2" ;;
        --timestamp) timestamp="$2" ;;
        --description) description="$2" ;;
        --url) url="$2" ;;
      esac
      shift 2 ;;
    -*) fail "unknown option $1" ;;
    *) files+=("$1"); shift ;;
  esac
done
[ ${#files[@]} -gt 0 ] || fail "no binaries given"
if [ -n "$cert$key" ]; then
  [ -f "$cert" ] || fail "certificate $cert is not a file"
  [ -f "$key" ] || fail "key $key is not a file"
  command -v "$OSSLSIGNCODE" >/dev/null || fail "$OSSLSIGNCODE not found (Debian package osslsigncode; scripts/setup.sh installs it)"
fi
[ -z "$pass_file" ] || [ -f "$pass_file" ] || fail "passphrase file $pass_file is not a file"
[ -n "$cert" ] || [ -z "$pass_file$timestamp" ] || fail "--sign-pass-file and --timestamp need --sign-cert and --sign-key"

mkdir -p "$symbols"
for file in "${files[@]}"; do
  [ -f "$file" ] || fail "$file is not a file"
  name="$(basename "$file")"
  debug="$symbols/$name.debug"
  "$OBJCOPY" --only-keep-debug "$file" "$debug"
  # The link holds the debug file's name and CRC; debuggers look for it beside the
  # binary or in their debug folder.
  "$OBJCOPY" --strip-all --add-gnu-debuglink="$debug" "$file" "$file.stripped"
  mv -f "$file.stripped" "$file"

  if [ -n "$cert" ]; then
    args=(sign -certs "$cert" -key "$key" -h sha256 -in "$file" -out "$file.signed")
    [ -z "$pass_file" ] || args+=(-readpass "$pass_file")
    [ -z "$description" ] || args+=(-n "$description")
    [ -z "$url" ] || args+=(-i "$url")
    [ -z "$timestamp" ] || args+=(-ts "$timestamp")
    if ! "$OSSLSIGNCODE" "${args[@]}" >"$file.sign.log" 2>&1; then
      cat "$file.sign.log" >&2
      rm -f "$file.signed" "$file.sign.log"
      fail "signing $name failed"
    fi
    rm -f "$file.sign.log"
    chmod --reference="$file" "$file.signed"
    mv -f "$file.signed" "$file"
  fi
done
