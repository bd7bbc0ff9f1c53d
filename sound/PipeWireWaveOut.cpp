#include "sound/PipeWireWaveOut.h"

#include "sound/PipeWireSurvey.h"
#include "sound/ServerWaveOut.h"
#include "sound/TickTime.h"
#include "sound/TonePlacement.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

using Clock = tick::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tone_placement::Nanos;

namespace {

// A tone may be written this little before it is to sound (the program's first tick after the press);
// later ticks run server_wave::kTickAdvance early. A write that no tick made sounds this long after it.
constexpr milliseconds kLeastLead{500};

// A tone whose samples the graph stopped taking for longer than this (the server hung, or the stream had
// no sink for a while) is given up: the rest would sound out of its time. Longer than the graph's delay
// can grow when another program changes the quantum mid-tone (up to 256 ms at 8 kHz).
constexpr milliseconds kStall{400};

// The longest latency the stream asks for: PipeWire runs the graph at the smallest latency its streams
// ask for, within its own limits (2048 samples unless configured: 43 ms at 48 kHz, 256 ms at 8 kHz), so
// asking for the most costs every other program nothing and lets the graph wake as seldom as it can
// while the tone plays.
constexpr milliseconds kLatency{256};
// PipeWire's largest quantum unless configured otherwise (clock.max-quantum): the longest cycle the
// stream's latency can give the graph, at any rate, unless the stream has seen a longer one.
constexpr std::int64_t kLargestQuantum = 2048;

// A stream no handle has taken over for this long is closed: the program stopped, and the desktop's
// mixer no longer lists it. The next handle after a tick's release takes it over at once.
constexpr milliseconds kIdleKeep{5000};

// An output the stream has left alone this long may have been suspended (WirePlumber suspends an idle
// one after 5 s), and is given time to start again when the stream next joins the graph.
constexpr milliseconds kMaySuspendAfter{4000};

// A stream is made active in time for its tone, as far as the program could see: a tick or a timer that
// ran this much late (a busy machine) still counts as on time; one held up longer (the program was
// frozen) does not, and its tone is not delayed for the output's sake.
constexpr milliseconds kOnTime{300};

Nanos nanosOf(Clock::time_point t)
{
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

Nanos nanosNow()
{
    return nanosOf(Clock::now());
}

// The longest cycle the stream's own latency lets the graph run at, at the graph's rate.
Nanos ownLongestCycle(std::int64_t graphRate)
{
    const Nanos own = nanoseconds(kLatency).count();
    return graphRate > 0 ? std::min(own, kLargestQuantum * tone_placement::kSecond / graphRate) : own;
}

using LoopLock = server_wave::LoopLock<pw_thread_loop, &pw_thread_loop_lock, &pw_thread_loop_unlock>;

} // namespace

// PipeWire's configuration for clients that play in real time: the graph's data thread of this process
// gets a real-time priority where the system grants one (RLIMIT_RTPRIO, or RealtimeKit), so that a busy
// machine does not hold up the samples of a tone. Up to PipeWire 1.2 that is client-rt.conf; later ones
// dropped it and give every client module-rt in client.conf.
const char* pipeWireRealTimeConfiguration()
{
    pw_properties* probe = pw_properties_new(nullptr, nullptr);
    if (!probe)
        return "client.conf";
    const bool separate = pw_conf_load_conf(nullptr, "client-rt.conf", probe) >= 0;
    pw_properties_free(probe);
    return separate ? "client-rt.conf" : "client.conf";
}

// One open handle; its samples go to the graph as signed 16-bit (see server_wave::samplesOf).
struct PipeWireHandle final : WaveStream {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    bool widen = false;
    PipeWireLine* line = nullptr;
};

// What the graph's data thread owns: the tone waiting or playing and what the stream has seen of its
// output. Only the data thread touches it, in onProcess or in a call handed to it (dataCall), so that
// the data thread never waits for a lock another thread holds, and never frees memory: a tone it lets
// go of is handed back to the caller's thread.
struct LineData {
    std::vector<std::int16_t> tone; // interleaved frames
    std::size_t sent = 0;           // frames of it handed out
    bool started = false;
    Nanos due = 0;                   // when its first frame is to be heard, on the monotonic clock
    Nanos latest = tone_placement::kLatestStart; // how late it may still begin
    bool idleAsked = false;
    std::optional<tone_placement::Anchor> anchor; // the last tone heard
    tone_placement::Output output;
    std::int64_t graphRate = 0;
    // The stream's first cycle after it joined the graph, still to come.
    bool joinPending = false;
    Nanos joined = 0;
    bool joinedInTime = false;
    bool rested = false;
    // The last cycle, to measure the next one by; none right after joining.
    bool haveCycle = false;
    std::int64_t cycleTicks = 0;

