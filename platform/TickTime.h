#pragma once

// The instant the timer tick being handled was due. On a busy machine a tick can run tens of
// milliseconds after that; the wave-output layer places the tick's tone by when it was due, on the
// sound server's own clock, so the tones keep their period exactly. Set by the timer around its handler,
// on the thread that runs it; unset for a call that no tick made.

#include <chrono>
#include <optional>

namespace tick {

using Clock = std::chrono::steady_clock;

inline thread_local std::optional<Clock::time_point> currentDue;

class DueScope {
public:
    explicit DueScope(Clock::time_point due) : previous_(currentDue) { currentDue = due; }
    ~DueScope() { currentDue = previous_; }
    DueScope(const DueScope&) = delete;
    DueScope& operator=(const DueScope&) = delete;

private:
    std::optional<Clock::time_point> previous_;
};

} // namespace tick
