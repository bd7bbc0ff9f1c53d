#include "sound/PulseWaveOut.h"

#include "sound/TickTime.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

using Clock = tick::Clock;
using std::chrono::milliseconds;

namespace {

// A tone that cannot be placed within this long of its write is dropped, never played late: a server
// that was frozen, swamped or still connecting would otherwise play it whenever it came back, as a tone
// out of its time that the next tick then cuts (an audible click). Placing needs the stream ready and
// the server's answer on where it stands. A new stream took 1 to 33 ms to be ready on PulseAudio, also
// with the machine loaded; on PipeWire up to 370 ms with every core busy and several builds running
// beside it, since there a new stream waits for the session manager to link it; an answer on a stream
// already open takes a millisecond or two. Half a second places every tone a slow server can still
// start, and a tone placed this late still ends long before the next tick.
constexpr milliseconds kLatestStart{500};

// A tone is written this long before it is to sound: the room a tick has to run late on a busy machine
// and still find its tone's place on the stream not yet played. Tens of milliseconds are usual with
// every core taken; a tick held up by 230 ms was seen with two CPU hogs starting on a two-core machine
// just after a large build. A new stream on PipeWire also fits in it, so the first tone is on time
// there too. The program's timer runs its ticks early by this much; 停止 pressed within the lead
// releases the handle, which cuts the tone already written before it sounds.
constexpr milliseconds kLead{400};

// The nearest to the server's read position a tone is written: what is closer may be read before the
// write arrives.
constexpr milliseconds kSafety{25};

// How far ahead of the sound card the server mixes the stream. Small, so that a tone can be written
// into the silence queued before it until shortly before it plays.
constexpr milliseconds kMixAhead{40};

// The server asks for more data each time this much has played: rarely, since every write queues far
// more than it asks for, and each request wakes the audio thread for nothing.
constexpr milliseconds kRequestEvery{30000};

// Each write queues the tone and silence up to this long after its onset: past the next tick, even
// one that is as late as kLatestStart, so that the stream never runs dry between tones and its clock
// runs on. A stream that does run dry (no further tick came) is closed.
constexpr milliseconds kSpan{5000};

// A tone is placed by its tick's due instant counted on from the last tone's place in samples, exact
// whatever the tick's own delay. That place is trusted while it lies this near to where the server's
// reported positions put the instant: PipeWire reports them a whole processing quantum at a time (up to
// 170 ms), and the sound card's clock drifts slowly from the system's. Beyond it the tone goes where the
// positions say, and the tones after it follow from there.
constexpr milliseconds kGridSlack{250};

// A tone that was placed is taken to be still sounding, and is cut when its handle is reset, until
// this long after it should have ended.
constexpr milliseconds kEndMargin{250};

std::int64_t bytesFor(const pa_sample_spec& spec, Clock::duration d)
{
    const std::int64_t frames = std::chrono::duration_cast<std::chrono::microseconds>(d).count() *
                                std::int64_t(spec.rate) / 1'000'000;
    return frames * std::int64_t(pa_frame_size(&spec));
}

Clock::duration durationOf(const pa_sample_spec& spec, std::int64_t bytes)
{
    return std::chrono::microseconds(bytes * 1'000'000 / std::int64_t(pa_bytes_per_second(&spec)));
}

} // namespace

// One open handle. Samples are kept as signed 16-bit: the server then pads with true silence (PipeWire
// pads 8-bit unsigned streams with 0x00, a full-scale offset), and widening 8-bit samples by 256 is
// lossless.
struct WaveStream {
    pa_sample_spec spec{};
    bool widen = false; // the caller's samples are 8-bit unsigned
    ToneLine* line = nullptr;
};

// One stream on the server, used by one open handle at a time and handed from a closed handle to the
// next one opened.
struct ToneLine {
    PulseWaveOut* device = nullptr;
    pa_sample_spec spec{};
    pa_stream* stream = nullptr;
    WaveStream* user = nullptr;
    pa_operation* timing = nullptr; // a placement waiting for the server's positions

    // Written and waiting to be placed.
    std::vector<std::int16_t> pending;
    Clock::time_point writtenAt;
    std::optional<Clock::time_point> due; // when the tone should sound, if a tick asked for it

