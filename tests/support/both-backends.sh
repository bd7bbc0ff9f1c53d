#!/usr/bin/env bash
# Runs a test command through both PipeWire backends at once, VERUMINA_AUDIO=pulse and =pipewire, each
# on the stack it starts itself; every line it prints is marked with its backend. Fails if either fails.
set -u
run() { # backend label command...
    local backend=$1 label=$2
    shift 2
    VERUMINA_AUDIO=$backend "$@" 2>&1 | sed -u "s/^/[$label] /"
    return "${PIPESTATUS[0]}"
}
run pulse "through libpulse" "$@" &
through_pulse=$!
run pipewire natively "$@"
native=$?
wait "$through_pulse"
pulse=$?
[ "$pulse" = 0 ] && [ "$native" = 0 ]
