#!/usr/bin/env bash
# A private sound server for the tests, with a null sink in the tone's format (8-bit unsigned, 8000 Hz,
# mono) and a raw capture of everything that sink plays.
#
#   soundserver.sh start DIR [pulseaudio|pipewire|video-pipewire] [RATE] [CAPTURE_MS]
#                                                    start in DIR; PIDs go to DIR/*.pid
#   soundserver.sh stop DIR                          end every process started in DIR, by its PID
#   soundserver.sh kill-server DIR [KIND]            end the server only (the capture goes with it);
#                                                    for pipewire the whole stack, so a start begins afresh
#   soundserver.sh streams DIR                       print how many playback streams the server holds
#   soundserver.sh latencies DIR                     print the latency each playback stream asks of
#                                                    PipeWire (node.latency), one a line
#   soundserver.sh sink-state DIR                    print the null sink's state: RUNNING, IDLE or
#                                                    SUSPENDED
#   soundserver.sh capture-stop DIR                  end the capture, so that no client but the one
#                                                    measured makes the server work
#   soundserver.sh sink-remove DIR                   unload the null sink, the server's only one (the
#                                                    capture goes with it)
#   soundserver.sh sink-add DIR KIND RATE CAPTURE_MS load it again as the default sink, and the capture,
#                                                    appending to DIR/capture.raw
#   soundserver.sh capture-start DIR KIND RATE CAPTURE_MS
#                                                    start it again, appending to DIR/capture.raw
#   soundserver.sh spare-add DIR KIND RATE           a second null sink, "spare", made the default: no
#                                                    capture hears it
#   soundserver.sh default-tone DIR                  the null sink "tone" made the default again;
#                                                    returns once every playback stream plays there
#   soundserver.sh spare-remove DIR                  that, and the spare sink goes
#   soundserver.sh slow-start DIR KIND RATE CAPTURE_MS SLOW_SINK LATENCY_MS WAKE_MS SUSPEND_AFTER_MS
#                                                    (PipeWire) slow_sink as the output "slow", made the
#                                                    default; returns once every playback stream plays
#                                                    there. It records to DIR/slow.raw, its changes to
#                                                    DIR/slow.events, its "ready" line to DIR/slow.out
#   soundserver.sh slow-stop DIR                     the null sink "tone" made the default again, once
#                                                    every stream plays there slow_sink ends
#   soundserver.sh quantum-start DIR KIND RATE CAPTURE_MS QUANTUM_CLIENT SAMPLES
#                                                    (PipeWire) a client that plays silence on the default
#                                                    output asking for a quantum of SAMPLES; returns once
#                                                    a cycle of its graph had that length
#   soundserver.sh quantum-stop DIR                  that client ends
#
# RATE (PipeWire only, default 8000): the graph's rate. At 8000 Hz the null sink takes the tone's own
# format, unresampled; at another rate it is a desktop's usual sink (16-bit stereo at that rate) and the
# capture, resampled to the tone's format, no longer holds the tone's exact bytes. CAPTURE_MS: the
# latency the capture asks for (default below).
#
# video-pipewire: a desktop that runs PipeWire for screen sharing and cameras only and PulseAudio for its
# sound: pipewire and wireplumber without pipewire-pulse, with no audio device and so no audio sink, and
# beside them a PulseAudio with the null sink, on libpulse's default socket for a runtime directory of
# DIR (DIR/pulse/native) and without the pid file a user's PulseAudio keeps (as one socket-activated and
# not yet started would look). Everything else then works as for pulseaudio.
#
# Clients reach it with PULSE_SERVER=unix:DIR/native (DIR/pulse/native for video-pipewire). Silence in
# DIR/capture.raw is 0x80.
# A start that fails says why on stderr and leaves nothing running.
set -u