    // Nothing more of the tone sounds. Its samples stay allocated until the next tone takes their place.
    void dropTone()
    {
        tone.clear();
        sent = 0;
        started = false;
    }
};

// One PipeWire stream, used by one open handle at a time and handed from a closed handle to the next.
// Everything but `data` belongs to the loop's thread (or the caller's, holding the loop's lock).
struct PipeWireLine {
    PipeWireWaveOut* device = nullptr;
    pw_loop* loop = nullptr;
    pw_loop* dataLoop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* goIdle = nullptr;   // signalled by the data thread once a tone has been played out
    spa_source* activate = nullptr; // a timer: make the stream active in time for the next tone
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    PipeWireHandle* user = nullptr;
    bool active = false;
    // A tone was handed to the data thread and may still wait or play there. While not, and the stream
    // is inactive, the data thread has nothing to give back, and is not woken to be asked.
    bool handedOver = false;
    bool broken = false;        // the server gave the stream up
    Nanos restingSince = 0;     // when it last left the graph; 0 before it first joined
    Nanos plannedJoin = 0;      // when the activation timer was set to fire

    LineData data;
};

namespace {

// Runs `call(line->data)` on the graph's data thread and returns once it has run. Called with the
// loop's lock held: PipeWire's own thread hands calls to the data thread only while it holds that lock,
// and the queue takes one writer at a time.
template <typename Call>
void dataCall(PipeWireLine* line, Call&& call)
{
    struct Job {
        PipeWireLine* line;
        Call* call;
    } job{line, &call};
    pw_loop_invoke(
        line->dataLoop,
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) -> int {
            auto* j = static_cast<Job*>(user);
            (*j->call)(j->line->data);
            return 0;
        },
        0, nullptr, 0, true, &job);
}

// What the stream's time says at this cycle.
tone_placement::GraphTime graphTimeOf(const pw_time& time)
{
    tone_placement::GraphTime t;
    t.now = time.now;
    t.rate = time.rate.num == 1 ? std::int64_t(time.rate.denom) : 0;
    t.ticks = std::int64_t(time.ticks);
    t.delay = time.delay;
    t.buffered = std::int64_t(time.buffered);
    return t;
}

// The graph asks for the next buffer: silence, the waiting tone from its place on, or the rest of the
// playing one. On the graph's data thread.
void onProcess(void* userData)
{
    auto* line = static_cast<PipeWireLine*>(userData);
    LineData& d = line->data;
    pw_buffer* buffer = pw_stream_dequeue_buffer(line->stream);
    if (!buffer)
        return;
    spa_data& out = buffer->buffer->datas[0];
    if (!out.data || !out.chunk) {
        pw_stream_queue_buffer(line->stream, buffer);
        return;
    }
    const std::uint32_t stride = line->channels * sizeof(std::int16_t);
    std::uint64_t frames = out.maxsize / stride;
    if (buffer->requested > 0)
        frames = std::min<std::uint64_t>(frames, buffer->requested);
    auto* samples = static_cast<std::int16_t*>(out.data);
    std::memset(samples, 0, frames * stride);

    pw_time time{};
    pw_stream_get_time_n(line->stream, &time, sizeof time);
    const tone_placement::GraphTime now = graphTimeOf(time);
    const Nanos latency = tone_placement::latencyOf(now, line->rate);
    const Nanos heardFirst = now.now + latency;
    // A graph that stood still (its server stopped) may run the cycles it missed back to back once it
    // goes on: nothing handed over then is heard in its time.
    using tone_placement::Timeliness;
    const Nanos cycle = Nanos(frames) * tone_placement::kSecond / line->rate;
    const Timeliness timeliness =
        now.rate > 0 ? tone_placement::timelinessOf(now, nanosNow(), cycle) : Timeliness::InTime;
    const bool inTime = timeliness == Timeliness::InTime;

    if (d.joinPending && now.rate > 0) {
        // The first cycle since the stream joined: an output that took long to start, or whose latency
        // grew meanwhile, delays the waiting tone rather than silencing it. A graph that was held up
        // instead (its first cycle is run late) is no output waking.
        const tone_placement::FirstCycle first = tone_placement::firstCycle(
            now, line->rate, d.joined, d.joinedInTime && inTime, d.rested, d.output, ownLongestCycle(now.rate));
        if (!d.tone.empty() && !d.started)
            d.latest = std::max(d.latest, first.latest);
        if (d.rested && inTime && first.startedLate <= tone_placement::kLongestWake)
            d.output.wake = first.startedLate;
        d.joinPending = false;
        d.haveCycle = false;
    } else if (d.haveCycle && now.rate == d.graphRate && inTime) {
        const std::int64_t ran = now.ticks - d.cycleTicks;
        if (ran > 0 && ran <= 4 * kLargestQuantum)
            d.output.longestCycle = std::max(d.output.longestCycle, ran * tone_placement::kSecond / now.rate);
    }
    if (now.rate > 0) {
        d.haveCycle = true;
        d.cycleTicks = now.ticks;
        d.graphRate = now.rate;
        d.output.latency = latency;
        d.output.latencyCycle = cycle;
    }

    bool idle = false;
    std::uint64_t at = 0; // where in this buffer the tone goes on
    if (d.started && d.anchor) {
        // The graph stopped calling while the tone played (the server hung, or the stream had no sink
        // for a while), or now runs the cycles it missed: the rest would sound out of its time.
        const Nanos expected = d.anchor->heard + Nanos(d.sent) * tone_placement::kSecond / line->rate;
        if (timeliness == Timeliness::CatchingUp || heardFirst - expected > nanoseconds(kStall).count())
            d.dropTone();
    }
    if (!d.tone.empty() && !d.started && inTime) {
        const tone_placement::Onset onset =
            tone_placement::place(now, line->rate, std::int64_t(frames), d.due, d.anchor, d.latest);
        if (onset.kind == tone_placement::Onset::Kind::Missed) {
            d.dropTone(); // its time is long past
        } else if (onset.kind == tone_placement::Onset::Kind::Here) {
            d.started = true;
            at = std::uint64_t(onset.frame);
            d.anchor = onset.anchor;
        }
    }
    if (d.started) {
        const std::uint64_t total = d.tone.size() / line->channels;
        const std::uint64_t count = std::min<std::uint64_t>(frames - at, total - d.sent);
        std::memcpy(samples + at * line->channels, d.tone.data() + d.sent * line->channels, count * stride);
        d.sent += count;
        if (d.sent == total && count < frames - at)
            d.dropTone(); // played out, and followed by silence in this buffer
    } else if (d.tone.empty() && !d.idleAsked) {
        // Nothing waits: this buffer of silence carries what the resampler still held of the last tone,
        // and the stream can leave the graph.
        d.idleAsked = true;
        idle = true;
    }
    out.chunk->offset = 0;
    out.chunk->stride = std::int32_t(stride);
    out.chunk->size = std::uint32_t(frames * stride);
    pw_stream_queue_buffer(line->stream, buffer);
    if (idle)
        pw_loop_signal_event(line->loop, line->goIdle);
}

void setActive(PipeWireLine* line, bool active)
{
    if (line->active == active || !line->stream)
        return;
    line->active = active;
    if (!active)
        line->restingSince = nanosNow();
    pw_stream_set_active(line->stream, active);
}

// The stream joins the graph for a waiting tone; `inTime`: as early as the program could see it had to.
void join(PipeWireLine* line, bool inTime)
{
    if (line->active || !line->stream)
        return;
    const Nanos now = nanosNow();
    const bool rested =
        line->restingSince == 0 || now - line->restingSince >= nanoseconds(kMaySuspendAfter).count();
    dataCall(line, [&](LineData& d) {
        d.joinPending = true;
        d.joined = now;
        d.joinedInTime = inTime;
        d.rested = rested;
    });
    setActive(line, true);
}

// Nothing more of what was handed over sounds, and the stream leaves the graph. The tone's samples come
// back to be freed on this thread. With the loop locked.
void dropHandedOver(PipeWireLine* line)
{
    std::vector<std::int16_t> dropped;
    if (line->stream && line->handedOver)
        dataCall(line, [&](LineData& d) {
            dropped.swap(d.tone);
            d.dropTone();
        });
    line->handedOver = false;
    setActive(line, false);
}

// On the loop's thread: the data thread found nothing more to play.
void onGoIdle(void* userData, std::uint64_t)
{
    auto* line = static_cast<PipeWireLine*>(userData);
    bool nothingWaits = false;
    dataCall(line, [&](LineData& d) { nothingWaits = d.idleAsked && d.tone.empty(); });
    if (nothingWaits) {
        line->handedOver = false;
        setActive(line, false);
    }
}

void onActivate(void* userData, std::uint64_t)
{
    auto* line = static_cast<PipeWireLine*>(userData);
    if (line->handedOver)
        join(line, nanosNow() - line->plannedJoin <= nanoseconds(kOnTime).count());
}

void onStreamState(void* userData, pw_stream_state, pw_stream_state state, const char*)
{
    auto* line = static_cast<PipeWireLine*>(userData);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        line->broken = true;
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &onStreamState;
    events.process = &onProcess;
    return events;
}();

// Makes the line's stream on the connection; false if the server refused it. With the loop locked.
bool openStream(PipeWireLine* line, pw_core* core)
{
    char latency[32];
    std::snprintf(latency, sizeof latency, "%u/%u", unsigned(line->rate * kLatency.count() / 1000),
                  unsigned(line->rate));
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_MEDIA_NAME, "トーン", PW_KEY_APP_NAME, "ヴェルミナ", PW_KEY_APP_ID, "verumina",
        PW_KEY_APP_ICON_NAME, "verumina", PW_KEY_NODE_NAME, "verumina", PW_KEY_NODE_DESCRIPTION, "ヴェルミナ",
        PW_KEY_NODE_LATENCY, latency, nullptr);
    line->stream = pw_stream_new(core, "トーン", properties);
    if (!line->stream)
        return false;
    pw_stream_add_listener(line->stream, &line->listener, &kStreamEvents, line);

