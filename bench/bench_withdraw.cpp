// Prints how long before a tone's time 停止 can still take the tone back: for each output, 停止 is
// pressed at a sweep of instants before a tick's tone is due, and each try says whether the tone was
// taken back or left to play whole (a tone is never cut). Natively a tone is taken back until the
// graph asks for the cycle that holds its first sample, so the figure follows the graph's cycle and the
// output's latency; through libpulse until the server may have read it. Each output is a private
// PipeWire stack of its own:
//   native, 8 kHz graph, 256 ms cycle    the stream's own longest request decides the cycle
//   native, 48 kHz graph                 the cycle is the largest quantum, 2048 samples (43 ms)
//   native, 200 ms output                tests/support/slow_sink reporting 200 ms, 8 kHz graph
//   libpulse, 8 kHz graph, 256 ms cycle  through pipewire-pulse
//   libpulse, 200 ms output
//
//   bench_withdraw [--step=MS] [--from=MS] [--tries=N]
// From --from ms before (default 700) down to 0 in steps of --step (default 50), N tries each
// (default 1). -1 means none.

#include "sound/TickTime.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneBytes.h"
#include "tone/Playback.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

struct Output {
    const char* name;
    bool native;
    int rate;
    int slowLatencyMs; // 0: the null sink
};

int argument(const QStringList& args, const QString& name, int fallback)
{
    for (const QString& a : args)
        if (a.startsWith(name + QLatin1Char('=')))
            return a.mid(name.size() + 1).toInt();
    return fallback;
}

// One 停止 `before` ahead of a tick's tone: true if it took the tone back.
bool tryOnce(Playback& playback, FixedChoiceHost& host, milliseconds lead, milliseconds before)
{
    const tick::Clock::time_point due = tick::Clock::now() + lead;
    {
        const tick::Scope scope({due, lead});
        playback.Timer1Timer(host);
    }
    std::this_thread::sleep_until(due - before);
    playback.withdrawToneNotYetDue();
    const bool withdrawn = !playback.heldStream();
    // A tone left to play ends, and the stream rests, before the next try.
    std::this_thread::sleep_until(due + milliseconds(2600));
    playback.releaseToneStream();
    return withdrawn;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int step = std::max(5, argument(args, QStringLiteral("--step"), 50));
    const int from = argument(args, QStringLiteral("--from"), 700);
    const int tries = std::max(1, argument(args, QStringLiteral("--tries"), 1));
    const std::vector<Output> outputs{
        {"native, 8 kHz graph, 256 ms cycle", true, 8000, 0},
        {"native, 48 kHz graph", true, 48000, 0},
        {"native, 200 ms output", true, 8000, 200},
        {"libpulse, 8 kHz graph, 256 ms cycle", false, 8000, 0},
        {"libpulse, 200 ms output", false, 8000, 200},
    };
    std::printf("停止 at each instant before a tone's time: + taken back, o left to play whole\n");
    for (const Output& output : outputs) {
        SoundServer server(QStringLiteral("pipewire"), output.rate);
        // The capture asks for more than the largest quantum: the stream's own request sets the cycle.
        server.setCaptureLatency(400);
        if (!server.start()) {
            std::printf("%s: the stack did not start: %s\n", output.name, qPrintable(server.startError()));
            continue;
        }
        useSoundServer(server);
        if (output.slowLatencyMs > 0 && !server.useSlowSink(output.slowLatencyMs)) {
            std::printf("%s: the slow output did not start\n", output.name);
            continue;
        }
        qputenv("VERUMINA_AUDIO", output.native ? "pipewire" : "pulse");
        const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
        FixedChoiceHost host;
        Playback playback(*device);
        const milliseconds lead(device->waveOutLeadMs());
        // The stream settled: one tone played before the sweep.
        tryOnce(playback, host, lead, milliseconds(-100));
        int closestTakenBack = -1; // ms before its time
        int furthestLeft = -1;
        std::printf("%-38s", output.name);
        for (int before = from; before >= 0; before -= step) {
            for (int t = 0; t < tries; ++t) {
                const bool withdrawn = tryOnce(playback, host, lead, milliseconds(before));
                std::printf("%c", withdrawn ? '+' : 'o');
                std::fflush(stdout);
                if (withdrawn)
                    closestTakenBack = before;
                else
                    furthestLeft = std::max(furthestLeft, before);
            }
        }
        std::printf("\n%-38s closest taken back: %d ms before its time; furthest left to play: %d ms before\n", "",
                    closestTakenBack, furthestLeft);
    }
    return 0;
}
