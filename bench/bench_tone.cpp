// Prints how long synthesis and a whole tick take, per tone: the tick runs on the GUI thread, so its
// cost is what a click or a repaint may wait behind. Each measured tick releases a stream that the
// server has confirmed and is playing, as every tick but the first does in the program; ticks fired
// back to back would only give up streams still being created, which costs less.

#include "sound/PulseWaveOut.h"
#include "tests/support/SoundServer.h"
#include "tone/Playback.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Host : ToneHost {
    FrequencyChoice choice{};
    std::optional<FrequencyChoice> selectedFrequency() const override { return choice; }
    void setTickInterval(unsigned) override {}
};

struct Figures {
    double median, p95, worst;
};

// `between` runs after each measured call and is not timed.
template <typename F, typename G> Figures measure(int runs, F&& body, G&& between)
{
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        body();
        us.push_back(double(t.nsecsElapsed()) / 1000.0);
        between();
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100], us.back()};
}

bool isSounding(const QByteArray& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return quint8(c) != 0x80; });
}

const char* nameOf(FrequencyChoice c)
{
    switch (c) {
    case FrequencyChoice::MidAlpha: return "MidAlpha";
    case FrequencyChoice::Alpha3: return "Alpha3";
    case FrequencyChoice::Alpha1: return "Alpha1";
    }
    return "?";
}

} // namespace

int main()
{
    SoundServer server;
    if (!server.start()) {
        std::fprintf(stderr, "could not start a sound server\n");
        return 1;
    }
    useSoundServer(server);
    PulseWaveOut device;
    // One tone first, so that the connection is up, as it is by the first tick in the program.
    {
        Host host;
        Playback playback(device);
        const qint64 from = server.captured();
        playback.Timer1Timer(host);
        if (!server.waitForSound(from, 1)) {
            std::fprintf(stderr, "no tone reached the sound server\n");
            return 1;
        }
    }
    int unheard = 0;

    std::printf("%-9s %28s %34s\n", "", "synthesizeTone (us)", "tick on a real server (us)");
    std::printf("%-9s %9s %9s %9s %11s %11s %11s\n", "choice", "median", "p95", "worst", "median", "p95", "worst");
    for (FrequencyChoice choice : {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3, FrequencyChoice::Alpha1}) {
        ToneBuffer buffer;
        const Figures synth = measure(500, [&] { synthesizeTone(choice, buffer); }, [] {});
        Host host;
        host.choice = choice;
        Playback playback(device);
        qint64 from = 0;
        const Figures tick = measure(
            40,
            [&] {
                from = server.captured();
                playback.Timer1Timer(host);
            },
            [&] {
                // A third of a second at the sink: the server has long confirmed the new stream, which
                // is still playing when the next tick releases it.
                if (!server.waitForSize(from + 2400) || !isSounding(server.capture(from + 2300, 100)))
                    ++unheard;
            });
        std::printf("%-9s %9.1f %9.1f %9.1f %11.1f %11.1f %11.1f\n", nameOf(choice), synth.median, synth.p95,
                    synth.worst, tick.median, tick.p95, tick.worst);
    }
    if (unheard) {
        std::fprintf(stderr, "%d of the measured tones never reached the sink\n", unheard);
        return 1;
    }
    return 0;
}