    std::uint8_t podBuffer[512];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = line->rate;
    info.channels = line->channels;
    if (line->channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Inactive until the first tone: a stream that is not active takes no part in the graph.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
    if (pw_stream_connect(line->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        spa_hook_remove(&line->listener);
        pw_stream_destroy(line->stream);
        line->stream = nullptr;
        return false;
    }
    return true;
}

} // namespace

struct PipeWireWaveOut::CoreListener {
    spa_hook hook{};
};

namespace {

void onCoreError(void* data, std::uint32_t id, int, int res, const char*)
{
    // The daemon went away (or refused the connection): everything on it is gone.
    if (id == PW_ID_CORE && res == -EPIPE)
        static_cast<PipeWireWaveOut*>(data)->coreFailed();
}

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &onCoreError;
    return events;
}();

} // namespace

PipeWireWaveOut::PipeWireWaveOut() = default;

PipeWireWaveOut::~PipeWireWaveOut()
{
    if (loop_) {
        {
            LoopLock lock(loop_);
            disconnect();
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), idleTimer_);
            for (WaveStream* h : handles_)
                delete h;
            handles_.clear();
        }
        pw_thread_loop_stop(loop_);
        if (context_)
            pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
}

PipeWireWaveOut& PipeWireWaveOut::instance()
{
    static PipeWireWaveOut device;
    return device;
}

