#pragma once

// What the wave-output backends for the desktop's sound servers (PipeWireWaveOut, PulseWaveOut) share:
// the formats they take, the samples they hand the server, and when a written buffer is to sound.

#include "sound/TickTime.h"
#include "sound/WaveOut.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace server_wave {

// How early the program's timer runs its ticks for a sound server: a tone written this long before its
// time leaves room for a tick held up on a busy machine, for an output's latency (a Bluetooth headset
// reports 150-250 ms) and, natively on PipeWire, for the stream to join the graph a few cycles ahead.
// The timer runs a tick early by at most half its interval, so the first tick after the press, a
// second after it, runs only half a second early; each backend places a tone as its tick asked as long
// as the tick ran at least its own least lead early (see dueOfWrite).
inline constexpr std::chrono::milliseconds kTickAdvance{1000};

// Holds a sound server library's loop lock for a scope: the GUI thread's calls take it for a moment,
// the library's own thread holds it while it runs the layer's callbacks.
template <typename Loop, void (*lock)(Loop*), void (*unlock)(Loop*)>
class LoopLock {
public:
    explicit LoopLock(Loop* loop) : loop_(loop) { lock(loop_); }
    ~LoopLock() { unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    Loop* loop_;
};

// 8- or 16-bit PCM in one or two channels, with a block size and byte rate that fit.
inline bool formatSupported(const WAVEFORMATEX& f)
{
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           f.nChannels >= 1 && f.nChannels <= 2 && f.nSamplesPerSec >= 1 && f.nSamplesPerSec <= 192000 &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
           f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
}

// The header's samples as signed 16-bit. 8-bit unsigned ones are widened by 256, which is lossless: a
// server then pads with true silence (PipeWire pads an 8-bit unsigned stream that ran dry with 0x00, a
// full-scale offset).
inline std::vector<std::int16_t> samplesOf(const WAVEHDR& header, bool widen)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.lpData);
    std::vector<std::int16_t> samples(widen ? header.dwBufferLength : header.dwBufferLength / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = widen ? static_cast<std::int16_t>((bytes[i] - 128) * 256)
                           : static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return samples;
}

// When a buffer written now is to sound: a tick that ran early by at least the backend's least lead has
// its tone sound when the tick was due; one that ran less early, that lead after it ran. None for a
// write that no tick made.
inline std::optional<tick::Clock::time_point> dueOfWrite(tick::Clock::duration lead)
{
    if (const std::optional<tick::Tick> running = tick::current)
        return running->due + std::max(tick::Clock::duration::zero(), lead - running->advance);
    return std::nullopt;
}

} // namespace server_wave
