#!/usr/bin/env bash
# Renders the real wizard window in each of its twenty languages on a private virtual display
# and assembles docs/languages.png, one tile per language labelled with its code.
# Run by hand after texts change; the tests do not depend on it.
#   bash scripts/gallery.sh [OUT.png]
set -euo pipefail
source "$(dirname "$0")/common.sh"

OUT="${1:-$ROOT/docs/languages.png}"
CODES=(en de fr es zh-cn zh-tw it ru ko ja pt da nl pl fi no sv tr hu id)
TITLE="Orv TavuronAI"
WORK="$BUILD/gallery"

bash "$ROOT/scripts/setup.sh"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD" --target TavuronAIApp
APP="$(find "$BUILD" -name TavuronAIApp.exe -not -path "*/gallery/*" | head -n1)"
[ -n "$APP" ] || { echo "gallery: TavuronAIApp.exe was not built" >&2; exit 1; }

export WINEPREFIX="$WORK/wineprefix"
mkdir -p "$WORK/tiles"
rm -f "$WORK"/tiles/*.png
TAVURON_PRIVATE_DISPLAY=1 tavuron_start_display
RUN=(bash "$ROOT/scripts/wine-run.sh")

# Geometry "WxH+X+Y" of the wizard's top-level X window, empty while it is not there.
window_geometry() {
  xwininfo -root -tree 2>/dev/null | grep -F "\"$TITLE\"" |
    grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+' | head -n1 || true
}

# A new prefix takes a while to set up; do that before timing the first window.
"${RUN[@]}" cmd /c exit >/dev/null 2>&1 || true

for code in "${CODES[@]}"; do
  "${RUN[@]}" "$APP" "$code" >/dev/null 2>&1 &
  pid=$!
  geometry=""
  for _ in $(seq 1 600); do
    geometry="$(window_geometry)"
    [ -n "$geometry" ] && break
    sleep 0.1
  done
  [ -n "$geometry" ] || { echo "gallery: no window for $code" >&2; kill "$pid" 2>/dev/null || true; exit 1; }
  sleep 2  # let the link settle under the measured description
  import -display "$DISPLAY" -window root -crop "$geometry" +repage "$WORK/tiles/$code.png"
  echo "$code: $geometry"
  # Close it as a user would (WM_CLOSE); the wizard then ends by itself.
  "${RUN[@]}" taskkill /im TavuronAIApp.exe >/dev/null 2>&1 || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done

args=()
for code in "${CODES[@]}"; do args+=(-label "$code" "$WORK/tiles/$code.png"); done
mkdir -p "$(dirname "$OUT")"
# fonts-liberation (installed by setup) labels the tiles; ImageMagick's default face may be absent.
montage "${args[@]}" -tile 5x4 -geometry +8+8 -background '#202020' -fill white \
  -font /usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf -pointsize 22 -depth 8 "$OUT"
echo "gallery: $OUT"
