#!/usr/bin/env bash
# Runs a command beside a private Wayland compositor (weston 10, headless, one 1280x1024 output), then
# ends it by its PID. The compositor's socket is WAYLAND_DISPLAY, an absolute path in a runtime
# directory of its own (WESTON_RUNTIME_DIR); the command's own environment is otherwise unchanged, so
# it may run on X11 as well. The command's exit code is this script's.
set -u
dir=$(mktemp -d /tmp/verumina-weston.XXXXXX)
chmod 700 "$dir"
cleanup() {
    if [ -n "${weston:-}" ]; then
        kill "$weston" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$weston" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$weston" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

# --no-config: nothing from the user's weston.ini; --idle-time=0: the output never blanks.
XDG_RUNTIME_DIR=$dir weston --no-config --backend=headless-backend.so --width=1280 --height=1024 \
    --idle-time=0 --socket=wayland-verumina > "$dir/weston.log" 2>&1 &
weston=$!
for _ in $(seq 100); do
    [ -S "$dir/wayland-verumina" ] && break
    kill -0 "$weston" 2>/dev/null || break
    sleep 0.1
done
if [ ! -S "$dir/wayland-verumina" ]; then
    echo "weston did not start" >&2
    cat "$dir/weston.log" >&2
    exit 1
fi

export WAYLAND_DISPLAY=$dir/wayland-verumina WESTON_RUNTIME_DIR=$dir
"$@"
