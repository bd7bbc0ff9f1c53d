// The reference for CPU, wake-ups and onsets: a plain libpulse client that plays the same tone, 16000
// samples every 4.1 s on one pa_simple stream, woken by an absolute clock. Its buffer
// holds a whole tone and the server asks for more a quarter of a tone at a time (the server's default
// asks every few milliseconds; --default-buffer shows what that costs). pa_simple also keeps the
// stream's timing up to date, a few round trips a second. Runs until it is ended. Not used by the
// program.
//
//   bench_pulseref [--default-buffer] [FIRST_TICK_MS=1000]

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void addMs(timespec& t, long ms)
{
    t.tv_nsec += (ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
}

} // namespace

int main(int argc, char** argv)
{
    bool defaultBuffer = false;
    long firstMs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--default-buffer") == 0)
            defaultBuffer = true;
        else
            firstMs = std::atol(argv[i]);
    }
    std::signal(SIGTERM, [](int) { stopping = 1; });
    // The 8-bit samples widened to 16 bits, as the program hands them over: pipewire-pulse fills a
    // running-dry 8-bit stream with zero bytes, a full negative level instead of silence.
    std::vector<std::int16_t> tone(16000);
    for (size_t n = 0; n < tone.size(); ++n) {
        const int u8 = int(std::sin(2 * std::numbers::pi * double(n % 800) / 800.0) * 128.0 + 127.5) & 0xFF;
        tone[n] = std::int16_t((u8 - 128) * 256);
    }

    const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
    const auto whole = std::uint32_t(tone.size() * sizeof tone[0]);
    // max, target, prebuf, minreq. A server may hold less than a whole tone (pipewire-pulse does): it asks
    // for the rest a quarter of a tone at a time. The prebuffer, a quarter of a tone, stops the stream
    // on PulseAudio when a tone has played out and starts it again with the next one's first sample; it
    // must not exceed what the server holds, or the stream would never start. pipewire-pulse keeps the
    // stream running instead, and every tone after the first loses its start: on PipeWire this client
    // is a reference for CPU and wake-ups only.
    const auto unset = std::uint32_t(-1);
    const pa_buffer_attr attr{unset, whole, whole / 4, whole / 4, unset};
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "bench_pulseref", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                      defaultBuffer ? nullptr : &attr, &error);
    if (!stream) {
        std::fprintf(stderr, "bench_pulseref: %s\n", pa_strerror(error));
        return 1;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    addMs(next, firstMs);
    while (!stopping) {
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR)
            continue;
        if (pa_simple_write(stream, tone.data(), tone.size() * sizeof tone[0], &error) < 0 ||
            pa_simple_drain(stream, &error) < 0) {
            std::fprintf(stderr, "bench_pulseref: %s\n", pa_strerror(error));
            break;
        }
        addMs(next, 4100);
    }
    pa_simple_free(stream);
    return 0;
}
