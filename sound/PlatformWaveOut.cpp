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

namespace {

// The backend is chosen at the first open, not while the program starts: the sound server may come up
// after the program, and nothing plays before the first tick.
class ChosenWaveOut final : public WaveOutDevice {
public:
    MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                         DWORD_PTR dwInstance, DWORD fdwOpen) override
    {
        if (!chosen_)
            chosen_ = PipeWireWaveOut::preferred() ? static_cast<WaveOutDevice*>(&PipeWireWaveOut::instance())
                                                   : &PulseWaveOut::instance();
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