    // The last tone placed: its first byte on the stream, the tick it was due for, when it ends.
    std::int64_t onset = -1;
    std::optional<Clock::time_point> onsetDue;
    Clock::time_point endsAt;
    bool placed = false; // a tone of the current user may still sound

    void forgetGrid()
    {
        onset = -1;
        onsetDue.reset();
    }
};

namespace {

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// libpulse prints its own errors to stderr (a runtime directory it cannot create, as under su, prints
// on every connection attempt, so every tick while no server is found). Its messages go to the journal
// instead, or to syslog where there is none, never to the terminal. libpulse reads this once, at its
// first message. Anyone who asked for libpulse's log by its own variables keeps what they asked for.
// Set while the process starts, before main: setenv may move the environment under a thread that
// reads it at that moment (a D-Bus or watchdog thread calling getenv), and that thread then crashes.
[[maybe_unused]] const bool libpulseOffTheTerminal = [] {
    if (!std::getenv("PULSE_LOG") && !std::getenv("PULSE_LOG_SYSLOG") && !std::getenv("PULSE_LOG_JOURNAL"))
        setenv("PULSE_LOG_JOURNAL", "1", 0);
    return true;
}();

pa_proplist* applicationProperties()
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "ヴェルミナ");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "verumina");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "verumina");
    return properties;
}

// A stream given up before the server confirmed it: disconnect it as soon as it is confirmed, so that it
// never sounds. The context keeps its own reference until then.
void onAbandonedStreamState(pa_stream* stream, void*)
{
    if (pa_stream_get_state(stream) == PA_STREAM_READY)
        pa_stream_disconnect(stream);
}

void cancelTiming(ToneLine* line)
{
    if (!line->timing)
        return;
    pa_operation_cancel(line->timing);
    pa_operation_unref(line->timing);
    line->timing = nullptr;
}

