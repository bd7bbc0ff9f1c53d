#include "platform/PulseWaveOut.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

using Clock = std::chrono::steady_clock;

// A tone that cannot begin within this long of its write is dropped, never played late: a server that
// was frozen, swamped or still connecting would otherwise play it whenever it came back, as a tone
// out of its time that the next tick then cuts (an audible click). Measured from the write to the
// stream's being ready: 1 to 33 ms on PulseAudio, also with the machine loaded; on PipeWire up to
// 370 ms with every core busy and several builds running beside it, since there a new stream waits
// for the session manager to link it. Half a second plays every tone a slow server can still start,
// and a tone that starts this late still ends long before the next tick.
inline constexpr std::chrono::milliseconds kLatestStart{500};

// True silence written after every tone. PipeWire hands a stream's data on in whole processing quanta
// and holds a shorter final piece back until more data comes, so without it a tone's last samples
// came one quantum late, or after a gap when the machine was busy. Its largest quantum is 8192
// samples; at the tone's rate that is 1.024 s, well inside the silence before the next tick.
inline constexpr std::chrono::milliseconds kSilenceAfter{1024};

// One open handle. Samples are kept as signed 16-bit: the server then pads the end of a tone with true
// silence (PipeWire pads 8-bit unsigned streams with 0x00, a full-scale offset), and widening 8-bit
// samples by 256 is lossless.
struct WaveStream {
    pa_sample_spec spec{};
    bool widen = false;       // the caller's samples are 8-bit unsigned
    pa_stream* stream = nullptr;
    std::vector<std::int16_t> pending; // written but not yet handed to the server
    Clock::time_point writtenAt;       // when the caller wrote what is pending

    // Samples of silence that follow what is pending.
    std::size_t silenceAfter() const
    {
        return std::size_t(spec.rate) * spec.channels * kSilenceAfter.count() / 1000;
    }
    std::size_t bytesToPlay() const { return (pending.size() + silenceAfter()) * sizeof(std::int16_t); }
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
// first message, so it is set before the first libpulse call, while this is the only thread using it.
// Anyone who asked for libpulse's log by its own variables keeps what they asked for.
void keepLibpulseOffTheTerminal()
{
    static const bool done = [] {
        if (!std::getenv("PULSE_LOG") && !std::getenv("PULSE_LOG_SYSLOG") && !std::getenv("PULSE_LOG_JOURNAL"))
            setenv("PULSE_LOG_JOURNAL", "1", 0);
        return true;
    }();
    (void)done;
}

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

// Disconnects a stream so that it never sounds. Called with the loop locked.
void silence(WaveStream* s)
{
    s->pending.clear();
    if (!s->stream)
        return;
    pa_stream_set_state_callback(s->stream, nullptr, nullptr);
    switch (pa_stream_get_state(s->stream)) {
    case PA_STREAM_READY:
        if (pa_operation* op = pa_stream_flush(s->stream, nullptr, nullptr))
            pa_operation_unref(op);
        pa_stream_disconnect(s->stream);
        break;
    case PA_STREAM_CREATING:
        pa_stream_set_state_callback(s->stream, &onAbandonedStreamState, nullptr);
        break;
    default:
        break;
    }
    pa_stream_unref(s->stream);
    s->stream = nullptr;
}

bool tooLate(const WaveStream* s)
{
    return Clock::now() - s->writtenAt > kLatestStart;
}

void handOver(WaveStream* s)
{
    if (s->pending.empty() || pa_stream_get_state(s->stream) != PA_STREAM_READY)
        return;
    if (tooLate(s)) {
        silence(s);
        return;
    }
    // One write of everything, which is exactly the stream's prebuffer: the server starts it the
    // moment the write arrives and plays it out to the end. libpulse copies it.
    s->pending.resize(s->pending.size() + s->silenceAfter(), 0);
    pa_stream_write(s->stream, s->pending.data(), s->pending.size() * sizeof(std::int16_t), nullptr, 0,
                    PA_SEEK_RELATIVE);
    s->pending.clear();
}

void onStreamState(pa_stream* stream, void* userdata)
{
    auto* s = static_cast<WaveStream*>(userdata);
    if (s->stream == stream)
        handOver(s);
}

bool formatSupported(const WAVEFORMATEX& f)
{
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           f.nChannels >= 1 && f.nChannels <= 2 && f.nSamplesPerSec >= 1 && f.nSamplesPerSec <= 192000 &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
           f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
}

} // namespace

PulseWaveOut::PulseWaveOut()
{
    keepLibpulseOffTheTerminal();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return;
    pa_threaded_mainloop_set_name(loop_, "verumina-audio");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return;
    }
    // Connect right away so that the first tone does not wait for the handshake.
    LoopLock lock(loop_);
    ensureContext();
}

PulseWaveOut::~PulseWaveOut()
{
    if (!loop_)
        return;
    {
        LoopLock lock(loop_);
        for (WaveStream* s : streams_) {
            silence(s);
            delete s;
        }
        streams_.clear();
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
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

void PulseWaveOut::onContextState(pa_context* context, void* self)
{
    auto* device = static_cast<PulseWaveOut*>(self);
    if (context != device->context_ || pa_context_get_state(context) != PA_CONTEXT_READY)
        return;
    // Streams written while the connection was still being made, unless they are out of their time.
    for (WaveStream* s : device->streams_) {
        if (s->stream || s->pending.empty())
            continue;
        if (tooLate(s))
            s->pending.clear();
        else
            device->startStream(s);
    }
}

// Called with the loop locked and the context ready.
void PulseWaveOut::startStream(WaveStream* s)
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "トーン");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    s->stream = pa_stream_new_with_proplist(context_, "トーン", &s->spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!s->stream)
        return;
    pa_stream_set_state_callback(s->stream, &onStreamState, s);
    // The stream holds exactly the one write, starts as soon as all of it is there (the server may raise
    // the target length, never the prebuffer we ask for), and asks for no more: a smaller request size
    // would have the server ask for data every 20 ms of the tone, waking this process for nothing.
    const auto bytes = static_cast<std::uint32_t>(s->bytesToPlay());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes;
    attr.prebuf = bytes;
    attr.minreq = bytes;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(s->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        pa_stream_set_state_callback(s->stream, nullptr, nullptr);
        pa_stream_unref(s->stream);
        s->stream = nullptr;
    }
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
    if (!loop_)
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

    LoopLock lock(loop_);
    if (!streams_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    WaveStream* s = hwo;
    if (s->pending.empty()) {
        s->pending = std::move(samples);
        s->writtenAt = Clock::now();
    } else {
        s->pending.insert(s->pending.end(), samples.begin(), samples.end());
    }

    if (!s->stream) {
        // Without a ready connection the samples wait for it (see onContextState); a connection that
        // failed stays silent until the next open tries again.
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
            startStream(s);
    } else {
        handOver(s);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutReset(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return MMSYSERR_INVALHANDLE;
    LoopLock lock(loop_);
    if (!streams_.contains(hwo))
        return MMSYSERR_INVALHANDLE;
    silence(hwo);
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
    silence(hwo);
    delete hwo;
    return MMSYSERR_NOERROR;
}
