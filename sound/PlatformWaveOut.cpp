#include "sound/WaveOut.h"

#ifdef _WIN32
#include "sound/WinmmWaveOut.h"

WaveOutDevice& platformWaveOut()
{
    return WinmmWaveOut::instance();
}
#else
#include "sound/PipeWireWaveOut.h"
#include "sound/PulseWaveOut.h"

#include <fstream>
#include <string>

namespace {

// Whether the user's own PulseAudio daemon runs (a PipeWire beside it then carries video, not sound):
// it keeps its process ID in the runtime directory, which pipewire-pulse does not.
bool pulseAudioDaemonRuns()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    std::ifstream pidFile(std::string(runtime) + "/pulse/pid");
    long pid = 0;
    if (!(pidFile >> pid) || pid <= 0)
        return false;
    std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(name, comm) && comm == "pulseaudio";
}

// PipeWire's own API where a PipeWire daemon plays the sound; libpulse elsewhere (PulseAudio, or a
// server named by PULSE_SERVER). VERUMINA_AUDIO=pipewire or =pulse decides instead, for tests and
// measurements.
WaveOutDevice& chooseBackend()
{
    const char* forced = std::getenv("VERUMINA_AUDIO");
    const std::string choice = forced ? forced : "";
    if (choice == "pipewire")
        return PipeWireWaveOut::instance();
    if (choice == "pulse")
        return PulseWaveOut::instance();
    const char* pulseServer = std::getenv("PULSE_SERVER");
    if ((!pulseServer || !*pulseServer) && !pulseAudioDaemonRuns() && PipeWireWaveOut::daemonAnswers())
        return PipeWireWaveOut::instance();
    return PulseWaveOut::instance();
}

// The backend is chosen at the first open, not while the program starts: the sound server may come up
// after the program, and nothing plays before the first tick.
class ChosenWaveOut final : public WaveOutDevice {
public:
    MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                         DWORD_PTR dwInstance, DWORD fdwOpen) override
    {
        if (!chosen_)
            chosen_ = &chooseBackend();
        return chosen_->waveOutOpen(phwo, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    }
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override
    {
        return chosen_ ? chosen_->waveOutPrepareHeader(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override
    {
        return chosen_ ? chosen_->waveOutWrite(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveOutReset(HWAVEOUT hwo) override { return chosen_ ? chosen_->waveOutReset(hwo) : MMSYSERR_INVALHANDLE; }
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override
    {
        return chosen_ ? chosen_->waveOutUnprepareHeader(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveOutClose(HWAVEOUT hwo) override { return chosen_ ? chosen_->waveOutClose(hwo) : MMSYSERR_INVALHANDLE; }
    bool waveOutWithdraw(HWAVEOUT hwo) override { return chosen_ && chosen_->waveOutWithdraw(hwo); }
    // Both backends want their tones the same time ahead; asked before the first open.
    unsigned waveOutLeadMs() const override { return PulseWaveOut::instance().waveOutLeadMs(); }

private:
    WaveOutDevice* chosen_ = nullptr;
};

} // namespace

WaveOutDevice& platformWaveOut()
{
    static ChosenWaveOut device;
    return device;
}
#endif