// Empties the stream at once: a tone on it stops sounding within the server's latency. Called with the
// loop locked.
void cut(ToneLine* line)
{
    line->pending.clear();
    cancelTiming(line);
    line->forgetGrid();
    line->placed = false;
    if (line->stream && pa_stream_get_state(line->stream) == PA_STREAM_READY) {
        if (pa_operation* op = pa_stream_flush(line->stream, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

// Nothing more of what the line's user wrote sounds: a tone still waiting is dropped, one that may
// still be sounding is cut. Called with the loop locked.
void stopUser(ToneLine* line)
{
    if (line->placed && Clock::now() < line->endsAt + kEndMargin)
        cut(line);
    line->pending.clear();
    line->placed = false;
}

bool tooLate(const ToneLine* line)
{
    return Clock::now() - line->writtenAt > kLatestStart;
}

// Writes the pending tone where it belongs on the stream, from the positions the server just reported.
// Called on the loop's thread.
void place(ToneLine* line)
{
    if (line->pending.empty())
        return;
    if (tooLate(line)) {
        line->pending.clear();
        return;
    }
    const pa_timing_info* info = pa_stream_get_timing_info(line->stream);
    if (!info || info->read_index_corrupt || info->write_index_corrupt) {
        line->pending.clear();
        return;
    }
    const pa_sample_spec& spec = line->spec;
    const std::int64_t frame = std::int64_t(pa_frame_size(&spec));
    const auto align = [frame](std::int64_t bytes) { return bytes / frame * frame; };
    const Clock::time_point now = Clock::now();
    const std::int64_t read = info->read_index;
    const std::int64_t written = info->write_index;
    const bool running = info->playing && written - read >= bytesFor(spec, kSafety);

    // Where the tick asks for its tone: what is at the read position now sounds after the sink's latency.
    const Clock::time_point wanted = line->due.value_or(line->writtenAt + kLead);
    const auto sinkLatency = std::chrono::microseconds(info->sink_usec);
    std::int64_t at = read + align(bytesFor(spec, wanted - now - sinkLatency));
    // The last tone's place plus the time between the two ticks' due instants, counted in samples, where
    // that is near enough to what the reported positions say.
    if (running && line->onset >= 0 && line->onsetDue && line->due && *line->due > *line->onsetDue) {
        const std::int64_t onGrid = line->onset + bytesFor(spec, *line->due - *line->onsetDue);
        if (std::abs(onGrid - at) <= bytesFor(spec, kGridSlack))
            at = onGrid;
    }
    // A tick later than the lead plays at once; a stream that ran dry starts again from its end.
    at = running ? std::max(at, read + align(bytesFor(spec, kSafety))) : std::max(at, written);

    const std::int64_t tone = std::int64_t(line->pending.size() * sizeof(std::int16_t));
    const std::int64_t end = at + std::max(tone, bytesFor(spec, kSpan));
    const std::int64_t from = std::min(at, written);
    // Silence from `from`, the tone at `at`, silence to `end`: built straight in the buffers libpulse
    // hands out (shared with the server where it can), a block at a time. The first block overwrites
    // what is queued from `from` on: PulseAudio and PipeWire both replace the silence queued there
    // after the last tone.
    const auto* toneBytes = reinterpret_cast<const std::uint8_t*>(line->pending.data());
    for (std::int64_t pos = from; pos < end;) {
        void* buffer = nullptr;
        std::size_t size = std::size_t(end - pos);
        if (pa_stream_begin_write(line->stream, &buffer, &size) < 0 || !buffer || size == 0)
            break;
        const std::int64_t count = std::min(align(std::int64_t(size)), end - pos);
        if (count <= 0) {
            pa_stream_cancel_write(line->stream);
            break;
        }
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        std::memset(bytes, 0, std::size_t(count));
        const std::int64_t first = std::max(pos, at), last = std::min(pos + count, at + tone);
        if (first < last)
            std::memcpy(bytes + (first - pos), toneBytes + (first - at), std::size_t(last - first));
        if (pa_stream_write(line->stream, bytes, std::size_t(count), nullptr, pos == from ? from : 0,
                            pos == from ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
            pa_stream_cancel_write(line->stream); // a stream that failed: it is replaced at the next open
            break;
        }
        pos += count;
    }

    line->onset = at;
    line->onsetDue = line->due;
    line->endsAt = now + sinkLatency + durationOf(spec, at + tone - read);
    line->placed = true;
    line->pending.clear();
}

void onTiming(pa_stream*, int success, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->timing) {
        pa_operation_unref(line->timing);
        line->timing = nullptr;
    }
    if (success)
        place(line);
    else
        line->pending.clear();
}

// Asks the server where the stream stands; the tone is placed when it answers.
void requestPlacement(ToneLine* line)
{
    if (line->pending.empty() || line->timing || !line->stream ||
        pa_stream_get_state(line->stream) != PA_STREAM_READY)
        return;
    line->timing = pa_stream_update_timing_info(line->stream, &onTiming, line);
    if (!line->timing)
        line->pending.clear();
}

bool formatSupported(const WAVEFORMATEX& f)
{
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           f.nChannels >= 1 && f.nChannels <= 2 && f.nSamplesPerSec >= 1 && f.nSamplesPerSec <= 192000 &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
           f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
}

bool sameSpec(const pa_sample_spec& a, const pa_sample_spec& b)
{
    return a.format == b.format && a.rate == b.rate && a.channels == b.channels;
}

bool usable(const ToneLine* line)
{
    if (!line->stream)
        return true; // waiting for the connection
    const pa_stream_state_t state = pa_stream_get_state(line->stream);
    return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
}

} // namespace

PulseWaveOut::PulseWaveOut() = default;

// The audio thread starts, and the connection is made, at the first open rather than while the program
// starts up: nothing plays before the first tick, a second after the press, and both take milliseconds.
// Called on the caller's thread.
bool PulseWaveOut::ensureLoop()
{
    if (loop_)
        return true;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return false;
    pa_threaded_mainloop_set_name(loop_, "verumina-audio");
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    kickFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kickFd_ >= 0)
        kickEvent_ = api->io_new(api, kickFd_, PA_IO_EVENT_INPUT, &PulseWaveOut::onKick, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        kickEvent_ = nullptr;
        return false;
    }
    return true;
}

// The caller's thread hands work to the loop's thread through the kick descriptor, after it has let go
// of the loop's lock: libpulse called under the lock wakes the loop's thread, which then only waits for
// the lock (two wake-ups instead of one, at every tick).
void PulseWaveOut::kick()
{
    if (kickFd_ < 0 || eventfd_write(kickFd_, 1) < 0) {
        LoopLock lock(loop_);
        placeEverything();
    }
}

void PulseWaveOut::onKick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self)
{
    eventfd_t count = 0;
    (void)eventfd_read(fd, &count);
    static_cast<PulseWaveOut*>(self)->placeEverything();
}

// Called with the loop locked.
void PulseWaveOut::placeEverything()
{
    for (ToneLine* line : lines_)
        requestPlacement(line);
}

PulseWaveOut::~PulseWaveOut()
{
    if (loop_) {
        LoopLock lock(loop_);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        if (kickEvent_) {
            api->io_free(kickEvent_);
            kickEvent_ = nullptr;
        }
        while (!lines_.empty())
            retire(*lines_.begin());
        for (WaveStream* s : streams_)
            delete s;
        streams_.clear();
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    if (kickFd_ >= 0)
        close(kickFd_);
}

PulseWaveOut& PulseWaveOut::instance()
{
    static PulseWaveOut device;
    return device;
}

// Called with the loop locked. A context that failed or lost its server is replaced, so the next tone
// after a server restart plays again.
bool PulseWaveOut::ensureContext()
{
    if (context_) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED)
            return true;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_proplist* properties = applicationProperties();
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "ヴェルミナ", properties);
    pa_proplist_free(properties);
    if (!context_)
        return false;
    pa_context_set_state_callback(context_, &PulseWaveOut::onContextState, this);
    // Never spawn a server of our own: a desktop without one stays silent.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
        context_ = nullptr;
        return false;
    }
    return true;
}

