// The reference for CPU, wake-ups and onsets: a plain libpulse client that plays the same tone, 16000
// samples every 4.1 s (the first after FIRST_TICK_MS), woken by an absolute clock. Each tick opens a
// stream on the one connection, writes the whole tone once the stream is ready, drains it and closes
// it: the plainest way that plays whole tones on PulseAudio and pipewire-pulse alike (a stream left
// open between tones runs on through the silence on pipewire-pulse, and the next tone loses its start).
// Buffering is the server's default but for a target that holds the whole tone. Runs until it is ended.
// Not used by the program.
//
//   bench_pulseref [FIRST_TICK_MS=1000]

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

// The 8-bit samples widened to 16 bits, as the program hands them over: pipewire-pulse fills a
// running-dry 8-bit stream with zero bytes, a full negative level instead of silence.
std::vector<std::int16_t> tone;

void addMs(timespec& t, long ms)
{
    t.tv_nsec += (ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
}

void onDrained(pa_stream* stream, int, void*)
{
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void onStreamState(pa_stream* stream, void*)
{
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        pa_stream_write(stream, tone.data(), tone.size() * sizeof tone[0], nullptr, 0, PA_SEEK_RELATIVE);
        if (pa_operation* op = pa_stream_drain(stream, onDrained, nullptr))
            pa_operation_unref(op);
        break;
    case PA_STREAM_FAILED:
        std::fprintf(stderr, "bench_pulseref: a stream failed\n");
        pa_stream_unref(stream);
        break;
    default:
        break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const long firstMs = argc > 1 ? std::atol(argv[1]) : 1000;
    std::signal(SIGTERM, [](int) { stopping = 1; });
    tone.resize(16000);
    for (size_t n = 0; n < tone.size(); ++n) {
        const int u8 = int(std::sin(2 * std::numbers::pi * double(n % 800) / 800.0) * 128.0 + 127.5) & 0xFF;
        tone[n] = std::int16_t((u8 - 128) * 256);
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
    const auto unset = std::uint32_t(-1);
    const pa_buffer_attr attr{unset, std::uint32_t(tone.size() * sizeof tone[0]), unset, unset, unset};

    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bench_pulseref");
    pa_context_set_state_callback(
        context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop);
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            std::fprintf(stderr, "bench_pulseref: %s\n", pa_strerror(pa_context_errno(context)));
            pa_threaded_mainloop_unlock(loop);
            return 1;
        }
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    addMs(next, firstMs);
    while (!stopping) {
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
            continue;
        pa_threaded_mainloop_lock(loop);
        if (pa_stream* stream = pa_stream_new(context, "tone", &spec, nullptr)) {
            pa_stream_set_state_callback(stream, onStreamState, nullptr);
            pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr);
        }
        pa_threaded_mainloop_unlock(loop);
        addMs(next, 4100);
    }
    pa_threaded_mainloop_lock(loop);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return 0;
}