usage="usage: soundserver.sh start|stop|kill-server|streams|latencies|sink-state|sink-remove|sink-add|capture-start|capture-stop|spare-add|spare-remove|default-tone|slow-start|slow-stop|quantum-start|quantum-stop DIR [pulseaudio|pipewire|video-pipewire] [RATE] [CAPTURE_MS] [ARGS...]"
cmd=${1:?$usage}
dir=${2:?$usage}
kind=${3:-pulseaudio}
rate=${4:-8000}
capture_ms=${5:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

pulse_socket=$dir/native
[ "$kind" = video-pipewire ] && pulse_socket=$dir/pulse/native
export XDG_RUNTIME_DIR=$dir HOME=$dir XDG_CONFIG_HOME=$dir/config PULSE_SERVER=unix:$pulse_socket
unset DISPLAY PULSE_SINK PULSE_SOURCE DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR \
    PIPEWIRE_CONFIG_DIR PIPEWIRE_PROPS PIPEWIRE_LATENCY PIPEWIRE_QUANTUM PIPEWIRE_RATE PIPEWIRE_NODE

# A process that ended but was not yet reaped (some inits reap every few seconds) counts as ended.
running() { # pid
    local state
    state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

end_pid() { # pid-file
    local pid
    [ -f "$1" ] || return 0
    pid=$(cat "$1")
    rm -f "$1"
    [ -n "$pid" ] || return 0
    kill -CONT "$pid" 2>/dev/null
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do running "$pid" || return 0; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
}

need() { # programs...
    local p
    for p; do
        command -v "$p" >/dev/null 2>&1 || { echo "$p is not installed" >&2; return 1; }
    done
}

# The real-time priority desktops give the sound server, its session manager and their clients'
# data threads (through RTKit or RLIMIT_RTPRIO): PipeWire's module-rt asks for it itself, and as root
# it is granted. Without it a busy machine starves the graph, which no user's desktop does; so a stack
# that runs without it says so.
realtime_threads() { # pid: how many of its threads run SCHED_FIFO or SCHED_RR
    ps -L -o cls= -p "$1" 2>/dev/null | grep -c -E 'FF|RR'
}

check_realtime() { # name pid-file
    local pid
    pid=$(cat "$2" 2>/dev/null) || return 0
    # The data thread starts with the first graph or client; give it a moment.
    for _ in $(seq 20); do
        [ "$(realtime_threads "$pid")" -gt 0 ] && return 0
        sleep 0.05
    done
    echo "soundserver.sh: $1 runs without real-time priority here (refused); under load its cycles may be missed" >&2
}

# PipeWire's clients get module-rt from client-rt.conf up to 1.2, from client.conf after.
client_rt_config() {
    local d
    for d in "${PIPEWIRE_CONFIG_DIR:-}" /etc/pipewire /usr/share/pipewire; do
        [ -n "$d" ] && [ -f "$d/client-rt.conf" ] && { echo client-rt.conf; return; }
    done
    echo client.conf
}

wait_for() { # tries command...
    local tries=$1; shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

capture_grew() { # size
    [ "$(stat -c %s "$dir/capture.raw")" -gt "$1" ]
}

start_capture() { # [append]
    # On PulseAudio a 1 ms capture makes the null sink render in 1 ms blocks, so tone onsets are seen
    # to the millisecond. On PipeWire a short capture latency shrinks the whole graph's quantum (10 ms
    # gave 64 samples, 8 ms at 8000 Hz), and a cycle missed under load put 64 samples of silence into
    # the middle of a tone. At 100 ms (512 samples) two stacks side by side beside a build still lost a
    # quantum now and then; at 200 ms (1024 samples, 128 ms) a cycle has room for the scheduler's delays.
    local latency=1
    [ "$kind" = pipewire ] && latency=200
    [ -n "$capture_ms" ] && latency=$capture_ms
    [ "${1:-}" = append ] || : > "$dir/capture.raw"
    # WirePlumber makes a stream that was linked to the default sink follow the default from then on,
    # as PulseAudio does for a stream that named no device; the capture hears this sink whatever the
    # default is.
    local size
    size=$(stat -c %s "$dir/capture.raw")
    parec -d tone.monitor --property=node.dont-reconnect=true --format=u8 --rate=8000 --channels=1 --raw \
        --latency-msec="$latency" >> "$dir/capture.raw" 2> "$dir/parec.log" &
    echo $! > "$dir/capture.pid"
    wait_for 100 capture_grew "$size" ||
        { echo "capture did not start" >&2; return 1; }
}

# A null sink in the tone's format. On PipeWire at another rate, a desktop's usual sink instead (see
# RATE above).
load_sink() { # name: prints the module's index
    local sink_format="format=u8 rate=8000 channels=1"
    # PulseAudio's null sink would otherwise rewind over the first bytes of each tone in the capture.
    [ "$kind" = pipewire ] || sink_format="$sink_format norewinds=1"
    [ "$kind" = pipewire ] && [ "$rate" != 8000 ] && sink_format="format=s16le rate=$rate channels=2"
    # shellcheck disable=SC2086
    pactl load-module module-null-sink sink_name="$1" $sink_format ||
        { echo "the server could not make the null sink $1" >&2; return 1; }
}

make_default() { # sink name
    # WirePlumber links new streams to the default sink; until it reports ours, a tone could go nowhere.
    # Streams that follow the default move there, on both servers.
    # shellcheck disable=SC2016
    wait_for 100 sh -c 'pactl set-default-sink "$1" && [ "$(pactl get-default-sink)" = "$1" ]' sh "$1" ||
        { echo "the sink $1 did not become the default" >&2; cat "$dir/wireplumber.log" >&2 2>/dev/null; return 1; }
}

playing_on() { # sink name: every playback stream plays there
    local index
    index=$(pactl list short sinks | awk -v name="$1" '$2 == name { print $1 }')
    [ -n "$index" ] &&
        pactl list short sink-inputs | awk -v sink="$index" '$2 != sink { elsewhere = 1 } END { exit elsewhere }'
}

start_slow() { # slow_sink latency-ms wake-ms suspend-after-ms
    [ "$kind" = pipewire ] || { echo "slow_sink needs PipeWire" >&2; return 1; }
    end_pid "$dir/slow.pid"
    : > "$dir/slow.out"
    PIPEWIRE_CONFIG_NAME=$(client_rt_config) "$1" --name slow --latency-ms "$2" --wake-ms "$3" --suspend-after-ms "$4" --file "$dir/slow.raw" \
        --events "$dir/slow.events" > "$dir/slow.out" 2> "$dir/slow.log" &
    echo $! > "$dir/slow.pid"
    # It says so once WirePlumber has configured its ports: from then on streams can be linked to it.
    wait_for 100 grep -q '^ready ' "$dir/slow.out" ||
        { echo "slow_sink did not start" >&2; cat "$dir/slow.log" >&2; end_pid "$dir/slow.pid"; return 1; }
    check_realtime slow_sink "$dir/slow.pid"
    make_default slow || { end_pid "$dir/slow.pid"; return 1; }
    wait_for 100 playing_on slow || { echo "the playback streams did not move to the sink slow" >&2; return 1; }
}

start_quantum_client() { # quantum_client samples
    [ "$kind" = pipewire ] || { echo "the quantum client needs PipeWire" >&2; return 1; }
    end_pid "$dir/quantum.pid"
    : > "$dir/quantum.out"
    PIPEWIRE_CONFIG_NAME=$(client_rt_config) "$1" --samples "$2" > "$dir/quantum.out" 2> "$dir/quantum.log" &
    echo $! > "$dir/quantum.pid"
    wait_for 100 grep -q '^ready ' "$dir/quantum.out" ||
        { echo "the graph did not run at $2 samples" >&2; cat "$dir/quantum.log" >&2; end_pid "$dir/quantum.pid"; return 1; }
    check_realtime quantum_client "$dir/quantum.pid"
}

# The null sink the capture hears, made the default.
add_sink() {
    load_sink tone > /dev/null && make_default tone
}

start_pulseaudio() {
    need pulseaudio pactl parec || return 1
    rm -f "$pulse_socket"
    mkdir -p -m 700 "$(dirname "$pulse_socket")"
    pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
        --disable-shm=yes --log-level=error --system=no \
        -L "module-native-protocol-unix socket=$pulse_socket auth-anonymous=1" \
        -L "module-always-sink" \
        > "$dir/server.log" 2>&1 &
    echo $! > "$dir/server.pid"
    wait_for 100 pactl info || { echo "pulseaudio did not start" >&2; cat "$dir/server.log" >&2; return 1; }
    add_sink || return 1
    check_realtime pulseaudio "$dir/server.pid"
}

# One change to WirePlumber's setup, for 0.4 and for 0.5 alike: 0.4 reads Lua (main.lua.d), 0.5 reads
# no Lua at all but SPA-JSON fragments (wireplumber.conf.d), where a monitor is a feature of the "main"
# profile that can be disabled.
wireplumber_config() { # name lua-lines profile-features
    mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/wireplumber.conf.d"
    printf '%s\n' "$2" > "$dir/config/wireplumber/main.lua.d/$1.lua"
    cat > "$dir/config/wireplumber/wireplumber.conf.d/$1.conf" <<CONF
wireplumber.profiles = {
    main = {
        $3
    }
}
CONF
}

clock_is_set() {
    pw-metadata -n settings 0 clock.rate | grep -q "value:'$rate'"
}

start_pipewire() {
    need dbus-daemon pipewire wireplumber pipewire-pulse pw-cli pw-metadata pactl parec || return 1
    # Sockets left by a stack that was killed would pass for live ones below.
    rm -f "$dir/bus" "$dir/pipewire-0" "$dir/native"
    # At the tone's rate the null sink receives the tone's samples unresampled.
    mkdir -p "$dir/config/pipewire/pipewire.conf.d" "$dir/config/pipewire/pipewire-pulse.conf.d"
    cat > "$dir/config/pipewire/pipewire.conf.d/rate.conf" <<CONF
context.properties = {
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]
}
CONF
    # Nothing here uses a camera or a MIDI port, and WirePlumber's monitors for them watch /dev itself
    # (the MIDI one where /dev/snd is missing, as on a test machine): every close of /dev/null by any
    # process on the machine woke it twice, noise in every figure measured on this stack.
    wireplumber_config 51-no-device-watch 'v4l2_monitor.enabled = false
alsa_monitor.properties["alsa.midi.monitoring"] = false' 'monitor.v4l2 = disabled
        monitor.libcamera = disabled
        monitor.alsa-midi = disabled'
    cat > "$dir/config/pipewire/pipewire-pulse.conf.d/socket.conf" <<CONF
pulse.properties = {
    server.address = [ "unix:$dir/native" ]
}
CONF
    # dbus-daemon complains that root may not raise its fd limit; harmless, so it goes to its log.
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" > "$dir/dbus.log" 2>&1 &
    echo $! > "$dir/dbus.pid"
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
    wait_for 50 test -S "$dir/bus" || { echo "dbus-daemon did not start" >&2; cat "$dir/dbus.log" >&2; return 1; }
    # Its node log at the info level names every cycle a node missed ("client too slow", "graph not
    # finished" on 0.3; "xrun" on 1.x), with the graph's position and the monotonic time:
    # SoundServer::missedCycles reads them, so that a test that finds a hole can say whose it was.
    PIPEWIRE_DEBUG="2,pw.node:3" pipewire > "$dir/pipewire.log" 2>&1 &
    echo $! > "$dir/pipewire.pid"
    wait_for 50 pw-cli info 0 || { echo "pipewire did not start" >&2; cat "$dir/pipewire.log" >&2; return 1; }
    wait_for 20 clock_is_set ||
        { echo "pipewire ignored the $rate Hz clock of $dir/config" >&2; return 1; }
    wireplumber > "$dir/wireplumber.log" 2>&1 &
    echo $! > "$dir/wireplumber.pid"
    pipewire-pulse > "$dir/server.log" 2>&1 &
    echo $! > "$dir/server.pid"
    wait_for 100 pactl info || { echo "pipewire-pulse did not start" >&2; cat "$dir/server.log" >&2; return 1; }
    add_sink || return 1
    check_realtime pipewire "$dir/pipewire.pid"
    check_realtime wireplumber "$dir/wireplumber.pid"
    check_realtime pipewire-pulse "$dir/server.pid"
}

# PipeWire for video only: no pulse server, and WirePlumber looks for no sound card (a machine with one
# would otherwise give this PipeWire an audio sink), as such desktops configure it.
start_video_pipewire() {
    need dbus-daemon pipewire wireplumber pw-cli || return 1
    rm -f "$dir/bus" "$dir/pipewire-0"
    wireplumber_config 51-video-only 'alsa_monitor.enabled = false
v4l2_monitor.enabled = false' 'monitor.alsa = disabled
        monitor.alsa-midi = disabled
        monitor.v4l2 = disabled
        monitor.libcamera = disabled'
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" > "$dir/dbus.log" 2>&1 &
    echo $! > "$dir/dbus.pid"
    wait_for 50 test -S "$dir/bus" || { echo "dbus-daemon did not start" >&2; cat "$dir/dbus.log" >&2; return 1; }
    DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus pipewire > "$dir/pipewire.log" 2>&1 &
    echo $! > "$dir/pipewire.pid"
    wait_for 50 pw-cli info 0 || { echo "pipewire did not start" >&2; cat "$dir/pipewire.log" >&2; return 1; }
    DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus wireplumber > "$dir/wireplumber.log" 2>&1 &
    echo $! > "$dir/wireplumber.pid"
    # WirePlumber is up once it has made the default metadata.
    wait_for 100 sh -c 'pw-cli ls Metadata | grep -q "metadata.name = \"default\""' ||
        { echo "wireplumber did not start" >&2; cat "$dir/wireplumber.log" >&2; return 1; }
}

case $cmd in
start)
    case $kind in
    pipewire) start_pipewire ;;
    video-pipewire) start_pulseaudio && start_video_pipewire ;;
    *) start_pulseaudio ;;
    esac || { "$0" stop "$dir"; exit 1; }
    start_capture || { "$0" stop "$dir"; exit 1; }
    ;;
