#!/usr/bin/env bash
# Run by with-x11.sh: starts the program, waits for its main window "ヴェルミナ", checks what the
# desktop sees of it (its icon at every size, and the class that the desktop entry's StartupWMClass
# names), closes it the way a task bar does (a _NET_CLOSE_WINDOW request to the window manager) and
# expects the program to end with exit code 0.
#   run-window.sh PROGRAM DESKTOP-FILE
set -u
program=$1 desktop=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
fail() { echo "FAIL: $*" >&2; [ -s "$log" ] && { echo "--- program output:" >&2; cat "$log" >&2; }; exit 1; }

"$program" > "$log" 2>&1 &
pid=$!

window=
for _ in $(seq 200); do # up to 20 s: a cold start on a busy machine
    window=$(xdotool search --onlyvisible --name '^ヴェルミナ$' 2>/dev/null | head -n1)
    [ -n "$window" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid"
        fail "$program ended with exit code $? without showing a window named ヴェルミナ"
    fi
    sleep 0.1
done
if [ -z "$window" ]; then
    kill "$pid"
    fail "no window named ヴェルミナ within 20 s"
fi
echo "window $window: $(xprop -id "$window" WM_CLASS)"

# xprop reads only the first 64 KiB of a property unless told otherwise; all the sizes take 352 KiB.
icons=$(xprop -len 4000000 -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
for size in 16 32 64 256; do
    grep -q "Icon ($size x $size)" <<<"$icons" ||
        { kill "$pid"; fail "the main window carries no $size x $size icon (it has: $icons)"; }
done
wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ "$wm_class" = "$startup_class" ] ||
    { kill "$pid"; fail "window class '$wm_class' but the desktop entry says StartupWMClass=$startup_class"; }

wmctrl -i -c "$window"
for _ in $(seq 100); do # up to 10 s
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "the program was still running 10 s after its window was closed"
fi
wait "$pid"
code=$?
[ "$code" -eq 0 ] || fail "the program ended with exit code $code after its window was closed"
echo "closed the window; the program ended with exit code 0"
