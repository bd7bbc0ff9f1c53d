#pragma once

// Whether the PipeWire daemon serves audio: whether its graph holds an output a playback stream can be
// linked to, a node of class Audio/Sink or Audio/Duplex (the classes WirePlumber picks the default sink
// from). A daemon that answers on its socket may run for screen sharing and cameras only, beside a
// PulseAudio that plays the sound; its graph then has no such node. (pipewire-pulse keeps a null sink in
// the graph whenever no other sink is there, so a PipeWire that serves pulse clients always has one.)
//
// The graph is read on a thread of its own, which makes its own connection and lets it go once it has
// the answer: a slow or frozen daemon never holds up the caller longer than the caller chooses to wait.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct pw_loop;
struct spa_source;

// PipeWire's library, initialised once for the process, and quiet unless PIPEWIRE_DEBUG asks for its log.
void initialisePipeWire();

class PipeWireSurvey {
public:
    enum class Answer {
        None,     // no survey has finished yet
        Audio,    // it has an audio sink
        NoAudio,  // it answered, without an audio sink
        NoAnswer, // nothing (no daemon, the connection failed, or no answer within kDeadline)
    };

    // A daemon that cannot go through the registry's contents in this long is no output for tones either.
    static constexpr std::chrono::milliseconds kDeadline{500};

    PipeWireSurvey() = default;
    ~PipeWireSurvey(); // a survey under way is called off at once
    PipeWireSurvey(const PipeWireSurvey&) = delete;
    PipeWireSurvey& operator=(const PipeWireSurvey&) = delete;

    // Starts reading the graph of the daemon libpipewire finds (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR,
    // XDG_RUNTIME_DIR), unless a survey is under way.
    void start();
    // Waits at most `wait` for the survey under way, then gives the newest answer there is: that one's,
    // if it came in time, otherwise the one before's.
    Answer answer(std::chrono::milliseconds wait);

private:
    void run();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool running_ = false;
    bool stop_ = false;
    Answer newest_ = Answer::None;
    // While the thread runs: its loop, and the event that wakes it to look at stop_.
    pw_loop* loop_ = nullptr;
    spa_source* wake_ = nullptr;
};
