// The reference for CPU, wake-ups and onsets: a plain libpulse client that plays the same kind of tone,
// one 16000-byte 8-bit tone every 4.1 s on one pa_simple stream, woken by an absolute clock. Its buffer
// holds a whole tone and the server asks for data once per tone (the server's default asks every few
// milliseconds, which is what a careless client pays; --default-buffer shows that). Runs until it is
// ended. Not used by the program.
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
    std::vector<std::uint8_t> tone(16000);
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = std::uint8_t(int(std::sin(2 * std::numbers::pi * double(n % 800) / 800.0) * 128.0 + 127.5) & 0xFF);

    const pa_sample_spec spec{PA_SAMPLE_U8, 8000, 1};
    const auto whole = std::uint32_t(tone.size());
    const pa_buffer_attr attr{std::uint32_t(-1), whole, whole, whole, std::uint32_t(-1)}; // max, target, prebuf, minreq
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
        if (pa_simple_write(stream, tone.data(), tone.size(), &error) < 0 ||
            pa_simple_drain(stream, &error) < 0) {
            std::fprintf(stderr, "bench_pulseref: %s\n", pa_strerror(error));
            break;
        }
        addMs(next, 4100);
    }
    pa_simple_free(stream);
    return 0;
}
