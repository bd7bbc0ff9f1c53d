#pragma once

// Which of the desktop's sound servers the program plays through on Linux: PipeWire, through its own API
// (PipeWireWaveOut), or the pulse server, through libpulse (PulseWaveOut): PulseAudio, or PipeWire's
// pipewire-pulse.
//
// Chosen at each open until one of them has been seen to work, then kept:
// - natively where a PipeWire daemon answers on its socket and serves audio (PipeWireSurvey: its graph
//   has an audio sink), unless PULSE_SERVER names a server or the user's own PulseAudio daemon runs;
// - through libpulse otherwise. A PipeWire that answers but has no audio sink runs for screen sharing and
//   cameras only, beside a PulseAudio that may not even have started yet (socket-activated);
// - the other one after libpulse found no server, if PipeWire serves audio;
// - VERUMINA_AUDIO=pipewire or =pulse decides instead, for tests and measurements.
// Libpulse has worked once an open reached a server; PipeWire, once an open found it serving audio. A
// backend that has worked is kept from then on, also through a restart of its server.
//
// Finding out whether PipeWire serves audio takes a round trip to the daemon, made on a thread of its
// own: an open waits for it at most kSurveyWait (it takes a few milliseconds). A daemon that has not
// answered by then is chosen, tentatively, as it was before there was a survey, and its answer decides
// the next open; one that gave no answer at all is not waited for again.

#include "sound/WaveOut.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class PipeWireSurvey;

namespace server_choice {

enum class Backend { Native, Pulse };

// Whether a PipeWire daemon accepts connections on its native socket, where libpipewire would look for
// it (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR). Asks nothing of the daemon.
bool pipewireAnswers();
// Whether the user's own PulseAudio daemon runs: its process ID is in $XDG_RUNTIME_DIR/pulse/pid (which
// pipewire-pulse does not write) and that process is pulseaudio.
bool pulseAudioDaemonRuns();

} // namespace server_choice

class ServerChoice final : public WaveOutDevice {
public:
    // How long an open waits for PipeWire's answer when the daemon answered the time before.
    static constexpr std::chrono::milliseconds kSurveyWait{100};

    ServerChoice(WaveOutDevice& native, WaveOutDevice& pulse);
    ~ServerChoice() override;
    ServerChoice(const ServerChoice&) = delete;
    ServerChoice& operator=(const ServerChoice&) = delete;

    MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                         DWORD_PTR dwInstance, DWORD fdwOpen) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutReset(HWAVEOUT hwo) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutClose(HWAVEOUT hwo) override;
    bool waveOutWithdraw(HWAVEOUT hwo) override;
    unsigned waveOutLeadMs() const override;

private:
    // What the environment says now and what PipeWire answered; the backend for the next open.
    server_choice::Backend choose();
    WaveOutDevice& device(server_choice::Backend backend) const;
    WaveOutDevice* ownerOf(HWAVEOUT hwo) const;

    WaveOutDevice& native_;
    WaveOutDevice& pulse_;
    std::optional<server_choice::Backend> settled_; // the backend that worked, kept from then on
    bool pulseFailed_ = false;                      // libpulse found no server at an open
    bool pipewireServesAudio_ = false;              // what the last choice went by
    std::unique_ptr<PipeWireSurvey> survey_;
    std::map<HWAVEOUT, WaveOutDevice*> owners_; // each open handle's backend, which closes it too
};
