#!/usr/bin/env bash
# Starts the Ostrane program under Xvfb (no window manager) in a network namespace of its own, and
# checks the main window's title, minimum size, icon and class as the X server sees them.
# Saves a screenshot.
# Usage: program_under_xvfb.sh <Ostrane program> <screenshot folder>
set -euo pipefail
program=$1
shots=$2
for tool in xvfb-run xdotool xprop import unshare ip; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
mkdir -p "$shots"

inner=$(cat <<'INNER'
set -euo pipefail
ip link set lo up
"$PROGRAM" &
app=$!
trap 'kill $app 2>/dev/null; wait $app 2>/dev/null || true' EXIT
# The window is found by its process and its title read from _NET_WM_NAME by xprop in a UTF-8
# locale, so that the check holds whatever locale the run has (in the C locale xdotool's name
# match and xprop's output both miss the Chinese title).
saw() {
  echo "windows of the program:" >&2
  for w in $(xdotool search --pid "$app" 2>/dev/null); do LC_ALL=C.UTF-8 xprop -id "$w" _NET_WM_NAME WM_CLASS >&2 || true; done
}
window=$(timeout "$WAIT" xdotool search --sync --onlyvisible --pid "$app" | head -n1) ||
  { echo "no visible window within $WAIT s" >&2; saw; exit 1; }
name=$(LC_ALL=C.UTF-8 xprop -id "$window" _NET_WM_NAME)
[ "$name" = '_NET_WM_NAME(UTF8_STRING) = "岚舟 Ostrane"' ] || { echo "title: $name" >&2; saw; exit 1; }
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
echo "$hints" | grep -q "program specified minimum size: 760 by 510" || { echo "$hints" >&2; saw; exit 1; }
# The window carries the bundle's icon, and the class its desktop entry names (StartupWMClass).
icons=$(xprop -id "$window" _NET_WM_ICON | grep -c "Icon (" || true)
[ "$icons" -gt 0 ] || { echo "the window has no icon" >&2; saw; exit 1; }
class=$(xprop -id "$window" WM_CLASS)
echo "$class" | grep -q '"Ostrane", "Ostrane"' || { echo "window class: $class" >&2; saw; exit 1; }
sleep 1
import -window root "$SHOTS/program_main_window.png"
echo "ok: $name"
INNER
)
# The wait for the window stretches by OSTRANE_TEST_TIME_SCALE (set by the sanitizer run).
wait=$(awk -v s="${OSTRANE_TEST_TIME_SCALE:-1}" 'BEGIN { print int(30 * s) }')
export PROGRAM=$program SHOTS=$shots WAIT=$wait QT_QPA_PLATFORM=xcb
exec unshare -rn xvfb-run -a -s "-screen 0 1280x800x24" bash -c "$inner"