bool PulseWaveOut::contextReady() const
{
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseWaveOut::onContextState(pa_context* context, void* self)
{
    auto* device = static_cast<PulseWaveOut*>(self);
    if (context != device->context_ || pa_context_get_state(context) != PA_CONTEXT_READY)
        return;
    // Tones written while the connection was still being made, unless they are out of their time.
    for (ToneLine* line : device->lines_) {
        if (line->stream || line->pending.empty())
            continue;
        if (tooLate(line))
            line->pending.clear();
        else
            device->startLine(line);
    }
}

namespace {

void onLineState(pa_stream* stream, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        requestPlacement(line);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        line->device->retire(line);
        break;
    default:
        break;
    }
}

// The stream ran dry: no tick came for a whole span, or a cut emptied it. It is closed, so that the
// sound card may sleep; the next tone opens a new one.
void onLineUnderflow(pa_stream*, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->pending.empty() && !line->timing)
        line->device->retire(line);
}

} // namespace

// Called with the loop locked and the context ready.
void PulseWaveOut::startLine(ToneLine* line)
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "トーン");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    line->stream = pa_stream_new_with_proplist(context_, "トーン", &line->spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!line->stream)
        return;
    pa_stream_set_state_callback(line->stream, &onLineState, line);
    pa_stream_set_underflow_callback(line->stream, &onLineUnderflow, line);
    // The server mixes as far ahead as the target length exceeds twice the request size, so that both
    // stay apart by kMixAhead; the stream starts as soon as a little is queued, which is always a whole
    // span.
    pa_buffer_attr attr;
    attr.minreq = static_cast<std::uint32_t>(bytesFor(line->spec, kRequestEvery));
    attr.tlength = 2 * attr.minreq + static_cast<std::uint32_t>(bytesFor(line->spec, kMixAhead));
    attr.maxlength = attr.tlength;
    attr.prebuf = static_cast<std::uint32_t>(bytesFor(line->spec, kSafety));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(line->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        pa_stream_set_state_callback(line->stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(line->stream, nullptr, nullptr);
        pa_stream_unref(line->stream);
        line->stream = nullptr;
    }
}

// Closes a line's stream so that nothing more of it sounds. Called with the loop locked.
void PulseWaveOut::retire(ToneLine* line)
{
    if (line->user)
        line->user->line = nullptr;
    if (idle_ == line)
        idle_ = nullptr;
    lines_.erase(line);
    cancelTiming(line);
    if (pa_stream* stream = line->stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr))
                pa_operation_unref(op);
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_CREATING:
            pa_stream_set_state_callback(stream, &onAbandonedStreamState, nullptr);
            break;
        default:
            break;
        }
        pa_stream_unref(stream);
    }
    delete line;
}