// The thread starts, and the connection is made, at the first open rather than while the program starts
// up. Called on the caller's thread.
bool PipeWireWaveOut::ensureLoop()
{
    if (loop_)
        return true;
    initialisePipeWire();
    loop_ = pw_thread_loop_new("verumina-audio", nullptr);
    if (!loop_)
        return false;
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, pipeWireRealTimeConfiguration(), PW_KEY_APP_NAME,
                                                "ヴェルミナ", PW_KEY_APP_ID, "verumina", PW_KEY_APP_ICON_NAME,
                                                "verumina", nullptr),
                              0);
    if (context_)
        idleTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &PipeWireWaveOut::onIdleTimer, this);
    if (!context_ || !idleTimer_ || pw_thread_loop_start(loop_) < 0) {
        if (idleTimer_)
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), idleTimer_);
        idleTimer_ = nullptr;
        if (context_)
            pw_context_destroy(context_);
        context_ = nullptr;
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        return false;
    }
    return true;
}

void PipeWireWaveOut::coreFailed()
{
    coreBroken_ = true;
}

// Every stream and the connection go. With the loop locked.
void PipeWireWaveOut::disconnect()
{
    while (!lines_.empty())
        retire(*lines_.begin());
    if (core_) {
        spa_hook_remove(&coreListener_->hook);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    coreBroken_ = false;
}

// With the loop locked. A connection the daemon dropped is replaced, so the next tone after a restart
// plays again; without a daemon this fails at once.
bool PipeWireWaveOut::ensureCore()
{
    if (core_ && !coreBroken_)
        return true;
    disconnect();
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_)
        return false;
    if (!coreListener_)
        coreListener_ = std::make_unique<CoreListener>();
    pw_core_add_listener(core_, &coreListener_->hook, &kCoreEvents, this);
    return true;
}

