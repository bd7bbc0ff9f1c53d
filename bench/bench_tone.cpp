// Prints how long synthesis and a whole tick take, per tone: the tick runs on the GUI thread, so its
// cost is what a click or a repaint may wait behind.

#include "platform/PulseWaveOut.h"
#include "tests/support/SoundServer.h"
#include "tone/Playback.h"

#include <QElapsedTimer>
#include <QThread>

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

template <typename F> Figures measure(int runs, F&& body)
{
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        body();
        us.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100], us.back()};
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
    QThread::msleep(200); // let the connection settle, as it has by the first tick in the program

    std::printf("%-9s %28s %34s\n", "", "synthesizeTone (us)", "tick on a real server (us)");
    std::printf("%-9s %9s %9s %9s %11s %11s %11s\n", "choice", "median", "p95", "worst", "median", "p95", "worst");
    for (FrequencyChoice choice : {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3, FrequencyChoice::Alpha1}) {
        ToneBuffer buffer;
        const Figures synth = measure(500, [&] { synthesizeTone(choice, buffer); });
        Host host;
        host.choice = choice;
        Playback playback(device);
        const Figures tick = measure(40, [&] { playback.Timer1Timer(host); });
        std::printf("%-9s %9.1f %9.1f %9.1f %11.1f %11.1f %11.1f\n", nameOf(choice), synth.median, synth.p95,
                    synth.worst, tick.median, tick.p95, tick.worst);
    }
    return 0;
}
