#!/usr/bin/env bash
# Runs a command inside a D-Bus session bus of its own, as a desktop session has one; the services the
# bus starts on demand (the accessibility bus and its registry) come and go with it. The bus leads a
# process group of its own, which is ended by its ID when the command has ended, so none of them
# outlives the command. What the bus and its services print (activations, root's fd limit) goes to a
# log, shown if the command fails. The command's exit code is this script's.
set -u
dir=$(mktemp -d /tmp/verumina-bus.XXXXXX)
cleanup() {
    if [ -n "${bus:-}" ]; then
        kill -TERM -- "-$bus" 2>/dev/null
        for _ in $(seq 50); do kill -0 -- "-$bus" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$bus" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" > "$dir/bus.log" 2>&1 &
bus=$!
for _ in $(seq 100); do
    [ -S "$dir/bus" ] && break
    kill -0 "$bus" 2>/dev/null || break
    sleep 0.05
done
if [ ! -S "$dir/bus" ]; then
    echo "dbus-daemon did not start" >&2
    cat "$dir/bus.log" >&2
    exit 1
fi

export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
"$@"
status=$?
if [ $status != 0 ]; then
    echo "--- what the session bus and its services printed:" >&2
    cat "$dir/bus.log" >&2
fi
exit $status