// The line's stream goes, and nothing more of it sounds. With the loop locked.
void PipeWireWaveOut::retire(PipeWireLine* line)
{
    if (line->user)
        line->user->line = nullptr;
    if (idle_ == line)
        idle_ = nullptr;
    lines_.erase(line);
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    if (line->stream) {
        // Disconnecting takes the stream off the data thread and waits until it is off, whatever state
        // it is in (one in error may still be scheduled); only then may its listener and the line go.
        pw_stream_disconnect(line->stream);
        spa_hook_remove(&line->listener);
        pw_stream_destroy(line->stream);
    }
    if (line->goIdle)
        pw_loop_destroy_source(loop, line->goIdle);
    if (line->activate)
        pw_loop_destroy_source(loop, line->activate);
    delete line;
}

// A handle lets go of its line: a tone still waiting or sounding is cut, and the line waits for the
// next handle. With the loop locked.
void PipeWireWaveOut::release(PipeWireHandle* handle)
{
    PipeWireLine* line = handle->line;
    if (!line)
        return;
    handle->line = nullptr;
    line->user = nullptr;
    dropHandedOver(line);
    if (idle_ && idle_ != line)
        retire(idle_);
    idle_ = line;
    const auto keep = std::chrono::duration_cast<nanoseconds>(kIdleKeep).count();
    timespec value{};
    value.tv_sec = keep / 1'000'000'000;
    value.tv_nsec = keep % 1'000'000'000;
    timespec interval{};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), idleTimer_, &value, &interval, false);
}

