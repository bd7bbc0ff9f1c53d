#include "sound/TonePlacement.h"

#include <algorithm>
#include <cstdlib>

namespace tone_placement {

namespace {

// The graph's clock is trusted to have run on as the monotonic clock did, and a tone on the grid to lie
// where the monotonic clock puts it, within this much: a sound card's clock drifts from the system's by far
// less over a period, and a graph that paused or changed its driver is off by at least a cycle.
constexpr Nanos kGridSlack = 5 * kMillisecond;

// Room for the graph to take the stream in and for a resting driver to resume.
constexpr Nanos kJoinMargin = 50 * kMillisecond;

// How late a graph's thread may run a cycle and still count as on time: a few milliseconds more than it
// takes to wake a real-time thread on a busy machine. Cycles run later than this (or than a quarter of
// their length) are either held up by load, and a tone is begun a cycle later, or the graph catching up.
constexpr Nanos kPromptLag = 10 * kMillisecond;

// Assumed for an output that may have been suspended while the stream rested, until it has been seen to
// take longer: WirePlumber suspends an idle output after 5 s; USB and Bluetooth devices take 50-500 ms
// to run again.
constexpr Nanos kAssumedWake = 250 * kMillisecond;

// a / b rounded to the nearest, for b > 0.
std::int64_t divideRounded(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

} // namespace

Nanos latencyOf(const GraphTime& time, std::uint32_t streamRate)
{
    Nanos latency = 0;
    if (time.rate > 0)
        latency += time.delay * kSecond / time.rate;
    if (streamRate > 0)
        latency += time.buffered * kSecond / streamRate;
    return latency;
}

Nanos heardTarget(Nanos due, const std::optional<Anchor>& last)
{
    if (!last)
        return due;
    const Nanos shift = last->heard - last->due;
    return shift >= 0 && shift <= kLongestShift ? due + shift : due;
}

Onset place(const GraphTime& time, std::uint32_t streamRate, std::int64_t bufferFrames, Nanos due,
            const std::optional<Anchor>& last, Nanos latest)
{
    Onset result;
    if (time.rate <= 0 || time.now <= 0 || streamRate == 0)
        return result; // no clock yet: wait for one
    const std::int64_t rate = time.rate;
    const Nanos heardFirst = time.now + latencyOf(time, streamRate);
    const Nanos target = heardTarget(due, last);
    std::int64_t frames = divideRounded((target - heardFirst) * streamRate, kSecond);

    // Where the graph's clock ran on since the last tone, this one goes exactly the ticks' difference in
    // samples after it, rather than by the monotonic clock (exact only to the microsecond).
    if (last && last->rate == rate && due > last->due) {
        const std::int64_t ranTicks = time.ticks - last->cycleTicks;
        const std::int64_t ranAsMonotonic = divideRounded((time.now - last->cycleNow) * rate, kSecond);
        if (std::abs(ranTicks - ranAsMonotonic) <= kGridSlack * rate / kSecond) {
            const std::int64_t onGrid = last->position + divideRounded((due - last->due) * rate, kSecond);
            const std::int64_t gridFrames =
                divideRounded((onGrid - time.ticks - time.delay) * streamRate, rate) - time.buffered;
            if (std::abs(gridFrames - frames) <= kGridSlack * streamRate / kSecond)
                frames = gridFrames;
        }
    }

    if (frames < -(latest * streamRate / kSecond)) {
        result.kind = Onset::Kind::Missed;
        return result;
    }
    const std::int64_t frame = std::max<std::int64_t>(frames, 0);
    if (frame >= bufferFrames)
        return result;
    result.kind = Onset::Kind::Here;
    result.frame = frame;
    result.anchor.due = due;
    result.anchor.heard = heardFirst + frame * kSecond / streamRate;
    result.anchor.rate = rate;
    result.anchor.position = time.ticks + time.delay + divideRounded((frame + time.buffered) * rate, streamRate);
    result.anchor.cycleTicks = time.ticks;
    result.anchor.cycleNow = time.now;
    return result;
}

std::optional<Nanos> joinAt(Nanos heard, const Output& output, Nanos ownLongestCycle, bool rested)
{
    if (!output.latency)
        return std::nullopt;
    const Nanos cycle = std::max(output.longestCycle, ownLongestCycle);
    const Nanos latency = std::max<Nanos>(*output.latency, 0);
    const Nanos growth = latency > 0 ? std::max<Nanos>(cycle - output.latencyCycle, 0) : 0;
    // The graph's next cycle comes at most a whole cycle after the stream joins.
    Nanos lead = latency + growth + cycle + kJoinMargin;
    if (rested)
        lead += std::max(output.wake, kAssumedWake);
    return heard - lead;
}

Timeliness timelinessOf(const GraphTime& time, Nanos realNow, Nanos cycle)
{
    if (time.now <= 0)
        return Timeliness::InTime;
    const Nanos lag = realNow - time.now;
    cycle = std::max<Nanos>(cycle, 0);
    if (lag > cycle + kLatestStart)
        return Timeliness::CatchingUp;
    return lag > std::max(kPromptLag, cycle / 4) ? Timeliness::Late : Timeliness::InTime;
}

FirstCycle firstCycle(const GraphTime& first, std::uint32_t streamRate, Nanos joined, bool joinedInTime,
                      bool rested, const Output& expected, Nanos ownLongestCycle)
{
    FirstCycle result;
    const Nanos cycle = std::max(expected.longestCycle, ownLongestCycle);
    result.startedLate = std::max<Nanos>(first.now - joined - cycle, 0);
    if (!joinedInTime || result.startedLate > kLongestWake)
        return result;
    const Nanos latencyGrew = std::max<Nanos>(latencyOf(first, streamRate) - expected.latency.value_or(0), 0);
    result.latest += std::min((rested ? result.startedLate : 0) + latencyGrew, kLongestWake);
    return result;
}

} // namespace tone_placement
