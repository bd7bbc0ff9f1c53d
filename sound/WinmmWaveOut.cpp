#include "sound/WinmmWaveOut.h"

// A null handle is refused here rather than handed to winmm: after a failed open the engine goes on
// with one, and every call with it must do nothing.

WinmmWaveOut& WinmmWaveOut::instance()
{
    static WinmmWaveOut device;
    return device;
}

MMRESULT WinmmWaveOut::waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                                   DWORD_PTR dwInstance, DWORD fdwOpen)
{
    if (!phwo)
        return MMSYSERR_INVALPARAM;
    const MMRESULT result = ::waveOutOpen(phwo, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    // winmm does not promise what it leaves in the handle when it fails.
    if (result != MMSYSERR_NOERROR)
        *phwo = nullptr;
    return result;
}

MMRESULT WinmmWaveOut::waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    return hwo ? ::waveOutPrepareHeader(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
}

MMRESULT WinmmWaveOut::waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    return hwo ? ::waveOutWrite(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
}

MMRESULT WinmmWaveOut::waveOutReset(HWAVEOUT hwo)
{
    return hwo ? ::waveOutReset(hwo) : MMSYSERR_INVALHANDLE;
}

MMRESULT WinmmWaveOut::waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    return hwo ? ::waveOutUnprepareHeader(hwo, pwh, cbwh) : MMSYSERR_INVALHANDLE;
}

MMRESULT WinmmWaveOut::waveOutClose(HWAVEOUT hwo)
{
    return hwo ? ::waveOutClose(hwo) : MMSYSERR_INVALHANDLE;
}