// On the loop's thread, with its lock.
void PipeWireWaveOut::onIdleTimer(void* self, std::uint64_t)
{
    auto* device = static_cast<PipeWireWaveOut*>(self);
    if (device->idle_)
        device->retire(device->idle_);
}

unsigned PipeWireWaveOut::waveOutLeadMs() const
{
    return unsigned(server_wave::kTickAdvance.count());
}

MMRESULT PipeWireWaveOut::waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR,
                                      DWORD_PTR, DWORD fdwOpen)
{
    if (!phwo || !pwfx)
        return MMSYSERR_INVALPARAM;
    *phwo = nullptr;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0)
        return MMSYSERR_BADDEVICEID;
    if (fdwOpen != CALLBACK_NULL)
        return MMSYSERR_INVALFLAG;
    if (!server_wave::formatSupported(*pwfx))
        return WAVERR_BADFORMAT;
    if (!ensureLoop())
        return MMSYSERR_NODRIVER;

    auto* handle = new (std::nothrow) PipeWireHandle;
    if (!handle)
        return MMSYSERR_NOMEM;
    handle->widen = pwfx->wBitsPerSample == 8;
    handle->rate = pwfx->nSamplesPerSec;
    handle->channels = pwfx->nChannels;

    LoopLock lock(loop_);
    if (!ensureCore()) {
        delete handle;
        return MMSYSERR_NODRIVER;
    }
    if (idle_ && !idle_->broken && idle_->rate == handle->rate && idle_->channels == handle->channels) {
        handle->line = idle_;
        idle_->user = handle;
        idle_ = nullptr;
    }
    handles_.insert(handle);
    *phwo = handle;
    return MMSYSERR_NOERROR;
}

