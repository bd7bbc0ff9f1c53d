#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb, 96 dpi) with a window manager (openbox), then ends both
# by their PIDs. The command's exit code is this script's.
set -u
dir=$(mktemp -d)
cleanup() {
    for pid in ${wm:-} ${xserver:-}; do kill "$pid" 2>/dev/null; done
    for pid in ${wm:-} ${xserver:-}; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT

# -displayfd lets the server pick a free display, so several of these can run side by side.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3> "$dir/display" 2> "$dir/xvfb.log" &
xserver=$!
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
[ -s "$dir/display" ] || { echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$dir/display")

openbox --sm-disable > "$dir/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window || { echo "openbox did not start" >&2; exit 1; }

export QT_QPA_PLATFORM=xcb
"$@"
