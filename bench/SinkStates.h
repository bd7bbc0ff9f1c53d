#pragma once

// The null sink's state (running, idle, suspended) as the sound server reports it, read every so often
// over one libpulse connection (pulseaudio, or pipewire-pulse, which reports a PipeWire node's state for
// native streams too). Each reading wakes the server, so the benchmark reads it only in a window of its
// own, never in one whose cost it measures.

#include <QString>

namespace bench {

struct SinkShare {
    int running = 0, idle = 0, suspended = 0, unanswered = 0;
    double everyMs = 0;
    int samples() const { return running + idle + suspended + unanswered; }
};

// Reads the state of the sink `sink` of the server at `address` (unix:...) every `everyMs` for `forMs`;
// all unanswered if the server cannot be reached.
SinkShare sampleSinkStates(const QString& address, const QString& sink, double forMs, double everyMs = 100);

} // namespace bench