MMRESULT PipeWireWaveOut::waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData)
        return MMSYSERR_INVALPARAM;
    LoopLock lock(loop_);
    if (!handles_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT PipeWireWaveOut::waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    if (!(pwh->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    const Clock::time_point writtenAt = Clock::now();
    const Clock::time_point due = server_wave::dueOfWrite(kLeastLead).value_or(writtenAt + kLeastLead);
    // Made by a tick that ran when it was meant to, give or take a busy machine's delays; one held up
    // longer (the program frozen) has its tone left out once it is late, whatever the output does.
    const bool writtenInTime = !tick::current || writtenAt <= tick::current->due - tick::current->advance + kOnTime;

    bool widen = false;
    {
        LoopLock lock(loop_);
        if (!handles_.contains(hwo))
            return MMSYSERR_INVALHANDLE;
        widen = static_cast<PipeWireHandle*>(hwo)->widen;
    }
    // Converted before taking the lock, so the audio threads never wait for it.
    std::vector<std::int16_t> samples = server_wave::samplesOf(*pwh, widen);

    LoopLock lock(loop_);
    if (!handles_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    auto* handle = static_cast<PipeWireHandle*>(hwo);
    if (coreBroken_ || !core_) {
        // The daemon went away since the open; the next open connects again.
        return MMSYSERR_NOERROR;
    }
    if (handle->line && handle->line->broken)
        retire(handle->line);
    if (!handle->line) {
        auto* line = new (std::nothrow) PipeWireLine;
        if (!line)
            return MMSYSERR_NOMEM;
        line->device = this;
        line->loop = pw_thread_loop_get_loop(loop_);
        line->dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(context_));
        line->rate = handle->rate;
        line->channels = handle->channels;
        line->goIdle = pw_loop_add_event(line->loop, &onGoIdle, line);
        line->activate = pw_loop_add_timer(line->loop, &onActivate, line);
        if (!line->goIdle || !line->activate || !openStream(line, core_)) {
            lines_.insert(line);
            retire(line);
            return MMSYSERR_NOERROR; // silence, as with no server
        }
        line->user = handle;
        handle->line = line;
        lines_.insert(line);
    }
    PipeWireLine* line = handle->line;
    const Nanos dueNs = nanosOf(due);
    const bool rested =
        line->restingSince == 0 || nanosNow() - line->restingSince >= nanoseconds(kMaySuspendAfter).count();
    std::optional<Nanos> joinAt;
    const auto handOver = [&](LineData& d, bool adding) {
        samples.swap(d.tone); // what it played before comes back here, to be freed on this thread
        d.sent = 0;
        d.started = false;
        if (!adding) {
            d.due = dueNs;
            d.latest = tone_placement::kLatestStart;
        }
        d.idleAsked = false;
        joinAt = tone_placement::joinAt(tone_placement::heardTarget(d.due, d.anchor), d.output,
                                        ownLongestCycle(d.graphRate), rested);
    };
    // A second write before the first has begun adds to it, as a wave device queues buffers; the data
    // thread hands the waiting tone back to be joined here, off its own thread, and takes both at once.
    std::vector<std::int16_t> waiting;
    dataCall(line, [&](LineData& d) {
        if (!d.tone.empty() && !d.started)
            waiting.swap(d.tone);
        else
            handOver(d, false);
    });
    if (!waiting.empty()) {
        // Sized once, then filled: for the same append by insert(), g++ 14 warns of an overflow that
        // cannot happen.
        const std::size_t queued = waiting.size();
        waiting.resize(queued + samples.size());
        std::copy(samples.begin(), samples.end(), waiting.begin() + queued);
        samples.swap(waiting);
        dataCall(line, [&](LineData& d) { handOver(d, true); });
    }
    line->handedOver = true;
    if (line->active)
        return MMSYSERR_NOERROR;
    // Joins the graph in time for the tone: at once while the output is unknown (a new stream), or
    // when the output's latency, the graph's longest cycle and a resting output's wake-up call for it.
    if (!joinAt || *joinAt <= nanosNow()) {
        join(line, writtenInTime);
    } else {
        line->plannedJoin = *joinAt;
        timespec value{};
        value.tv_sec = *joinAt / 1'000'000'000;
        value.tv_nsec = *joinAt % 1'000'000'000;
        timespec interval{};
        pw_loop_update_timer(line->loop, line->activate, &value, &interval, true);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT PipeWireWaveOut::waveOutReset(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    LoopLock lock(loop_);
    if (!handles_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    if (PipeWireLine* line = static_cast<PipeWireHandle*>(hwo)->line)
        dropHandedOver(line);
    return MMSYSERR_NOERROR;
}

bool PipeWireWaveOut::waveOutWithdraw(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return false;
    LoopLock lock(loop_);
    if (!handles_.contains(hwo))
        return false;
    PipeWireLine* line = static_cast<PipeWireHandle*>(hwo)->line;
    if (!line || !line->handedOver)
        return true;
    // The data thread hands out a tone's first samples in a cycle, and runs this between cycles: before
    // that cycle, all of the tone can be taken back; after it, none.
    bool begun = false;
    std::vector<std::int16_t> dropped;
    dataCall(line, [&](LineData& d) {
        begun = d.started;
        if (!begun) {
            dropped.swap(d.tone);
            d.dropTone();
        }
    });
    if (begun)
        return false;
    line->handedOver = false;
    setActive(line, false);
    return true;
}

MMRESULT PipeWireWaveOut::waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    LoopLock lock(loop_);
    if (!handles_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    // The samples were copied at write time, so nothing here reads the buffer any more.
    pwh->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT PipeWireWaveOut::waveOutClose(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    LoopLock lock(loop_);
    if (!handles_.erase(hwo))
        return MMSYSERR_INVALHANDLE;
    release(static_cast<PipeWireHandle*>(hwo));
    delete hwo;
    return MMSYSERR_NOERROR;
}
