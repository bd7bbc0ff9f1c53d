#include "sound/PulseToneLine.h"

#include "sound/PulseWaveOut.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

using Clock = tick::Clock;
using std::chrono::milliseconds;

namespace {

// A tone that cannot be placed by this long after its time is dropped, never played late: a server that
// was frozen, swamped or still connecting would otherwise play it whenever it came back, as a tone out of
// its time that the next tick then cuts (an audible click). Placing needs the stream ready and the
// server's answer on where it stands. A new stream took 1 to 33 ms to be ready on PulseAudio, also with
// the machine loaded; on PipeWire up to 370 ms with every core busy and several builds running beside it,
// since there a new stream waits for the session manager to link it; an answer on a stream already open
// takes a millisecond or two. Written at least the lead ahead, every tone a slow server can still start is
// placed, at most this tenth late, and a tone placed this late still ends long before the next tick.
constexpr milliseconds kLatestStart{100};

// How much further than the block the server reads at once a tone is written from its read position:
// what is closer may be read before the write arrives.
constexpr milliseconds kSafety{25};

// The latency the stream asks of the server: how far ahead of the sound card it may mix the stream.
// The server wakes about once per this much played for as long as the stream is open, and the stream
// stays open through the silence between tones so that its clock runs on; so the longer, the less the
// server spends on the program's behalf. PipeWire runs its whole graph at the smallest latency its
// streams ask for, and no longer than its largest quantum (2048 samples unless configured: 256 ms at
// 8 kHz, 43 ms at 48 kHz); a quarter of a second reaches that at 8 kHz and leaves shorter requests of
// other programs to decide. It must stay well below the lead, since what is mixed can no longer take a
// tone: PulseAudio takes it back where the sound card can rewind, PipeWire never.
constexpr milliseconds kMixAhead{256};

// A new stream starts playing at the server's next processing cycle after its first write, so where
// its first tone sounds is only as exact as that cycle is short: with kMixAhead a first tone on PipeWire
// at 8 kHz came up to a quarter of a second late. So a stream asks for this until its first tone is
// placed, then for kMixAhead; the tones after it go by the stream's own clock, which runs on
// unbroken as the latency changes.
constexpr milliseconds kFirstMixAhead{40};

// The server asks for more data each time this much has played: rarely, since every write queues far
// more than it asks for, and each request wakes the audio thread for nothing.
constexpr milliseconds kRequestEvery{30000};

// Each write queues the tone and silence up to this long after its onset: past the next tick, even
// one that is as late as kLatestStart, so that the stream never runs dry between tones and its clock
// runs on. A stream that does run dry (no further tick came) is closed.
constexpr milliseconds kSpan{5000};

// A tone is placed by its tick's due instant counted on from the last tone's place in samples, exact
// whatever the tick's own delay. That place is trusted while it lies this near to where the server's
// reported positions put the instant: PipeWire reports them a whole processing quantum at a time (up to
// kMixAhead), and the sound card's clock drifts slowly from the system's. Beyond it the tone goes where
// the positions say, and the tones after it follow from there.
constexpr milliseconds kGridSlack{400};

// A tone that the server stood still before is heard that much late, and the next one a period after
// it, if that is no more than this after its time: a tone that begins later ends too near the next tick,
// whose release would cut it.
constexpr milliseconds kLongestLate{700};

// A new stream's sink that started this much later than its first tone was placed for, or more, has its
// tone moved to where it sounds at its time: a suspended sink waking up (see onStartChecked).
constexpr milliseconds kLateStart{60};

// A tone that was placed is taken to be still sounding, and is cut when its handle is reset, until
// this long after it should have ended.
constexpr milliseconds kEndMargin{250};

// Taking a placed tone back is only safe while the server has certainly not read its first byte: it
// reads a stream up to the sink's latency ahead of what sounds, in blocks as long as the latency the
// stream asks for, and what it has read a sink that cannot rewind (PipeWire, a null sink without
// rewinds) plays whatever comes after. A flush reaches the server within milliseconds; the margin
// covers that and a latency that grew since the tone was placed.
constexpr milliseconds kWithdrawMargin{100};

std::int64_t bytesFor(const pa_sample_spec& spec, Clock::duration d)
{
    const std::int64_t frames = std::chrono::duration_cast<std::chrono::microseconds>(d).count() *
                                std::int64_t(spec.rate) / 1'000'000;
    return frames * std::int64_t(pa_frame_size(&spec));
}

Clock::duration durationOf(const pa_sample_spec& spec, std::int64_t bytes)
{
    return std::chrono::microseconds(bytes * 1'000'000 / std::int64_t(pa_bytes_per_second(&spec)));
}

// The server mixes as far ahead as the target length exceeds twice the request size, so that both stay
// apart by `mixAhead`; the stream starts as soon as a little is queued, which is always a whole span.
pa_buffer_attr bufferAttributes(const pa_sample_spec& spec, milliseconds mixAhead)
{
    pa_buffer_attr attr;
    attr.minreq = static_cast<std::uint32_t>(bytesFor(spec, kRequestEvery));
    attr.tlength = 2 * attr.minreq + static_cast<std::uint32_t>(bytesFor(spec, mixAhead));
    attr.maxlength = attr.tlength;
    attr.prebuf = static_cast<std::uint32_t>(bytesFor(spec, kSafety));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

// A stream given up before the server confirmed it: disconnect it as soon as it is confirmed, so that it
// never sounds. The context keeps its own reference until then.
void onAbandonedStreamState(pa_stream* stream, void*)
{
    if (pa_stream_get_state(stream) == PA_STREAM_READY)
        pa_stream_disconnect(stream);
}

void cancel(pa_operation*& operation)
{
    if (!operation)
        return;
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    operation = nullptr;
}

void cancelTiming(ToneLine* line)
{
    cancel(line->timing);
}

// Empties the stream at once: a tone on it stops sounding within the server's latency. Called with the
// loop locked.
void cut(ToneLine* line)
{
    line->pending.clear();
    line->firstTone.clear();
    cancelTiming(line);
    cancel(line->moveCheck);
    cancel(line->startCheck);
    line->forgetGrid();
    line->placed = false;
    if (line->stream && pa_stream_get_state(line->stream) == PA_STREAM_READY) {
        if (pa_operation* op = pa_stream_flush(line->stream, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

} // namespace

void stopUser(ToneLine* line)
{
    if (line->placed && Clock::now() < line->endsAt + kEndMargin)
        cut(line);
    line->pending.clear();
    line->placed = false;
}

bool withdrawWhole(ToneLine* line)
{
    if (!line->placed) {
        // Written but not yet placed (or nothing written): dropping it is all it takes.
        line->pending.clear();
        cancelTiming(line);
        return true;
    }
    if (Clock::now() + line->sinkLatency + kMixAhead + kWithdrawMargin >= line->onsetAt)
        return false;
    cut(line);
    return true;
}

bool tooLate(const ToneLine* line)
{
    return Clock::now() > line->due.value_or(line->writtenAt + kLead) + kLatestStart;
}

namespace {

// Writes silence from `from`, the tone at `at`, silence to a span after it, and notes where and when the
// tone sounds, from the read position and sink latency the server reported at `now`. Built straight in the
// buffers libpulse hands out (shared with the server where it can), a block at a time. The first block
// overwrites what is queued from `from` on: PulseAudio and PipeWire both replace the silence queued there
// after the last tone.
void writeTone(ToneLine* line, std::int64_t from, std::int64_t at, const std::vector<std::int16_t>& samples,
               Clock::time_point now, std::int64_t read, Clock::duration sinkLatency)
{
    const pa_sample_spec& spec = line->spec;
    const std::int64_t frame = std::int64_t(pa_frame_size(&spec));
    const std::int64_t tone = std::int64_t(samples.size() * sizeof(std::int16_t));
    const std::int64_t end = at + std::max(tone, bytesFor(spec, kSpan));
    const auto* toneBytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    for (std::int64_t pos = from; pos < end;) {
        void* buffer = nullptr;
        std::size_t size = std::size_t(end - pos);
        if (pa_stream_begin_write(line->stream, &buffer, &size) < 0 || !buffer || size == 0)
            break;
        const std::int64_t count = std::min(std::int64_t(size) / frame * frame, end - pos);
        if (count <= 0) {
            pa_stream_cancel_write(line->stream);
            break;
        }
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        std::memset(bytes, 0, std::size_t(count));
        const std::int64_t first = std::max(pos, at), last = std::min(pos + count, at + tone);
        if (first < last)
            std::memcpy(bytes + (first - pos), toneBytes + (first - at), std::size_t(last - first));
        if (pa_stream_write(line->stream, bytes, std::size_t(count), nullptr, pos == from ? from : 0,
                            pos == from ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
            pa_stream_cancel_write(line->stream); // a stream that failed: it is replaced at the next open
            break;
        }
        pos += count;
    }
    line->onset = at;
    line->toneEnd = at + tone;
    line->endsAt = now + sinkLatency + durationOf(spec, at + tone - read);
    line->onsetAt = now + sinkLatency + durationOf(spec, at - read);
    line->sinkLatency = sinkLatency;
}

// Writes the pending tone where it belongs on the stream, from the positions the server just reported.
// Called on the loop's thread.
void place(ToneLine* line)
{
    if (line->pending.empty())
        return;
    const pa_timing_info* info = pa_stream_get_timing_info(line->stream);
    if (!info || info->read_index_corrupt || info->write_index_corrupt) {
        line->pending.clear();
        return;
    }
    const pa_sample_spec& spec = line->spec;
    const std::int64_t frame = std::int64_t(pa_frame_size(&spec));
    const auto align = [frame](std::int64_t bytes) { return bytes / frame * frame; };
    const Clock::time_point now = Clock::now();
    const std::int64_t read = info->read_index;
    const std::int64_t written = info->write_index;
    const bool running = info->playing && written - read >= bytesFor(spec, kSafety);
    // The server has not yet read the last tone through, though this tick comes a period after it: it
    // stood still meanwhile (it was frozen), and that tone plays when it goes on, however late, since it
    // takes what it has queued at once and a cut would leave a piece of it sounding. So it plays whole,
    // and this one goes a period after it where that is near enough to its time, or at its time where
    // that is after the last one, and is left out otherwise.
    const bool stood = line->onsetDue && line->due && *line->due > *line->onsetDue && read < line->toneEnd;
    if (!stood && tooLate(line)) {
        line->pending.clear();
        return;
    }

    // Where the tick asks for its tone: what is at the read position now sounds after the sink's latency.
    const Clock::time_point wanted = line->due.value_or(line->writtenAt + kLead);
    const auto sinkLatency = std::chrono::microseconds(info->sink_usec);
    std::int64_t at = read + align(bytesFor(spec, wanted - now - sinkLatency));
    // The last tone's place plus the time between the two ticks' due instants, counted in samples, where
    // that is near enough to what the reported positions say, or where the server stood still.
    if ((running || stood) && line->onsetDue && line->due && *line->due > *line->onsetDue) {
        const std::int64_t onGrid = line->onset + bytesFor(spec, *line->due - *line->onsetDue);
        if (std::abs(onGrid - at) <= bytesFor(spec, kGridSlack) ||
            (stood && onGrid - at <= bytesFor(spec, kLongestLate))) {
            at = onGrid;
        } else if (stood && at < line->toneEnd) {
            line->pending.clear();
            return;
        }
    }
    // A tick later than the lead plays at once, yet beyond what the server may take at its next read:
    // it takes up to the stream's latency in one go (pipewire-pulse a whole quantum, and the position
    // it reports lags what its data thread took while its main thread is busy), and a tone written
    // into a block already taken would lose its first samples. A running stream had a tone placed, so
    // it asks for kMixAhead. A stream that ran dry starts again from its end.
    at = running || stood ? std::max(at, read + align(bytesFor(spec, kMixAhead + kSafety))) : std::max(at, written);

    // Placed from positions the server gave after any move, the new tone ends the question of whether
    // the last one may still play, and where a new stream's first one goes.
    cancel(line->moveCheck);
    cancel(line->startCheck);
    line->firstTone.clear();
    line->onsetDue = line->due;
    writeTone(line, std::min(at, written), at, line->pending, now, read, sinkLatency);
    line->placed = true;
    if (line->settled) {
        line->pending.clear();
    } else {
        // A new stream's first tone was placed before the stream ran: pipewire-pulse reports the sink's
        // latency only from its first cycle on. The tone is kept until the stream has started, and moved
        // if the latency then says it would sound out of its time (see onLineStarted).
        line->settled = true;
        line->firstTone = std::move(line->pending);
        line->pending.clear();
    }
}

void onTiming(pa_stream*, int success, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->timing) {
        pa_operation_unref(line->timing);
        line->timing = nullptr;
    }
    if (success)
        place(line);
    else
        line->pending.clear();
}

} // namespace

void requestPlacement(ToneLine* line)
{
    if (line->pending.empty() || line->timing || !line->stream ||
        pa_stream_get_state(line->stream) != PA_STREAM_READY)
        return;
    line->timing = pa_stream_update_timing_info(line->stream, &onTiming, line);
    if (!line->timing)
        line->pending.clear();
}

bool usable(const ToneLine* line)
{
    if (!line->stream)
        return true; // waiting for the connection
    const pa_stream_state_t state = pa_stream_get_state(line->stream);
    return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
}

namespace {

void onLineState(pa_stream* stream, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        requestPlacement(line);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        line->device->retire(line);
        break;
    default:
        break;
    }
}

// The stream ran dry: no tick came for a whole span, or a cut emptied it. It is closed, so that the
// sound card may sleep; the next tone opens a new one.
void onLineUnderflow(pa_stream*, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->pending.empty() && !line->timing)
        line->device->retire(line);
}

// The server's answer after a move: the last tone is taken back if the server cannot have read any of it
// yet (the same margin as for 停止), and plays on otherwise, unless the move held the stream up so long
// that the tone would now end out of its time.
void onMoveChecked(pa_stream* stream, int success, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->moveCheck) {
        pa_operation_unref(line->moveCheck);
        line->moveCheck = nullptr;
    }
    if (!line->placed)
        return;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (!info || info->read_index_corrupt) {
        cut(line);
        return;
    }
    const std::int64_t read = info->read_index;
    if (line->onset - read > bytesFor(line->spec, kMixAhead + kWithdrawMargin)) {
        cut(line);
        return;
    }
    const Clock::time_point endsNow = Clock::now() + std::chrono::microseconds(info->sink_usec) +
                                      durationOf(line->spec, line->toneEnd - read);
    if (endsNow > line->endsAt + kEndMargin)
        cut(line);
}

// The server moved the stream to another sink: the default one changed, or the one it played on went
// and a stand-in that sounds nowhere took its place until a real one came back. The grid was kept on the
// old sink's clock, so the next tick places its tone afresh. A tone placed before the move may not simply
// be cut: pipewire-pulse announces a move once the stream is linked to the new sink, by which time that
// sink may have read the tone's first quantum, and a cut would leave a piece of the tone sounding. Only
// the server's read position tells, so it is asked.
void onLineMoved(pa_stream* stream, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    line->forgetGrid();
    if (!line->placed || Clock::now() >= line->endsAt + kEndMargin)
        return;
    cancel(line->moveCheck);
    line->moveCheck = pa_stream_update_timing_info(stream, &onMoveChecked, line);
    if (!line->moveCheck)
        cut(line);
}

} // namespace

// The server's positions once a new stream has started: its first tone was placed before the stream ran,
// when the server knew neither the sink's latency (a Bluetooth sink's 200 ms) nor when the sink would start
// (one that was suspended takes up to half a second). If the server cannot have begun to read it, it is
// written again where it sounds at its time; then the stream asks for its long latency.
void onStartChecked(pa_stream* stream, int success, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->startCheck) {
        pa_operation_unref(line->startCheck);
        line->startCheck = nullptr;
    }
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (info && !info->read_index_corrupt && line->placed && !line->firstTone.empty()) {
        const pa_sample_spec& spec = line->spec;
        const std::int64_t frame = std::int64_t(pa_frame_size(&spec));
        const Clock::time_point now = Clock::now();
        const std::int64_t read = info->read_index;
        const auto sinkLatency = std::chrono::microseconds(info->sink_usec);
        const auto align = [frame](std::int64_t bytes) { return bytes / frame * frame; };
        const std::int64_t unread = align(read + bytesFor(spec, kFirstMixAhead + kSafety));
        // By the latency that was not known: exact, since the stream's own clock has run on from the
        // place. By the read position now, where the sink started late: that position lags the sink by
        // up to a processing quantum (tens of milliseconds), so it is taken only for a start later still.
        const std::int64_t byLatency = line->onset - align(bytesFor(spec, sinkLatency - line->sinkLatency));
        const Clock::time_point wanted = line->due.value_or(line->writtenAt + kLead);
        const std::int64_t byPosition = read + align(bytesFor(spec, wanted - now - sinkLatency));
        const std::int64_t moved =
            std::max(byLatency - byPosition > bytesFor(spec, kLateStart) ? byPosition : byLatency, unread);
        if (line->onset >= unread && std::abs(moved - line->onset) >= bytesFor(spec, milliseconds(2)))
            writeTone(line, std::min(moved, line->onset), moved, line->firstTone, now, read, sinkLatency);
    }
    line->firstTone.clear();
    const pa_buffer_attr attr = bufferAttributes(line->spec, kMixAhead);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void onLineStarted(pa_stream* stream, void* userdata)
{
    auto* line = static_cast<ToneLine*>(userdata);
    if (line->firstTone.empty() || line->startCheck)
        return;
    line->startCheck = pa_stream_update_timing_info(stream, &onStartChecked, line);
}

// Called with the loop locked and the context ready.
void openStream(ToneLine* line, pa_context* context)
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "トーン");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    line->stream = pa_stream_new_with_proplist(context, "トーン", &line->spec, nullptr, properties);
    pa_proplist_free(properties);
    if (!line->stream)
        return;
    pa_stream_set_state_callback(line->stream, &onLineState, line);
    pa_stream_set_underflow_callback(line->stream, &onLineUnderflow, line);
    pa_stream_set_moved_callback(line->stream, &onLineMoved, line);
    pa_stream_set_started_callback(line->stream, &onLineStarted, line);
    const pa_buffer_attr attr = bufferAttributes(line->spec, kFirstMixAhead);
    if (pa_stream_connect_playback(line->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        pa_stream_set_state_callback(line->stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(line->stream, nullptr, nullptr);
        pa_stream_set_moved_callback(line->stream, nullptr, nullptr);
        pa_stream_set_started_callback(line->stream, nullptr, nullptr);
        pa_stream_unref(line->stream);
        line->stream = nullptr;
    }
}

// Called with the loop locked.
void closeStream(ToneLine* line)
{
    cancelTiming(line);
    cancel(line->moveCheck);
    cancel(line->startCheck);
    if (pa_stream* stream = line->stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_started_callback(stream, nullptr, nullptr);
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr))
                pa_operation_unref(op);
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_CREATING:
            pa_stream_set_state_callback(stream, &onAbandonedStreamState, nullptr);
            break;
        default:
            break;
        }
        pa_stream_unref(stream);
    }
    line->stream = nullptr;
}
