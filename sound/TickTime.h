#pragma once

// The timer tick being handled: the instant it was due, and how long before that the timer meant to run
// it. On a busy machine a tick can run tens of milliseconds late; the wave-output layer places the
// tick's tone by when it was due, on the sound server's own clock, so the tones keep their period
// exactly, and a timer that runs its ticks early by the layer's lead has them sound right on time.
// Set by the timer around its handler, on the thread that runs it; unset for a call no tick made.

#include <chrono>
#include <optional>

namespace tick {

using Clock = std::chrono::steady_clock;

struct Tick {
    Clock::time_point due;
    Clock::duration advance{};
};

inline thread_local std::optional<Tick> current;

class Scope {
public:
    explicit Scope(Tick tick) : previous_(current) { current = tick; }
    ~Scope() { current = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::optional<Tick> previous_;
};

} // namespace tick
