#pragma once

// Timed playback: each tick of the window's timer releases the previous tone's stream and plays a new
// two-second tone. Holds at most one stream at any time.

#include "sound/TickTime.h"
#include "sound/WaveOut.h"
#include "tone/Tone.h"

#include <cstdlib>
#include <memory>
#include <optional>

// What a tick needs of the window that hosts it.
class ToneHost {
public:
    virtual ~ToneHost() = default;
    // The checked choice, or none.
    virtual std::optional<FrequencyChoice> selectedFrequency() const = 0;
    // Sets the tick timer's interval; may throw if the timer cannot be restarted.
    virtual void setTickInterval(unsigned milliseconds) = 0;
};

inline constexpr unsigned kTickIntervalMs = 4100; // 2 s of tone, then 2.1 s of silence

// Where tone buffers come from: the general heap, zero-filled. Tests put a failing or counting pair here.
struct ToneMemory {
    void* (*allocate)(std::size_t count, std::size_t size) = &std::calloc;
    void (*release)(void* block) = &std::free;
};

struct ToneBufferDeleter {
    void (*release)(void*) = &std::free;
    void operator()(ToneBuffer* buffer) const noexcept { release(buffer); }
};

// One open stream with the header and the buffer queued on it; released as a unit.
struct ToneStream {
    HWAVEOUT device = nullptr;
    WAVEHDR header{};
    std::unique_ptr<ToneBuffer, ToneBufferDeleter> buffer;
};

class Playback {
public:
    explicit Playback(WaveOutDevice& device, ToneMemory memory = {});
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // The body of the tick timer's handler.
    void Timer1Timer(ToneHost& host);
    // Stops and frees the held stream, if any.
    void releaseToneStream();
    // Releases the held stream if its tick ran ahead of its time, that time has not come (without the
    // lead the tick would only have come after this) and the device can still take its tone back whole;
    // otherwise the tone plays to its end, as one that had begun would.
    void withdrawToneNotYetDue();

    const ToneStream* heldStream() const { return held_.get(); }
    // How early the tick should run for its tone to sound when the tick is due.
    unsigned leadMs() const { return device_.waveOutLeadMs(); }

private:
    WaveOutDevice& device_;
    ToneMemory memory_;
    // Heap-allocated so that the header and buffer stay put while the device reads them.
    std::unique_ptr<ToneStream> held_;
    std::optional<tick::Clock::time_point> heldDue_; // when the tick that wrote it was due
};
