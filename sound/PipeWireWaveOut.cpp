#include "sound/PipeWireWaveOut.h"

#include "sound/ServerWaveOut.h"
#include "sound/TickTime.h"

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
#include <mutex>
#include <new>
#include <optional>
#include <vector>

using Clock = tick::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// A tone is written this long before it is to sound, as on the libpulse layer: the room a tick has to run
// late on a busy machine. Here it also covers making the stream active and the graph's first cycle for it.
constexpr milliseconds kLead{500};

// A tone whose first sample cannot go out within this long after its time is left out, never played late
// (a server that hung, or a sink that was gone).
constexpr milliseconds kLatestStart{100};

// A tone whose samples the graph stopped taking for longer than this (the server hung, or the stream had
// no sink for a while) is given up: the rest would sound out of its time. Longer than the graph's delay
// can grow when another program changes the quantum mid-tone (up to 256 ms at 8 kHz).
constexpr milliseconds kStall{400};

// The longest latency the stream asks for: PipeWire runs the graph at the smallest latency its streams
// ask for, within its own limits (2048 samples unless configured: 43 ms at 48 kHz, 256 ms at 8 kHz), so
// asking for the most costs every other program nothing and lets the graph wake as seldom as it can
// while the tone plays.
constexpr milliseconds kLatency{256};

// How long before a tone the stream is made active: two of the graph's cycles (the first one it takes
// part in may have just begun, and what it hands over then sounds a cycle later) and room for the
// driver to resume a paused sink. Before the graph's cycle is known, the stream is made active at once.
constexpr milliseconds kActivationMargin{50};

// A stream no handle has taken over for this long is closed: the program stopped, and the desktop's
// mixer no longer lists it. The next handle after a tick's release takes it over at once.
constexpr milliseconds kIdleKeep{5000};

// The tones follow each other on the graph's own clock while that clock has run on as the monotonic
// clock says, within this much (a sound card's clock drifts from the system's by far less over a period);
// otherwise the graph paused or its driver changed, and the tone goes by the monotonic clock.
constexpr milliseconds kGridSlack{5};

std::int64_t nanosOf(Clock::time_point t)
{
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// PipeWire's library logs to stderr; the program prints nothing, so unless someone asked for its log, it
// keeps quiet.
void initialisePipeWire()
{
    static const bool done = [] {
        pw_init(nullptr, nullptr);
        if (!std::getenv("PIPEWIRE_DEBUG"))
            pw_log_set_level(SPA_LOG_LEVEL_NONE);
        return true;
    }();
    (void)done;
}

class LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

} // namespace

// One open handle; its samples go to the graph as signed 16-bit (see server_wave::samplesOf).
struct PipeWireHandle final : WaveStream {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    bool widen = false;
    PipeWireLine* line = nullptr;
};

// One PipeWire stream, used by one open handle at a time and handed from a closed handle to the next.
// What the data thread reads and writes is under `lock`; the rest belongs to the loop's thread (or the
// caller's, holding the loop's lock).
struct PipeWireLine {
    PipeWireWaveOut* device = nullptr;
    pw_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* goIdle = nullptr;   // signalled by the data thread once a tone has been played out
    spa_source* activate = nullptr; // a timer: make the stream active in time for the next tone
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    PipeWireHandle* user = nullptr;
    bool active = false;
    bool broken = false; // the server gave the stream up

    std::mutex lock;
    // The tone waiting or playing, interleaved frames, and how many of them have been handed out.
    std::vector<std::int16_t> tone;
    std::size_t sent = 0;
    bool started = false;
    std::int64_t dueNs = 0;   // when its first sample is to sound, on the monotonic clock
    std::int64_t onsetNs = 0; // when it began to sound
    bool idleAsked = false;
    // The last tone's onset: the graph position it sounded at, the instant it was due, and the graph's
    // position and time at the cycle that sent it.
    bool anchored = false;
    std::int64_t anchorPosition = 0;
    std::int64_t anchorDueNs = 0;
    std::int64_t anchorCycleTicks = 0;
    std::int64_t anchorCycleNs = 0;
    std::uint32_t anchorRate = 0;
    // How far apart the graph's cycles were when last measured; 0 while unknown.
    std::int64_t cycleNs = 0;
    std::int64_t lastCycleNs = 0;