stop)
    for f in quantum slow capture spare-capture wireplumber server pipewire dbus; do end_pid "$dir/$f.pid"; done
    ;;
kill-server)
    end_pid "$dir/quantum.pid"
    end_pid "$dir/slow.pid"
    end_pid "$dir/capture.pid"
    end_pid "$dir/spare-capture.pid"
    end_pid "$dir/server.pid"
    # pipewire-pulse alone cannot be started again beside the old pipewire, so the rest goes too; a
    # start of video-pipewire starts its PipeWire as well.
    if [ "$kind" != pulseaudio ]; then
        for f in wireplumber pipewire dbus; do end_pid "$dir/$f.pid"; done
    fi
    ;;
streams)
    pactl list short sink-inputs | wc -l
    ;;
sink-state)
    pactl list short sinks | awk '$2 == "tone" { print $NF }'
    ;;
latencies)
    pactl list sink-inputs | sed -n 's/^[[:space:]]*node\.latency = "\(.*\)"$/\1/p'
    ;;
capture-stop)
    end_pid "$dir/capture.pid"
    ;;
sink-remove)
    end_pid "$dir/capture.pid"
    pactl unload-module module-null-sink
    ;;
sink-add)
    add_sink && start_capture append
    ;;
capture-start)
    start_capture append
    ;;
