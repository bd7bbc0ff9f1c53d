#pragma once

// The wave-output layer on the desktop's sound server (PulseAudio, or PipeWire through pipewire-pulse).
// libpulse runs on a thread of its own; every call from the caller's thread only takes that thread's lock
// for a moment and never waits for the server, so a slow, frozen or missing server cannot stall the GUI.

#include "platform/WaveOut.h"

#include <set>

struct pa_threaded_mainloop;
struct pa_context;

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

private:
    bool ensureContext();
    void startStream(WaveStream* stream);
    static void onContextState(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::set<WaveStream*> streams_; // every open handle; anything else passed in is refused
};
