/*
 * Stands in for a wave-output device: each call is appended to calls through record(), and the
 * answer comes from the handle passed in or from the switches a test sets. An open hands out a
 * made-up handle and raises openStreams, and a close lowers it, so tests can see both the order of
 * calls and streams left open.
 */
#include "tests/support/RecordingWaveOut.h"

QStringList RecordingWaveOut::names() const
{
    QStringList result;
    for (const WaveCall& call : calls)
        result << call.name;
    return result;
}

// The reference points into the calls vector, so it holds only until the next record() or clear();
// callers fill in their extra fields at once.
WaveCall& RecordingWaveOut::record(const char* name, HWAVEOUT hwo, const WAVEHDR* pwh, UINT size)
{
    WaveCall& call = calls.emplace_back();
    call.name = QString::fromLatin1(name);
    call.handle = hwo;
    call.header = pwh;
    if (pwh)
        call.headerCopy = *pwh;
    call.size = size;
    if (tick::current)
        call.tickDue = tick::current->due;
    return call;
}

MMRESULT RecordingWaveOut::waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx,
                                       DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen)
{
    // Recorded before failOpen is looked at, so a refused open is listed too. The handle noted is
    // what *phwo held on entry, not the new one.
    WaveCall& call = record("open", *phwo);
    call.deviceId = uDeviceID;
    call.format = *pwfx;
    call.callback = dwCallback;
    call.instance = dwInstance;
    call.flags = fdwOpen;
    if (failOpen)
        return MMSYSERR_NODRIVER;
    // Fake handles are never dereferenced, only compared.
    *phwo = reinterpret_cast<HWAVEOUT>(nextHandle_++);
    ++openStreams;
    return MMSYSERR_NOERROR;
}

MMRESULT RecordingWaveOut::waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    record("prepare", hwo, pwh, cbwh);
    return hwo ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT RecordingWaveOut::waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    WaveCall& call = record("write", hwo, pwh, cbwh);
    if (pwh->lpData)
        call.data = QByteArray(pwh->lpData, qsizetype(pwh->dwBufferLength));
    return hwo ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

bool RecordingWaveOut::waveOutWithdraw(HWAVEOUT hwo)
{
    record("withdraw", hwo);
    return withdrawable;
}

MMRESULT RecordingWaveOut::waveOutReset(HWAVEOUT hwo)
{
    record("reset", hwo);
    return hwo ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT RecordingWaveOut::waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    record("unprepare", hwo, pwh, cbwh);
    return hwo ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT RecordingWaveOut::waveOutClose(HWAVEOUT hwo)
{
    record("close", hwo);
    // A null handle is recorded but leaves the count alone.
    if (!hwo)
        return MMSYSERR_INVALHANDLE;
    --openStreams;
    return MMSYSERR_NOERROR;
}
