// Leaves the built program playing for a number of minutes as a user would (a private Xvfb with openbox,
// a private sound server with a null sink and a capture, a click on 再生 through xdotool). Every minute it
// prints the program's RSS, open fds and threads and how the tones heard so far came out; every tone in
// the capture is compared byte for byte with the expected one and classed as exact, with a gap (silence
// inside it, the rest whole), cut short, or otherwise different; the intervals between tones show doubled
// or missing tones and how far each start is off the 4.1 s grid.
//
//   bench_soak [--program=PATH] [--minutes=15] [--pipewire] [--load] [--reference] [--keep-capture=FILE]
//
// --load runs `stress-ng --cpu 2` for the whole soak (bounded by its own timeout, and ended at the end).
// --reference plays the plain libpulse client (bench_pulseref, a stream per tone) instead of the program,
// to see how the same server and load treat a client that is not ours.
// Asserts nothing: it prints figures. It re-runs itself under tests/support/with-x11.sh.

#include "bench/BenchSupport.h"
#include "tests/support/SoundServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace bench;

namespace {

struct Counts {
    int exact = 0, gap = 0, dropout = 0, cut = 0, differs = 0;
};

Counts count(const std::vector<HeardTone>& tones)
{
    Counts c;
    for (const HeardTone& t : tones) {
        switch (t.kind) {
        case HeardTone::Exact: ++c.exact; break;
        case HeardTone::Gap: ++c.gap; break;
        case HeardTone::Dropout: ++c.dropout; break;
        case HeardTone::Cut: ++c.cut; break;
        case HeardTone::Differs: ++c.differs; break;
        }
    }
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    ensurePrivateX11(argc, argv);
    QCoreApplication app(argc, argv);
    const Options options(argc, argv);
    const QStringList bad =
        options.unknown({"--program", "--minutes", "--pipewire", "--load", "--reference", "--keep-capture", "--help"});
    if (!bad.isEmpty() || options.flag("--help")) {
        std::fprintf(stderr, "usage: bench_soak [--program=PATH] [--minutes=15] [--pipewire] [--load] [--reference] "
                             "[--keep-capture=FILE]\n");
        return 2;
    }
    const bool reference = options.flag("--reference");
    const QString program = reference ? QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() +
                                            QStringLiteral("/bench_pulseref")
                                      : findProgram(options.text("--program"), argv[0]);
    if (program.isEmpty()) {
        std::fprintf(stderr, "no verumina next to this benchmark; give --program=PATH\n");
        return 2;
    }
    const int minutes = std::max(1, int(options.number("--minutes", 15)));
    const bool load = options.flag("--load");

    const bool pipewire = options.flag("--pipewire");
    SoundServer server(pipewire ? QStringLiteral("pipewire") : QStringLiteral("pulseaudio"));
    // The capture must not decide PipeWire's quantum: the client played does, as on a desktop. (Its
    // bytes then arrive a second at a time, which matters to nothing measured here.)
    if (pipewire)
        server.setCaptureLatency(1000);
    if (!server.start()) {
        std::fprintf(stderr, "no sound server: %s\n", qPrintable(server.startError()));
        return 1;
    }
    endEverythingOnInterrupt(server);
    const QStringList env{QStringLiteral("PULSE_SERVER=") + server.address(),
                          runtimeDirIn(server)};

    std::optional<CpuLoad> stress;
    if (load)
        stress.emplace(minutes * 60 + 60, 2);
    // The reference starts playing by itself, its first tone a second after it starts, as the program's
    // comes a second after the press.
    qint64 pressByte = server.captured();
    const Spawned run = reference ? spawn({program, QStringLiteral("1000")}, env) : spawn({program}, env);
    double pressMs = run.afterMs;
    ProgramWindow window;
    if (!reference) {
        if (!run.pid || !window.find(run.pid)) {
            std::fprintf(stderr, "the program's window did not appear\n");
            end(run.pid);
            return 1;
        }
        window.chooseRadio(1);
        QThread::msleep(1000);
    }
    const ProcessSample before = sample(run.pid);
    if (!reference) {
        pressByte = server.captured();
        window.pressPlayStop();
        pressMs = nowMs();
    }
    ToneScanner scanner(server, expectedTone(), pressByte);

    std::printf("bench_soak: %s%s\nsound server: %s%s; %d minutes\n\n", qPrintable(program),
                reference ? " (the reference, a stream per tone)" : "", qPrintable(server.kind()),
                load ? ", stress-ng --cpu 2 throughout" : "", minutes);
    std::printf("%6s %8s %8s %5s %7s %9s %6s %6s %5s %8s %5s %8s\n", "minute", "RSS MB", "peak MB", "fds", "threads",
                "CPU s", "tones", "exact", "gap", "dropout", "cut", "differs");
    const auto line = [&](const char* label, const ProcessSample& s) {
        const Counts c = count(scanner.tones());
        std::printf("%6s %8.1f %8.1f %5d %7d %9.3f %6d %6d %5d %8d %5d %8d\n", label, double(s.rssKb) / 1024,
                    double(s.hwmKb) / 1024, s.fds, s.threads, double(s.cpuNs()) / 1e9, int(scanner.tones().size()),
                    c.exact, c.gap, c.dropout, c.cut, c.differs);
        std::fflush(stdout);
    };
    line("0", before);
    std::vector<ProcessSample> samples;
    for (int m = 1; m <= minutes; ++m) {
        sleepUntilMs(pressMs + m * 60000.0);
        if (!alive(run.pid)) {
            std::printf("the program ended during minute %d\n", m);
            break;
        }
        samples.push_back(sample(run.pid));
        scanner.scan();
        line(qPrintable(QString::number(m)), samples.back());
    }

    // 停止 lets the sounding tone finish; then everything heard is scanned and the program closed. The
    // reference is ended between tones, once its last one has played.
    double stopMs = nowMs();
    int code = -1;
    if (reference) {
        const double sinceFirst = stopMs - (pressMs + 1000);
        stopMs = pressMs + 1000 + (std::floor(sinceFirst / 4100.0) + 0.7) * 4100.0;
        sleepUntilMs(stopMs);
        end(run.pid);
        code = 0;
        QThread::msleep(500);
        scanner.scan(true);
    } else {
        window.pressPlayStop();
        QThread::msleep(3000);
        scanner.scan(true);
        window.closeByKey();
        if (!waitExit(run.pid, 10000, &code))
            end(run.pid);
    }
    stress.reset();

    const std::vector<HeardTone>& tones = scanner.tones();
    std::vector<qint64> starts;
    for (const HeardTone& t : tones)
        starts.push_back(t.start);
    const Counts c = count(tones);
    const Intervals iv = intervalsOf(starts);
    // Ticks from the first (1 s after the press) up to the stop press.
    const int expected = int(std::floor((stopMs - pressMs - 1000) / 4100.0)) + 1;
    std::printf("\nsummary (%s%s, %d minutes)\n", qPrintable(server.kind()), load ? ", loaded" : "", minutes);
    std::printf("  tones seen %zu (ticks until the stop: about %d): exact %d, with a gap %d (late rest %d, "
                "samples lost %d), cut %d, differing %d\n",
                tones.size(), expected, c.exact, c.gap + c.dropout, c.gap, c.dropout, c.cut, c.differs);
    std::printf("  intervals %d: off the 4100 ms grid by %.3f .. %.3f ms, sd %.3f ms, %d beyond 5 ms; "
                "doubled %d, missing %d\n",
                iv.count, iv.minDevMs, iv.maxDevMs, iv.stddevMs, iv.over5Ms, iv.doubled, iv.missing);
    int listed = 0;
    for (const HeardTone& t : tones) {
        if (t.kind == HeardTone::Exact)
            continue;
        if (listed++ == 20) {
            std::printf("  ...\n");
            break;
        }
        QString detail;
        if (t.kind == HeardTone::Gap)
            detail = QStringLiteral(", then %1 samples of silence, then the rest").arg(t.gapBytes);
        else if (t.kind == HeardTone::Dropout)
            detail = QStringLiteral(", %1 samples of silence inside it in all, %2 samples of it never came")
                         .arg(t.gapBytes)
                         .arg(t.missing);
        else
            detail = QStringLiteral(", then %1 silent samples%2").arg(t.silentAfter)
                         .arg(t.capturedToEnd ? QString() : QStringLiteral(" (the capture ends soon after)"));
        std::printf("  tone at %.3f s after the press (byte %lld): %s, %lld samples heard as expected%s\n",
                    double(t.start - pressByte) / 8000.0, qint64(t.start), kindName(t.kind), qint64(t.played),
                    qPrintable(detail));
    }
    const QString keep = options.text("--keep-capture");
    if (!keep.isEmpty() || c.exact != int(tones.size())) {
        // Kept for a closer look at what was heard; the server's directory goes with it.
        const QString path = keep.isEmpty() ? QStringLiteral("/tmp/bench_soak-%1.raw").arg(getpid()) : keep;
        QFile::remove(path);
        if (QFile::copy(server.directory() + QStringLiteral("/capture.raw"), path))
            std::printf("  the capture (u8, 8000 Hz, mono; the press at byte %lld) is kept in %s\n", pressByte,
                        qPrintable(path));
    }
    if (!samples.empty()) {
        const ProcessSample& first = samples.front();
        const ProcessSample& last = samples.back();
        std::printf("  minute 1 -> %zu: RSS %.1f -> %.1f MB, peak %.1f -> %.1f MB, fds %d -> %d, threads %d -> %d\n",
                    samples.size(), double(first.rssKb) / 1024, double(last.rssKb) / 1024, double(first.hwmKb) / 1024,
                    double(last.hwmKb) / 1024, first.fds, last.fds, first.threads, last.threads);
    }
    if (!reference)
        std::printf("  the program closed with exit code %d\n", code);
    return 0;
}
