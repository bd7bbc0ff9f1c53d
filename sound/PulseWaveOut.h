#pragma once

// The wave-output layer on the desktop's sound server (PulseAudio, or PipeWire through pipewire-pulse).
// libpulse runs on a thread of its own; every call from the caller's thread only takes that thread's lock
// for a moment and never waits for the server, so a slow, frozen or missing server cannot stall the GUI.
//
// A tone every 4.1 s plays on one server stream that stays open from tone to tone: the tick closes the
// previous handle and opens the next, and the new handle takes over the stream the old one left. Each
// tone is placed on that stream's own sample clock, exactly one period after the one before, so a tick
// that runs late on a busy machine does not move it; and the open stream costs the server nothing
// between tones (no data requests, no set-up and tear-down messages).
//
// PulseWaveOut holds the connection, its thread and the open handles; the server streams, and how a
// tone is placed on one, are in PulseToneLine.

#include "sound/WaveOut.h"

#include <pulse/mainloop-api.h>

#include <set>

struct pa_threaded_mainloop;
struct pa_context;
struct ToneLine;
struct PulseHandle;

class PulseWaveOut final : public WaveOutDevice {
public:
    PulseWaveOut();
    ~PulseWaveOut() override;
    PulseWaveOut(const PulseWaveOut&) = delete;
    PulseWaveOut& operator=(const PulseWaveOut&) = delete;

    // The process's one connection, made on first use and closed at exit.
    static PulseWaveOut& instance();

    MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                         DWORD_PTR dwInstance, DWORD fdwOpen) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutReset(HWAVEOUT hwo) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutClose(HWAVEOUT hwo) override;
    bool waveOutWithdraw(HWAVEOUT hwo) override;
    unsigned waveOutLeadMs() const override;

    // Closes a stream that failed or ran dry. Only for the layer's own callbacks, with the loop locked.
    void retire(ToneLine* line);

private:
    bool ensureLoop();
    bool ensureContext();
    bool contextReady() const;
    void release(PulseHandle* s);
    static void onContextState(pa_context* context, void* self);
    void kick();
    void placeEverything();
    static void onKick(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags,
                       void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    int kickFd_ = -1;
    pa_io_event* kickEvent_ = nullptr;
    std::set<WaveStream*> streams_; // every open handle; anything else passed in is refused
    std::set<ToneLine*> lines_;     // every server stream, in use or idle
    ToneLine* idle_ = nullptr;      // the stream the last closed handle left, for the next one to take over
};
