#pragma once

// Where a tone goes on PipeWire's graph clock, and when its stream has to join the graph for it, worked
// out from what the stream's time (pw_stream_get_time_n) says at each cycle. Plain arithmetic, apart from
// the backend (PipeWireWaveOut), so that a table of outputs, quanta and clocks can check it without a
// server.
//
// What a stream hands over in a cycle is heard the output's latency later (pw_time.delay: a Bluetooth
// headset reports 150-250 ms, a null sink none) plus what the converter still holds (pw_time.buffered: a
// resampler's few milliseconds). A tone is placed so that it is heard at its time; the tones after it
// follow on the graph's own clock where that clock ran on, exactly one period of samples apart.

#include <cstdint>
#include <optional>

namespace tone_placement {

using Nanos = std::int64_t; // an instant on the monotonic clock, or a duration

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// What the stream's time says at one cycle of the graph.
struct GraphTime {
    Nanos now = 0;             // when the cycle began
    std::int64_t rate = 0;     // the graph's sample rate; 0 while the stream has no clock yet
    std::int64_t ticks = 0;    // the graph's position at `now`
    std::int64_t delay = 0;    // graph samples from handing a frame over to hearing it
    std::int64_t buffered = 0; // the stream's own frames still held in its converter
};

// How long after the cycle's start a frame handed over in it is heard.
Nanos latencyOf(const GraphTime& time, std::uint32_t streamRate);

// The last tone that was heard: the instant its tick asked for, where and when its first frame was
// heard, and the graph's clock at the cycle that sent it.
struct Anchor {
    Nanos due = 0;
    Nanos heard = 0;
    std::int64_t rate = 0;
    std::int64_t position = 0;
    std::int64_t cycleTicks = 0;
    Nanos cycleNow = 0;
};

// A tone that had to begin late (an output that woke up, a graph that was held up) moves the tones after
// it by as much, so that they stay one period apart; never by more than this, the most a tone may begin
// late (see latestStart).
inline constexpr Nanos kLongestShift = 700 * kMillisecond;

// What a cycle does with a waiting tone.
struct Onset {
    enum class Kind {
        Later,  // it begins after this cycle's buffer
        Here,   // it begins in this buffer, at `frame`
        Missed, // it can no longer begin within `latest` of its place: it is left out
    };
    Kind kind = Kind::Later;
    std::int64_t frame = 0; // in the stream's frames from the start of this cycle's buffer
    Anchor anchor;          // for Here: the anchor the tones after it go by
};

// Where a tone due at `due` begins in the buffer of `bufferFrames` frames this cycle fills. It is heard
// at `due`, or as far after it as the last tone was, on the graph's clock where that clock ran on since
// the last tone (within a few milliseconds of the monotonic clock). A tone that can no longer be heard
// there begins at once if that is at most `latest` after its place, and is missed otherwise.
Onset place(const GraphTime& time, std::uint32_t streamRate, std::int64_t bufferFrames, Nanos due,
            const std::optional<Anchor>& last, Nanos latest);

// When the next tone is to be heard, if it goes by the last one: `due`, moved as the last tone was.
Nanos heardTarget(Nanos due, const std::optional<Anchor>& last);

// What the stream has seen of its output, to make it join the graph in time for a tone.
struct Output {
    std::optional<Nanos> latency; // the last cycle's latencyOf; none before the stream's first cycle
    Nanos longestCycle = 0;       // the longest cycle the graph has run at for it
    Nanos wake = 0;               // how long the output took to start the last time it had rested
    Nanos latencyCycle = 0;       // the cycle's length when `latency` was seen; 0 where unknown
};

// When an inactive stream is to join the graph for a tone to be heard at `heard`: early enough for the
// graph's next cycle to come (the longest it may be, `ownLongestCycle` being the longest the stream's own
// latency lets the graph run at), for what that cycle hands over to be heard, and, where the output
// `rested` long enough to have been suspended, for it to start again. A sound card's reported latency
// holds about a cycle of the graph, so one seen at a shorter cycle (another program had asked for one)
// is taken to be up to that much longer by the tone; an output that reports none (a null sink) has none
// to grow. None while the output is unknown: the stream joins at once.
std::optional<Nanos> joinAt(Nanos heard, const Output& output, Nanos ownLongestCycle, bool rested);

// A tone that cannot begin within this long of its place is left out rather than played late: a program
// or server that was frozen or swamped across its time.
inline constexpr Nanos kLatestStart = 100 * kMillisecond;
// Outputs that take longer than this to start, after the stream joined in time, were held up, not waking.
inline constexpr Nanos kLongestWake = kLongestShift - kLatestStart;

// How a cycle is processed against the monotonic clock, `realNow` (its length `cycle`). A graph's thread
// runs a cycle within a millisecond or two of its start; one that stood still (its server stopped or
// swamped) may run the cycles it missed back to back once it goes on, stamped with the times they were
// due, as a timer-driven sink does. What those hand over is not heard at their time but at once, in a
// burst, and may not reach the output whole.
enum class Timeliness {
    InTime,     // a tone may begin here
    Late,       // processed late, or the end of a burst: a waiting tone begins in a later cycle
    CatchingUp, // behind by more than its length and kLatestStart: the rest of a playing tone is given up
};
Timeliness timelinessOf(const GraphTime& time, Nanos realNow, Nanos cycle);

// What the stream's first cycle after it joined the graph says: how long after joining it came, beyond
// a whole cycle (an output waking up, or a server held up), and how late the waiting tone may still
// begin. Where the stream joined in time for the tone as the output was known, and the first cycle came
// late (a suspended output waking: 50-500 ms for USB and Bluetooth) or the output's latency had grown
// since (another output chosen, or the first cycle of a new stream), that is the output's doing: the tone
// is delayed by as much rather than left out. Only an output that `rested` long enough to be suspended
// has to wake up: one that played moments ago and starts late, like a first cycle later than
// kLongestWake, was held up (a server or program frozen), and its lateness earns the tone nothing.
struct FirstCycle {
    Nanos startedLate = 0;
    Nanos latest = kLatestStart;
};
FirstCycle firstCycle(const GraphTime& first, std::uint32_t streamRate, Nanos joined, bool joinedInTime,
                      bool rested, const Output& expected, Nanos ownLongestCycle);

} // namespace tone_placement
