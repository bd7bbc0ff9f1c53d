#pragma once

// The server streams that PulseWaveOut plays its tones on, and how a tone is placed on one: written
// where it belongs on the stream's own sample clock, into the silence the stream plays between tones.
// Only for PulseWaveOut; everything here runs with the loop locked or on the loop's thread.

#include "sound/TickTime.h"

#include <pulse/sample.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class PulseWaveOut;
struct PulseHandle;
struct pa_context;
struct pa_operation;
struct pa_stream;

// The least a tone is written before it is to sound: a tick that ran less early than this has its tone
// sound this long after it was written. It is the room a tick has to run late on a busy machine and still
// find its tone's place on the stream not yet played, which is the lead less what the server has already
// mixed (up to a quarter of a second, see kMixAhead). Tens of milliseconds are usual with every core
// taken; a tick held up by 230 ms was seen with two CPU hogs starting on a two-core machine just after a
// large build. A new stream on PipeWire also fits in it, so the first tone is on time there too; the
// program's first tick, a second after the press, runs only this early. Later ticks run earlier
// (server_wave::kTickAdvance), which leaves room for a sink's latency besides; 停止 pressed within that
// advance takes back the tone already written, where it can be taken back whole.
inline constexpr std::chrono::milliseconds kLead{500};

// One stream on the server, used by one open handle at a time and handed from a closed handle to the
// next one opened.
struct ToneLine {
    using Clock = tick::Clock;

    PulseWaveOut* device = nullptr;
    pa_sample_spec spec{};
    pa_stream* stream = nullptr;
    PulseHandle* user = nullptr;
    pa_operation* timing = nullptr; // a placement waiting for the server's positions
    pa_operation* moveCheck = nullptr; // after a move, a tone's fate waiting for the server's positions
    pa_operation* startCheck = nullptr; // once the stream started, its first tone's place to check

    // Written and waiting to be placed.
    std::vector<std::int16_t> pending;
    Clock::time_point writtenAt;
    std::optional<Clock::time_point> due; // when the tone should sound, if a tick asked for it

    // The last tone placed: its first byte on the stream and the byte after its last, the tick it was
    // due for, when it ends.
    std::int64_t onset = -1;
    std::int64_t toneEnd = -1;
    std::optional<Clock::time_point> onsetDue;
    Clock::time_point endsAt;
    // When the last tone placed should begin to sound, and the sink's latency the server reported then.
    Clock::time_point onsetAt;
    Clock::duration sinkLatency{};
    bool placed = false; // a tone of the current user may still sound
    bool settled = false; // its first tone is placed
    // That first tone, while it may still move: a stream reports its sink's latency only once it runs.
    std::vector<std::int16_t> firstTone;

    // No later tone is counted on from the last one's place, which stays known.
    void forgetGrid() { onsetDue.reset(); }
};

// Opens the line's stream on a ready connection; the stream stays null if the server refused it.
void openStream(ToneLine* line, pa_context* context);
// Closes the line's stream so that nothing more of it sounds.
void closeStream(ToneLine* line);
// Whether the line can still play a tone: its stream is being made or ready, or waits for the connection.
bool usable(const ToneLine* line);
// Whether the pending tone was written too long ago to be placed now.
bool tooLate(const ToneLine* line);
// Asks the server where the stream stands; the tone is placed when it answers.
void requestPlacement(ToneLine* line);
// Nothing more of what the line's user wrote sounds: a tone still waiting is dropped, one that may
// still be sounding is cut. Called with the loop locked.
void stopUser(ToneLine* line);
// Takes back the user's tone if the server cannot have read any of it yet, and says whether nothing of
// it will sound; one it may have begun to read is left to play whole. Called with the loop locked.
bool withdrawWhole(ToneLine* line);
