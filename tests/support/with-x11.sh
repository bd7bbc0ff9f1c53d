#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb, 96 dpi) with a window manager (openbox), then ends both
# by their PIDs. The command's exit code is this script's.
set -u
dir=$(mktemp -d /tmp/verumina-x11.XXXXXX)
cleanup() {
    for pid in ${wm:-} ${xserver:-}; do kill "$pid" 2>/dev/null; done
    for pid in ${wm:-} ${xserver:-}; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT

# Claim a free display: the server's lock file makes the claim atomic, so several of these can start
# side by side (-displayfd races between concurrent servers). A server that lost the race exits.
xserver=""
for n in $(seq 20 99); do
    [ -e "/tmp/.X$n-lock" ] && continue
    # -noreset: without it the server resets whenever its last client leaves, and a client that
    # connects just then (the window manager, right after our probe) is refused.
    Xvfb ":$n" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset > "$dir/xvfb.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        xdpyinfo -display ":$n" > /dev/null 2>&1 && break
        sleep 0.1
    done
    # Ours only if its lock file names it: a server that lost the race may still be alive for a moment
    # while the probe reaches the winner.
    if kill -0 "$pid" 2>/dev/null && xdpyinfo -display ":$n" > /dev/null 2>&1 &&
        [ "$(tr -d ' ' < "/tmp/.X$n-lock" 2>/dev/null)" = "$pid" ]; then
        xserver=$pid
        export DISPLAY=:$n
        break
    fi
    kill "$pid" 2>/dev/null
done
[ -n "$xserver" ] || { echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }

managed() { kill -0 "$wm" 2>/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; }
# Seen here now and then under load: openbox takes the screen and loses its connection a moment
# later. Only a window manager that has held the screen for half a second counts; otherwise retry.
steady() {
    for _ in $(seq 50); do managed && break; sleep 0.1; done
    for _ in 1 2 3 4 5; do managed || return 1; sleep 0.1; done
}
for attempt in 1 2 3 4 5; do
    openbox --sm-disable > "$dir/openbox.log" 2>&1 &
    wm=$!
    steady && break
    kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null
done
managed || { echo "openbox did not start on $DISPLAY" >&2; cat "$dir/openbox.log" >&2; exit 1; }

# A desktop session gives its programs a runtime directory of the user's own (without one Qt warns at
# every start); this one is the session's alone, so that what its programs leave there, such as the
# accessibility bus's socket, meets nothing of another session's.
mkdir -m 700 "$dir/runtime"
export XDG_RUNTIME_DIR=$dir/runtime
export QT_QPA_PLATFORM=xcb
"$@"
