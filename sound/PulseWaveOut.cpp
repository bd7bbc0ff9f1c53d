#include "sound/PulseWaveOut.h"

#include "sound/PulseToneLine.h"
#include "sound/ServerWaveOut.h"
#include "sound/TickTime.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

using Clock = tick::Clock;

// One open handle; its samples go to the server as signed 16-bit (see server_wave::samplesOf).
struct PulseHandle final : WaveStream {
    pa_sample_spec spec{};
    bool widen = false; // the caller's samples are 8-bit unsigned
    ToneLine* line = nullptr;
};

namespace {

using LoopLock = server_wave::LoopLock<pa_threaded_mainloop, &pa_threaded_mainloop_lock, &pa_threaded_mainloop_unlock>;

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

bool sameSpec(const pa_sample_spec& a, const pa_sample_spec& b)
{
    return a.format == b.format && a.rate == b.rate && a.channels == b.channels;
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
            openStream(line, device->context_);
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
    closeStream(line);
    delete line;
}

// A handle lets go of its line: a tone that may still sound is cut, and the line waits for the next
// handle. Called with the loop locked.
void PulseWaveOut::release(PulseHandle* s)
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
    return unsigned(server_wave::kTickAdvance.count());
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
    if (!server_wave::formatSupported(*pwfx))
        return WAVERR_BADFORMAT;
    if (!ensureLoop())
        return MMSYSERR_NODRIVER;

    auto* s = new (std::nothrow) PulseHandle;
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
    const std::optional<Clock::time_point> due = server_wave::dueOfWrite(kLead);

    // Convert before taking the lock, so the audio thread never waits for it. Looping is only ever
    // asked for once, which is plain playback.
    const bool widen = [&] {
        LoopLock lock(loop_);
        return streams_.contains(hwo) && static_cast<PulseHandle*>(hwo)->widen;
    }();
    std::vector<std::int16_t> samples = server_wave::samplesOf(*pwh, widen);

    bool placeNow = false;
    {
        LoopLock lock(loop_);
        if (!streams_.contains(hwo))
            return MMSYSERR_INVALHANDLE;
        auto* s = static_cast<PulseHandle*>(hwo);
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
            // Sized once, then filled: for the same append by insert(), g++ 14 warns of an overflow that
            // cannot happen.
            const std::size_t queued = line->pending.size();
            line->pending.resize(queued + samples.size());
            std::copy(samples.begin(), samples.end(), line->pending.begin() + queued);
        }

        if (!line->stream) {
            // Without a ready connection the samples wait for it (see onContextState); a connection that
            // failed stays silent until the next open tries again.
            if (contextReady())
                openStream(line, context_);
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
    if (ToneLine* line = static_cast<PulseHandle*>(hwo)->line)
        stopUser(line);
    return MMSYSERR_NOERROR;
}

bool PulseWaveOut::waveOutWithdraw(HWAVEOUT hwo)
{
    if (!hwo || !loop_)
        return false;
    LoopLock lock(loop_);
    if (!streams_.contains(hwo))
        return false;
    ToneLine* line = static_cast<PulseHandle*>(hwo)->line;
    return !line || withdrawWhole(line);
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
    release(static_cast<PulseHandle*>(hwo));
    delete hwo;
    return MMSYSERR_NOERROR;
}