// A handle lets go of its line: a tone that may still sound is cut, and the line waits for the next
// handle. Called with the loop locked.
void PulseWaveOut::release(WaveStream* s)
{
    ToneLine* line = s->line;
    if (!line)
        return;
    s->line = nullptr;
    line->user = nullptr;
    stopUser(line);
    if (idle_ && idle_ != line)
        retire(idle_);
    idle_ = line;
}

unsigned PulseWaveOut::waveOutLeadMs() const
{
    return unsigned(kLead.count());
}

MMRESULT PulseWaveOut::waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR,
                                   DWORD_PTR, DWORD fdwOpen)
{
    if (!phwo || !pwfx)
        return MMSYSERR_INVALPARAM;
    *phwo = nullptr;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0)
        return MMSYSERR_BADDEVICEID;
    if (fdwOpen != CALLBACK_NULL)
        return MMSYSERR_INVALFLAG; // no completion notices are offered
    if (!formatSupported(*pwfx))
        return WAVERR_BADFORMAT;
    if (!ensureLoop())
        return MMSYSERR_NODRIVER;

    auto* s = new (std::nothrow) WaveStream;
    if (!s)
        return MMSYSERR_NOMEM;
    s->widen = pwfx->wBitsPerSample == 8;
    s->spec.format = PA_SAMPLE_S16LE;
    s->spec.rate = pwfx->nSamplesPerSec;
    s->spec.channels = static_cast<std::uint8_t>(pwfx->nChannels);

    LoopLock lock(loop_);
    if (!ensureContext()) {
        delete s;
        return MMSYSERR_NODRIVER;
    }
    // Take over the stream the last closed handle left, if it plays this format and is still whole.
    if (idle_ && sameSpec(idle_->spec, s->spec) && usable(idle_)) {
        s->line = idle_;
        idle_->user = s;
        idle_ = nullptr;
    }
    streams_.insert(s);
    *phwo = s;
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData)
        return MMSYSERR_INVALPARAM;
    LoopLock lock(loop_);
    if (!streams_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    if (!(pwh->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    const Clock::time_point writtenAt = Clock::now();
    // A tick that ran early by the lead has its tone sound when the tick was due; one that did not, a
    // lead later.
    std::optional<Clock::time_point> due;
    if (const std::optional<tick::Tick> running = tick::current)
        due = running->due + std::max<Clock::duration>(Clock::duration::zero(), kLead - running->advance);

    // Convert before taking the lock, so the audio thread never waits for it. Looping is only ever
    // asked for once, which is plain playback.
    const bool widen = [&] {
        LoopLock lock(loop_);
        return streams_.contains(hwo) && hwo->widen;
    }();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pwh->lpData);
    std::vector<std::int16_t> samples(widen ? pwh->dwBufferLength : pwh->dwBufferLength / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = widen ? static_cast<std::int16_t>((bytes[i] - 128) * 256)
                           : static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);

    bool placeNow = false;
    {
        LoopLock lock(loop_);
        if (!streams_.contains(hwo))
            return MMSYSERR_INVALHANDLE;
        WaveStream* s = hwo;
        if (s->line && !usable(s->line))
            retire(s->line);
        if (!s->line) {
            auto* line = new (std::nothrow) ToneLine;
            if (!line)
                return MMSYSERR_NOMEM;
            line->device = this;
            line->spec = s->spec;
            line->user = s;
            s->line = line;
            lines_.insert(line);
        }
        ToneLine* line = s->line;
        if (line->pending.empty()) {
            line->pending = std::move(samples);
            line->writtenAt = writtenAt;
            line->due = due;
        } else {
            line->pending.insert(line->pending.end(), samples.begin(), samples.end());
        }

        if (!line->stream) {
            // Without a ready connection the samples wait for it (see onContextState); a connection that
            // failed stays silent until the next open tries again.
            if (contextReady())
                startLine(line);
        } else {
            placeNow = true;
        }
    }
    if (placeNow)
        kick();
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutReset(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    LoopLock lock(loop_);
    if (!streams_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    if (hwo->line)
        stopUser(hwo->line);
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    if (!pwh || cbwh < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    LoopLock lock(loop_);
    if (!streams_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    // The samples were copied at write time, so nothing here reads the buffer any more.
    pwh->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutClose(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    LoopLock lock(loop_);
    if (!streams_.erase(hwo))
        return MMSYSERR_INVALHANDLE;
    release(hwo);
    delete hwo;
    return MMSYSERR_NOERROR;
}