    void forgetTone()
    {
        tone.clear();
        sent = 0;
        started = false;
    }
};

namespace {

// Where, in frames of the buffer being filled, the waiting tone begins, given the graph's time; or none
// when it is too late to begin at all.
std::optional<std::int64_t> onsetFrame(PipeWireLine* line, const pw_time& time)
{
    const std::int64_t graphRate = time.rate.denom;
    if (graphRate <= 0 || time.rate.num != 1 || time.now <= 0)
        return std::int64_t(INT32_MAX); // no clock yet: wait for one
    // What is handed over now reaches the sink after the graph's delay.
    const std::int64_t firstPosition = std::int64_t(time.ticks) + time.delay;
    const std::int64_t firstNs = time.now + time.delay * 1'000'000'000 / graphRate;
    std::int64_t target = firstPosition + (line->dueNs - firstNs) * graphRate / 1'000'000'000;
    if (line->anchored && line->anchorRate == graphRate) {
        // Has the graph's clock run on since the last onset as the monotonic clock did?
        const std::int64_t ranTicks = std::int64_t(time.ticks) - line->anchorCycleTicks;
        const std::int64_t ranNs = time.now - line->anchorCycleNs;
        const std::int64_t slack = graphRate * kGridSlack.count() / 1000;
        if (std::abs(ranTicks - ranNs * graphRate / 1'000'000'000) <= slack) {
            const std::int64_t onGrid =
                line->anchorPosition + (line->dueNs - line->anchorDueNs) * graphRate / 1'000'000'000;
            if (std::abs(onGrid - target) <= slack)
                target = onGrid;
        }
    }
    // In the stream's own frames, rounded to the nearest.
    const std::int64_t frames = ((target - firstPosition) * line->rate * 2 + graphRate) / (2 * graphRate);
    if (frames < -std::int64_t(line->rate) * kLatestStart.count() / 1000)
        return std::nullopt;
    return std::max<std::int64_t>(frames, 0);
}

// The graph asks for the next buffer: silence, the waiting tone from its place on, or the rest of the
// playing one. On the graph's data thread.
void onProcess(void* data)
{
    auto* line = static_cast<PipeWireLine*>(data);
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
    bool idle = false;
    {
        const std::lock_guard<std::mutex> guard(line->lock);
        if (line->lastCycleNs > 0 && time.now > line->lastCycleNs)
            line->cycleNs = time.now - line->lastCycleNs;
        line->lastCycleNs = time.now;

        std::uint64_t at = 0; // where in this buffer the tone goes on
        const std::int64_t graphRate = time.rate.denom;
        const std::int64_t firstNs =
            graphRate > 0 ? time.now + time.delay * 1'000'000'000 / graphRate : time.now;
        if (line->started && graphRate > 0) {
            // The graph stopped calling while the tone played (the server hung, or the stream had no
            // sink for a while): the rest would sound out of its time.
            const std::int64_t expectedNs =
                line->onsetNs + std::int64_t(line->sent) * 1'000'000'000 / std::int64_t(line->rate);
            if (firstNs - expectedNs > nanoseconds(kStall).count())
                line->forgetTone();
        }
        if (!line->tone.empty() && !line->started) {
            const std::optional<std::int64_t> onset = onsetFrame(line, time);
            if (!onset) {
                line->forgetTone(); // its time is long past
            } else if (std::uint64_t(*onset) < frames) {
                line->started = true;
                at = std::uint64_t(*onset);
                line->onsetNs = firstNs + *onset * 1'000'000'000 / std::int64_t(line->rate);
                line->anchored = true;
                line->anchorRate = std::uint32_t(graphRate);
                line->anchorPosition =
                    std::int64_t(time.ticks) + time.delay + (*onset * graphRate + line->rate / 2) / line->rate;
                line->anchorDueNs = line->dueNs;
                line->anchorCycleTicks = std::int64_t(time.ticks);
                line->anchorCycleNs = time.now;
            }
        }
        if (line->started) {
            const std::uint64_t total = line->tone.size() / line->channels;
            const std::uint64_t count = std::min<std::uint64_t>(frames - at, total - line->sent);
            std::memcpy(samples + at * line->channels, line->tone.data() + line->sent * line->channels,
                        count * stride);
            line->sent += count;
            if (line->sent == total && count < frames - at)
                line->forgetTone(); // played out, and followed by silence in this buffer
        } else if (line->tone.empty() && !line->idleAsked) {
            // Nothing waits: this buffer of silence carries what the resampler still held of the last
            // tone, and the stream can leave the graph.
            line->idleAsked = true;
            idle = true;
        }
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
    pw_stream_set_active(line->stream, active);
}

// On the loop's thread: the data thread found nothing more to play.
void onGoIdle(void* data, std::uint64_t)
{
    auto* line = static_cast<PipeWireLine*>(data);
    bool nothingWaits = false;
    {
        const std::lock_guard<std::mutex> guard(line->lock);
        nothingWaits = line->tone.empty() && line->idleAsked;
    }
    if (nothingWaits)
        setActive(line, false);
}

void onActivate(void* data, std::uint64_t)
{
    auto* line = static_cast<PipeWireLine*>(data);
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> guard(line->lock);
        waiting = !line->tone.empty();
    }
    if (waiting)
        setActive(line, true);
}

void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* line = static_cast<PipeWireLine*>(data);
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
    // PipeWire's configuration for clients that play in real time: the graph's data thread of this
    // process gets a real-time priority where the system grants one (RLIMIT_RTPRIO, or RealtimeKit), so
    // that a busy machine does not hold up the samples of a tone. It leaves the other threads' nice
    // levels alone.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, "ヴェルミナ",
                                                PW_KEY_APP_ID, "verumina", PW_KEY_APP_ICON_NAME, "verumina",
                                                nullptr),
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
    {
        const std::lock_guard<std::mutex> guard(line->lock);
        line->forgetTone();
    }
    setActive(line, false);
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
    return unsigned(kLead.count());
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
    const Clock::time_point due = server_wave::dueOfWrite(kLead).value_or(Clock::now() + kLead);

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
    std::int64_t cycleNs = 0;
    {
        const std::lock_guard<std::mutex> guard(line->lock);
        if (line->tone.empty() || line->started) {
            line->forgetTone();
            line->tone = std::move(samples);
            line->dueNs = nanosOf(due);
        } else {
            line->tone.insert(line->tone.end(), samples.begin(), samples.end());
        }
        line->idleAsked = false;
        cycleNs = line->active ? 0 : line->cycleNs;
    }
    // Active in time for the tone: two cycles and a margin ahead, or at once while the cycle is unknown.
    const std::int64_t activateAt = nanosOf(due) - 2 * cycleNs - nanoseconds(kActivationMargin).count();
    if (line->active || cycleNs == 0 || activateAt <= nanosOf(Clock::now())) {
        setActive(line, true);
    } else {
        timespec value{};
        value.tv_sec = activateAt / 1'000'000'000;
        value.tv_nsec = activateAt % 1'000'000'000;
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
    if (PipeWireLine* line = static_cast<PipeWireHandle*>(hwo)->line) {
        {
            const std::lock_guard<std::mutex> guard(line->lock);
            line->forgetTone();
        }
        setActive(line, false);
    }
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
    if (!line)
        return true;
    {
        // The data thread hands out a tone's first samples under this lock: before that, all of it can
        // be taken back; after it, none.
        const std::lock_guard<std::mutex> guard(line->lock);
        if (line->started)
            return false;
        line->forgetTone();
    }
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
