#pragma once

// A wave-output device that plays nothing and records every call, with the header as it was at the call.

#include "sound/TickTime.h"
#include "sound/WaveOut.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct WaveCall {
    QString name;
    HWAVEOUT handle = nullptr;
    const WAVEHDR* header = nullptr; // address passed, for identity checks
    WAVEHDR headerCopy{};            // fields at the time of the call
    QByteArray data;                 // write: the queued samples
    UINT size = 0;                   // header size argument
    UINT deviceId = 0;               // open
    WAVEFORMATEX format{};           // open
    DWORD_PTR callback = 0, instance = 0;
    DWORD flags = 0;
    std::optional<tick::Clock::time_point> tickDue; // when the timer tick making the call was due
};

class RecordingWaveOut : public WaveOutDevice {
public:
    bool failOpen = false;
    unsigned lead = 0; // how early the window's timer is to run its ticks
    bool withdrawable = true; // what waveOutWithdraw answers
    std::vector<WaveCall> calls;
    int openStreams = 0;

    QStringList names() const;
    void clear() { calls.clear(); }

    MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                         DWORD_PTR dwInstance, DWORD fdwOpen) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutReset(HWAVEOUT hwo) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutClose(HWAVEOUT hwo) override;
    bool waveOutWithdraw(HWAVEOUT hwo) override;
    unsigned waveOutLeadMs() const override { return lead; }

private:
    WaveCall& record(const char* name, HWAVEOUT hwo, const WAVEHDR* pwh = nullptr, UINT size = 0);
    std::uintptr_t nextHandle_ = 0x1000;
};
