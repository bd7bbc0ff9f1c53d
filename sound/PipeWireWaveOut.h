#pragma once

// The wave-output layer on PipeWire's own API. A tone every 4.1 s plays on one PipeWire stream that is
// kept from tone to tone but takes part in the graph only around a tone: made active shortly before the
// tone is due and inactive once it has been played out. Between tones neither the server nor the program
// wakes for it, and the sound card may pause when nothing else plays. Each tone is placed on the graph's
// own clock, one period of samples after the one before, as long as that clock ran on through the gap
// (another program kept the sink busy); after a pause of the sink, on the monotonic clock the graph's
// cycles are stamped with.
//
// PipeWire runs on a thread of its own (pw_thread_loop), the stream's samples are produced on the
// graph's data thread; every call from the caller's thread only takes a lock for a moment and never
// waits for the server.

#include "sound/WaveOut.h"

#include <cstdint>
#include <memory>
#include <set>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct spa_source;
struct PipeWireLine;
struct PipeWireHandle;

// The configuration for a PipeWire client of this process that plays in real time.
const char* pipeWireRealTimeConfiguration();

class PipeWireWaveOut final : public WaveOutDevice {
public:
    PipeWireWaveOut();
    ~PipeWireWaveOut() override;
    PipeWireWaveOut(const PipeWireWaveOut&) = delete;
    PipeWireWaveOut& operator=(const PipeWireWaveOut&) = delete;

    // The process's one connection, made on first use and closed at exit. Whether the program plays
    // through it is ServerChoice's decision.
    static PipeWireWaveOut& instance();

    MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                         DWORD_PTR dwInstance, DWORD fdwOpen) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutReset(HWAVEOUT hwo) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) override;
    MMRESULT waveOutClose(HWAVEOUT hwo) override;
    bool waveOutWithdraw(HWAVEOUT hwo) override;
    unsigned waveOutLeadMs() const override;

    // For the layer's own callbacks, on the loop's thread.
    void coreFailed();

private:
    bool ensureLoop();
    bool ensureCore();
    void disconnect();
    void retire(PipeWireLine* line);
    void release(PipeWireHandle* handle);
    static void onIdleTimer(void* self, std::uint64_t expirations);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    struct CoreListener;
    std::unique_ptr<CoreListener> coreListener_;
    bool coreBroken_ = false;
    spa_source* idleTimer_ = nullptr; // closes the stream no handle took over
    std::set<WaveStream*> handles_;   // every open handle; anything else passed in is refused
    std::set<PipeWireLine*> lines_;   // every stream, in use or idle
    PipeWireLine* idle_ = nullptr;    // the stream the last closed handle left, for the next one to take over
};