spare-add)
    load_sink spare > "$dir/spare.module" || exit 1
    # A short capture keeps the spare sink's quantum short on PipeWire, so that it has read little of a
    # stream ahead when the stream moves away: what it read plays there, unheard by the tone's capture.
    # It stays on the spare sink when the default changes back: on the tone's sink its quantum would
    # be the whole graph's, and one cycle missed under load would lose a piece of a tone.
    latency=1
    [ "$kind" = pipewire ] && latency=20
    parec -d spare.monitor --property=node.dont-reconnect=true --format=u8 --rate=8000 --channels=1 --raw \
        --latency-msec="$latency" > /dev/null 2> "$dir/spare-parec.log" &
    echo $! > "$dir/spare-capture.pid"
    make_default spare
    ;;
spare-remove)
    end_pid "$dir/spare-capture.pid"
    make_default tone && pactl unload-module "$(cat "$dir/spare.module")" && rm -f "$dir/spare.module"
    ;;
default-tone)
    make_default tone || exit 1
    # Streams that follow the default move there once the server's policy has seen the new default.
    wait_for 100 playing_on tone || { echo "the playback streams did not move to the sink tone" >&2; exit 1; }
    ;;
slow-start)
    start_slow "${6:?$usage}" "${7:?$usage}" "${8:?$usage}" "${9:?$usage}"
    ;;
slow-stop)
    make_default tone || exit 1
    wait_for 100 playing_on tone || { echo "the playback streams did not move to the sink tone" >&2; exit 1; }
    end_pid "$dir/slow.pid"
    ;;
quantum-start)
    start_quantum_client "${6:?$usage}" "${7:?$usage}"
    ;;
quantum-stop)
    end_pid "$dir/quantum.pid"
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
