// Runs the built program as a user does (a private Xvfb with openbox, a private sound server with a null
// sink and a capture, a click on 再生 through xdotool) and prints what it costs while it plays, how
// quickly it shows its window, how much memory it holds and how exactly its tones start, each beside a
// reference measured in the same run: a minimal Qt window in the same font (bench_qtwindow) and a
// minimal libpulse client playing the same tone every 4.1 s, a stream per tone (bench_pulseref). Then,
// with the capture detached, what the sound server itself spends (every process of it, every thread):
// with no stream, while the program plays and while the reference plays; with --pipewire at the graph's
// 8 kHz and again on a second PipeWire stack at its default 48 kHz, a desktop's usual. There the program
// plays once through libpulse and once through PipeWire's own API (VERUMINA_AUDIO); on PulseAudio
// through libpulse. Beside each: the whole system (what the server adds plus the client's own process)
// against the same for the reference, and the null sink's state read every 100 ms in the ticks after
// each measured window, where reading it (which wakes the server) costs nothing measured.
//
//   bench_program [--program=PATH] [--ticks=10] [--warmup=2] [--starts=10] [--no-stress] [--pipewire]
//
// Asserts nothing: it prints figures. It re-runs itself under tests/support/with-x11.sh.

#include "bench/BenchSupport.h"
#include "bench/SinkStates.h"
#include "tests/support/SoundServer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <set>
#include <xcb/damage.h>
#include <xcb/xcb.h>

using namespace bench;

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double maxOf(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// Watches the root window of the X server for the first top-level window of a process to be mapped
// (framed by the window manager: the frame's MapNotify) and then drawn into (the first XDamage report on
// the client window after the map). Events arrive on a socket the watcher blocks on, so there is no
// polling step; what remains is the time an event takes to reach this process, measured by selfTest().
class MapWatcher {
public:
    bool open()
    {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_))
            return false;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
        if (!damage || !damage->present)
            return false;
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 11, "_NET_WM_PID"), nullptr);
        if (!atom)
            return false;
        pidAtom_ = atom->atom;
        free(atom);
        xcb_flush(c_);
        return true;
    }
    ~MapWatcher()
    {
        if (c_)
            xcb_disconnect(c_);
    }

    struct Shown {
        double mapMs = -1, paintMs = -1; // CLOCK_MONOTONIC when each was seen
        qint64 cpuAtPaintNs = 0;
    };

    // Waits for the first window of `pid` to be mapped and painted.
    std::optional<Shown> watch(pid_t pid, double timeoutMs)
    {
        const double until = nowMs() + timeoutMs;
        Shown shown;
        std::map<xcb_window_t, xcb_window_t> frameOf; // frame -> client of `pid`
        xcb_window_t client = 0;
        while (nowMs() < until) {
            xcb_generic_event_t* e = next(until);
            if (!e)
                continue;
            const double at = nowMs();
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                // Watch every new top-level window for drawing from the start; the pid is set later.
                auto* ev = reinterpret_cast<xcb_create_notify_event_t*>(e);
                if (ev->parent == root_) {
                    xcb_damage_damage_t d = xcb_generate_id(c_);
                    xcb_damage_create(c_, d, ev->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    xcb_flush(c_);
                }
            } else if (type == XCB_REPARENT_NOTIFY) {
                auto* ev = reinterpret_cast<xcb_reparent_notify_event_t*>(e);
                if (pidOf(ev->window) == pid)
                    frameOf[ev->parent] = ev->window;
            } else if (type == XCB_MAP_NOTIFY) {
                auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (ev->event == root_ && shown.mapMs < 0) {
                    if (frameOf.count(ev->window))
                        client = frameOf[ev->window];
                    else if (pidOf(ev->window) == pid)
                        client = ev->window; // not framed
                    if (client)
                        shown.mapMs = at;
                }
            } else if (type == damageEvent_) {
                auto* ev = reinterpret_cast<xcb_damage_notify_event_t*>(e);
                if (client && ev->drawable == client && shown.mapMs >= 0) {
                    shown.paintMs = at;
                    shown.cpuAtPaintNs = cpuNsOf(pid);
                    free(e);
                    return shown;
                }
            }
            free(e);
        }
        return std::nullopt;
    }

    // The time from a map request of this process to its MapNotify coming back: a window without a
    // window manager (override-redirect) is mapped at once, so this is the round trip through the X
    // server, an upper bound of how late a MapNotify or damage report is seen.
    std::vector<double> selfTest(int runs)
    {
        std::vector<double> ms;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        for (int i = 0; i < runs; ++i) {
            const xcb_window_t w = xcb_generate_id(c_);
            const uint32_t values[] = {1};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_flush(c_);
            drain();
            const double before = nowMs();
            xcb_map_window(c_, w);
            xcb_flush(c_);
            const double until = before + 2000;
            while (nowMs() < until) {
                xcb_generic_event_t* e = next(until);
                if (!e)
                    continue;
                const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                    reinterpret_cast<xcb_map_notify_event_t*>(e)->window == w;
                free(e);
                if (mapped) {
                    ms.push_back(nowMs() - before);
                    break;
                }
            }
            xcb_destroy_window(c_, w);
            xcb_flush(c_);
            QThread::msleep(20);
        }
        drain();
        return ms;
    }

    void drain()
    {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_))
            free(e);
    }

private:
    xcb_generic_event_t* next(double untilMs)
    {
        if (xcb_generic_event_t* e = xcb_poll_for_event(c_))
            return e;
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        poll(&p, 1, std::max(1, int(untilMs - nowMs())));
        return xcb_poll_for_event(c_);
    }

    pid_t pidOf(xcb_window_t w)
    {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = 0;
        if (r && xcb_get_property_value_length(r) == 4)
            pid = pid_t(*static_cast<uint32_t*>(xcb_get_property_value(r)));
        free(r);
        return pid;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = 0;
    uint8_t damageEvent_ = 0;
};

struct StartFigures {
    std::vector<double> mapMs, paintMs, cpuMs, spawnMs, hwmMb, rssMb;
    int failed = 0;
};

// Starts `argv` `runs` times, interleaved by the caller with the other program's starts.
void startOnce(MapWatcher& watcher, const QStringList& argv, const QStringList& env, StartFigures& f)
{
    watcher.drain();
    const Spawned s = spawn(argv, env);
    if (!s.pid) {
        ++f.failed;
        return;
    }
    const auto shown = watcher.watch(s.pid, 20000);
    if (shown) {
        f.mapMs.push_back(shown->mapMs - s.beforeMs);
        f.paintMs.push_back(shown->paintMs - s.beforeMs);
        f.cpuMs.push_back(double(shown->cpuAtPaintNs) / 1e6);
        f.spawnMs.push_back(s.afterMs - s.beforeMs);
        QThread::msleep(1000); // settled: what it holds once shown
        const ProcessSample m = sample(s.pid);
        f.hwmMb.push_back(double(m.hwmKb) / 1024);
        f.rssMb.push_back(double(m.rssKb) / 1024);
    } else {
        ++f.failed;
    }
    end(s.pid);
}

struct Phase {
    ProcessSample before, after;
    qint64 fromByte = 0, toByte = 0;
    int ticks = 0;
};

// Samples `pid` over `ticks` ticks, from 1 s before tick `firstTick` (counted from the tick grid that
// begins at `tick0Ms`), when the tone of the tick before has ended and the next has not begun.
Phase measureTicks(pid_t pid, const SoundServer& server, double tick0Ms, int firstTick, int ticks)
{
    Phase p;
    p.ticks = ticks;
    sleepUntilMs(tick0Ms + 4100.0 * firstTick - 1000);
    p.before = sample(pid);
    p.fromByte = server.captured();
    sleepUntilMs(tick0Ms + 4100.0 * (firstTick + ticks) - 1000);
    p.after = sample(pid);
    p.toByte = server.captured();
    return p;
}

std::vector<qint64> startsIn(const SoundServer& server, qint64 from, qint64 to)
{
    ToneScanner scanner(server, expectedTone(), from);
    scanner.scan(true);
    std::vector<qint64> out;
    for (const HeardTone& t : scanner.tones()) {
        if (t.start < to)
            out.push_back(t.start);
    }
    return out;
}

void row(const char* name, const QString& program, const QString& reference, const QString& ratio = {})
{
    std::printf("%-46s %16s %18s %8s\n", name, qPrintable(program), qPrintable(reference), qPrintable(ratio));
}

QString num(double v, int decimals = 2)
{
    return std::isnan(v) ? QStringLiteral("-") : QString::number(v, 'f', decimals);
}

QString ratioOf(double a, double b)
{
    return (std::isnan(a) || std::isnan(b) || b == 0) ? QStringLiteral("-") : QString::number(a / b, 'f', 2);
}

// Tones heard whole out of those found, from `from` to `to` in the capture.
QString exactText(const SoundServer& server, qint64 from, qint64 to)
{
    ToneScanner scanner(server, expectedTone(), from);
    scanner.scan(true);
    int all = 0, exact = 0;
    for (const HeardTone& t : scanner.tones()) {
        if (t.start < to) {
            ++all;
            exact += t.kind == HeardTone::Exact;
        }
    }
    return QStringLiteral("%1 of %2").arg(exact).arg(all);
}

QString onsetText(const GridFit& g)
{
    return QStringLiteral("%1 / %2 (%3)").arg(num(g.maxAbsMs, 1), num(g.spreadMs(), 1)).arg(g.tones);
}


// What every process of the sound server has spent so far, every thread of each.
struct ServerSample {
    double atMs = 0;
    double stealMs = 0;
    std::map<qint64, ProcessSample> processes;
    qint64 cpuNs() const
    {
        qint64 sum = 0;
        for (const auto& [pid, p] : processes)
            sum += p.cpuNs();
        return sum;
    }
    qint64 wakeups() const
    {
        qint64 sum = 0;
        for (const auto& [pid, p] : processes)
            sum += p.wakeups();
        return sum;
    }
};

ServerSample sampleServer(const SoundServer& server)
{
    ServerSample s;
    s.atMs = nowMs();
    s.stealMs = machineStealMs();
    for (const qint64 pid : server.serverPids())
        s.processes[pid] = sample(pid_t(pid));
    return s;
}

// Per 4.1 s, a tone's period.
struct Cost {
    double wakeups = NAN, cpuMs = NAN;
    double stealMs = NAN; // the machine's, in the same window
    Cost operator+(const Cost& o) const { return {wakeups + o.wakeups, cpuMs + o.cpuMs, NAN}; }
    Cost operator-(const Cost& o) const { return {wakeups - o.wakeups, cpuMs - o.cpuMs, NAN}; }
};

template <typename Sample>
Cost perTick(const Sample& a, const Sample& b)
{
    const double ticks = (b.atMs - a.atMs) / 4100.0;
    return {double(b.wakeups() - a.wakeups()) / ticks, double(b.cpuNs() - a.cpuNs()) / 1e6 / ticks,
            (b.stealMs - a.stealMs) / ticks};
}

// Who plays while the server is measured: the program through one of its backends, or the reference.
struct Player {
    QString name;    // as printed
    QStringList env; // beside the server's address and the runtime directory
    bool program = true;
};

struct PlayerFigures {
    Player player;
    bool ok = false;
    ServerSample server0, server1; // the server, around the measured ticks
    ProcessSample own0, own1;      // the player's own process, in the same ticks
    SinkShare sink;                // the null sink's state, in the ticks after those
    Cost server() const { return perTick(server0, server1); }
    Cost own() const { return perTick(own0, own1); }
};

struct ServerFigures {
    QString what;
    bool ok = false;
    ServerSample idle0, idle1;   // the first program open and idle (it has not reached the server yet)
    ServerSample after0, after1; // no stream again, after every player
    std::vector<PlayerFigures> players;
    int stateTicks = 0;
    Cost idle() const { return perTick(idle0, idle1); }
};

// One player: `warmup` ticks, then `ticks` measured (from 1 s before a tick, when the tone before has
// ended and the next has not begun, as measureTicks does), then `stateTicks` more in which the sink's state
// is read every 100 ms: a reading wakes the server, so it is kept out of the measured window. For the
// first program, `idle` receives the server's figures while it is open and idle, over as many ticks.
PlayerFigures play(SoundServer& server, const Player& player, const QString& program, const QString& pulseRef,
                   int warmup, int ticks, int stateTicks, ServerFigures* idle)
{
    PlayerFigures f;
    f.player = player;
    const QStringList env =
        QStringList{QStringLiteral("PULSE_SERVER=") + server.address(), runtimeDirIn(server)} + player.env;
    ProgramWindow window;
    Spawned run;
    double tick0 = 0;
    if (player.program) {
        run = spawn({program}, env);
        if (!run.pid || !window.find(run.pid)) {
            end(run.pid);
            return f;
        }
        window.chooseRadio(1);
        QThread::msleep(2000);
        if (idle) {
            idle->idle0 = sampleServer(server);
            QThread::msleep(ulong(4100.0 * ticks));
            idle->idle1 = sampleServer(server);
        }
        window.pressPlayStop();
        tick0 = nowMs() + 1000;
    } else {
        run = spawn({pulseRef, QStringLiteral("1000")}, env);
        if (!run.pid)
            return f;
        tick0 = run.afterMs + 1000;
    }
    sleepUntilMs(tick0 + 4100.0 * warmup - 1000);
    f.server0 = sampleServer(server);
    f.own0 = sample(run.pid);
    sleepUntilMs(tick0 + 4100.0 * (warmup + ticks) - 1000);
    f.server1 = sampleServer(server);
    f.own1 = sample(run.pid);
    f.sink = sampleSinkStates(server.address(), QStringLiteral("tone"), 4100.0 * stateTicks);
    f.ok = alive(run.pid);
    if (player.program) {
        window.closeByKey();
        if (!waitExit(run.pid, 10000, nullptr))
            end(run.pid);
    } else {
        end(run.pid);
    }
    QThread::msleep(3000); // the server lets the stream go
    return f;
}

// The server's own cost with no capture attached: no stream, each player in turn, no stream again.
ServerFigures measureServer(SoundServer& server, const std::vector<Player>& players, const QString& program,
                            const QString& pulseRef, int warmup, int ticks)
{
    ServerFigures f;
    f.what = server.kind() == QStringLiteral("pipewire")
                 ? QStringLiteral("PipeWire, graph at %1 Hz").arg(server.rate())
                 : QStringLiteral("PulseAudio");
    f.stateTicks = std::max(2, ticks / 2);
    if (!server.stopCapture())
        return f;
    for (size_t i = 0; i < players.size(); ++i)
        f.players.push_back(
            play(server, players[i], program, pulseRef, warmup, ticks, f.stateTicks, i == 0 ? &f : nullptr));
    f.after0 = sampleServer(server);
    QThread::msleep(ulong(4100.0 * ticks / 2));
    f.after1 = sampleServer(server);
    f.ok = server.startCapture() && f.idle1.atMs > 0;
    return f;
}

// Per thread of every process sampled in each window, wake-ups / CPU ms per 4.1 s, one column a window;
// threads that did nothing in any of them are left out.
void printThreadTable(const std::vector<std::pair<const ProcessSample*, const ProcessSample*>>& windows,
                      const QString& processName)
{
    struct Row {
        QString name;
        std::vector<Cost> cells;
    };
    std::map<pid_t, Row> rows;
    for (size_t c = 0; c < windows.size(); ++c) {
        const auto& [a, b] = windows[c];
        if (!a || !b)
            continue;
        const double ticks = (b->atMs - a->atMs) / 4100.0;
        for (const ThreadCost& t : costs(*a, *b)) {
            Row& r = rows[t.tid];
            if (r.name.isEmpty())
                r.name = QStringLiteral("%1/%2 %3").arg(processName, t.name).arg(t.tid);
            r.cells.resize(windows.size());
            r.cells[c] = {t.wakeups / ticks, t.cpuNs / 1e6 / ticks, NAN};
        }
    }
    for (const auto& [tid, r] : rows) {
        if (std::none_of(r.cells.begin(), r.cells.end(), [](const Cost& c) { return c.wakeups > 0; }))
            continue;
        std::printf("  %-40s", qPrintable(r.name.left(40)));
        for (const Cost& c : r.cells)
            std::printf(" %19s", qPrintable(QStringLiteral("%1 / %2").arg(num(c.wakeups, 1), num(c.cpuMs, 2))));
        std::printf("\n");
    }
}

void printServer(const ServerFigures& f)
{
    std::printf("\nthe sound server's own cost (%s), every process and thread, no capture attached; per 4.1 s:\n",
                qPrintable(f.what));
    if (!f.ok) {
        std::printf("  not measured: the program's window did not appear, or the capture could not be detached\n");
        return;
    }
    const auto line = [](const QString& what, const Cost& c, int cpuDecimals = 2) {
        std::printf("  %-44s %14s %14s %10s\n", qPrintable(what), qPrintable(num(c.wakeups, 1)),
                    qPrintable(num(c.cpuMs, cpuDecimals)), std::isnan(c.stealMs) ? "" : qPrintable(num(c.stealMs, 2)));
    };
    const auto ratioLine = [](const QString& what, const Cost& a, const Cost& b) {
        std::printf("  %-44s %14s %14s\n", qPrintable(what), qPrintable(ratioOf(a.wakeups, b.wakeups)),
                    qPrintable(ratioOf(a.cpuMs, b.cpuMs)));
    };
    const auto label = [](const PlayerFigures& p, const QString& what) {
        return p.player.program ? QStringLiteral("the program %1 (%2)").arg(what, p.player.name)
                                : QStringLiteral("the reference %1").arg(what);
    };
    // The server with nothing to play: both idle windows together, before and after the players. The
    // server's idle CPU moves by several milliseconds per 4.1 s from window to window (PulseAudio's:
    // 5 to 10 ms), and the lower of two windows would take too much off every player.
    const Cost before = f.idle(), after = perTick(f.after0, f.after1);
    const double beforeMs = f.idle1.atMs - f.idle0.atMs, afterMs = f.after1.atMs - f.after0.atMs;
    const Cost idle{(before.wakeups * beforeMs + after.wakeups * afterMs) / (beforeMs + afterMs),
                    (before.cpuMs * beforeMs + after.cpuMs * afterMs) / (beforeMs + afterMs), NAN};
    const PlayerFigures* reference = nullptr;
    for (const PlayerFigures& p : f.players) {
        if (!p.player.program && p.ok)
            reference = &p;
    }
    // Steal: what the hypervisor took from the machine's CPUs in the same window; the server's CPU
    // figure may be too high by up to that much.
    std::printf("  %-44s %14s %14s %10s\n", "", "wake-ups", "CPU ms", "steal ms");
    line(QStringLiteral("no stream (the program open, idle)"), before);
    line(QStringLiteral("  and again after all had played"), after);
    line(QStringLiteral("  both together: the baseline below"), idle);
    for (const PlayerFigures& p : f.players) {
        if (p.ok)
            line(label(p, QStringLiteral("playing")), p.server());
        else
            std::printf("  %-44s not measured: it did not start or did not last\n", qPrintable(label(p, QStringLiteral("playing"))));
    }
    for (const PlayerFigures& p : f.players) {
        if (p.ok)
            line(QStringLiteral("what ") + label(p, QStringLiteral("adds")), p.server() - idle);
    }
    for (const PlayerFigures& p : f.players) {
        if (p.ok && p.player.program && reference)
            ratioLine(QStringLiteral("program adds / reference adds (%1)").arg(p.player.name), p.server() - idle,
                      reference->server() - idle);
    }
    for (const PlayerFigures& p : f.players) {
        if (p.ok)
            line(label(p, QStringLiteral("itself meanwhile")), Cost{p.own().wakeups, p.own().cpuMs, NAN}, 3);
    }

    // The whole system: what the server's processes add for a client, and the client's own process.
    std::printf(" the whole system: what the server adds and the client itself, per 4.1 s:\n");
    for (const PlayerFigures& p : f.players) {
        if (p.ok)
            line(p.player.program ? QStringLiteral("the program (%1)").arg(p.player.name) : QStringLiteral("the reference"),
                 p.server() - idle + p.own());
    }
    for (const PlayerFigures& p : f.players) {
        if (p.ok && p.player.program && reference)
            ratioLine(QStringLiteral("program / reference (%1)").arg(p.player.name), p.server() - idle + p.own(),
                      reference->server() - idle + reference->own());
    }

    std::printf(" the null sink's state, read every %.0f ms over the %d ticks after each measured window:\n",
                f.players.empty() ? 100.0 : f.players.front().sink.everyMs, f.stateTicks);
    for (const PlayerFigures& p : f.players) {
        const SinkShare& s = p.sink;
        const int n = std::max(1, s.samples());
        std::printf("  %-44s RUNNING %d of %d (%.0f %%, ~%.0f ms a tone), IDLE %d, SUSPENDED %d%s\n",
                    qPrintable(p.player.program ? QStringLiteral("the program (%1)").arg(p.player.name)
                                                : QStringLiteral("the reference")),
                    s.running, s.samples(), 100.0 * s.running / n, 4100.0 * s.running / n, s.idle, s.suspended,
                    s.unanswered ? qPrintable(QStringLiteral(", unanswered %1").arg(s.unanswered)) : "");
    }

    // Where the wake-ups are: per thread of the server, then of each program.
    std::vector<QString> columns{QStringLiteral("no stream")};
    for (const PlayerFigures& p : f.players)
        columns.push_back(p.player.program ? p.player.name : QStringLiteral("reference"));
    columns.push_back(QStringLiteral("no stream again"));
    std::printf(" per thread, wake-ups / CPU ms per 4.1 s:\n  %-40s", "");
    for (const QString& c : columns)
        std::printf(" %19s", qPrintable(c.left(19)));
    std::printf("\n");
    for (const auto& [pid, process] : f.idle1.processes) {
        std::vector<std::pair<const ProcessSample*, const ProcessSample*>> windows;
        const auto at = [pid = pid](const ServerSample& s) {
            const auto it = s.processes.find(pid);
            return it == s.processes.end() ? nullptr : &it->second;
        };
        windows.emplace_back(at(f.idle0), at(f.idle1));
        for (const PlayerFigures& p : f.players)
            windows.emplace_back(p.ok ? at(p.server0) : nullptr, p.ok ? at(p.server1) : nullptr);
        windows.emplace_back(at(f.after0), at(f.after1));
        const auto main = process.tasks.find(pid_t(pid));
        printThreadTable(windows, main == process.tasks.end() ? QString::number(pid) : main->second.name);
    }
    for (const PlayerFigures& p : f.players) {
        if (!p.ok)
            continue;
        std::vector<std::pair<const ProcessSample*, const ProcessSample*>> windows(columns.size(), {nullptr, nullptr});
        windows[size_t(&p - f.players.data()) + 1] = {&p.own0, &p.own1};
        printThreadTable(windows, p.player.program ? QStringLiteral("program") : QStringLiteral("reference"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    ensurePrivateX11(argc, argv);
    QCoreApplication app(argc, argv);
    const Options options(argc, argv);
    const QStringList bad =
        options.unknown({"--program", "--ticks", "--warmup", "--starts", "--no-stress", "--pipewire", "--help"});
    if (!bad.isEmpty() || options.flag("--help")) {
        std::fprintf(stderr,
                     "usage: bench_program [--program=PATH] [--ticks=10] [--warmup=2] [--starts=10] "
                     "[--no-stress] [--pipewire]\n");
        return 2;
    }
    const QString program = findProgram(options.text("--program"), argv[0]);
    if (program.isEmpty()) {
        std::fprintf(stderr, "no verumina next to this benchmark; give --program=PATH\n");
        return 2;
    }
    const QString here = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    const QString qtWindow = here + QStringLiteral("/bench_qtwindow");
    const QString pulseRef = here + QStringLiteral("/bench_pulseref");
    const int ticks = std::max(2, int(options.number("--ticks", 10)));
    const int warmup = std::max(1, int(options.number("--warmup", 2)));
    const int starts = std::max(1, int(options.number("--starts", 10)));
    const bool stress = !options.flag("--no-stress");

    const bool pipewire = options.flag("--pipewire");
    SoundServer server(pipewire ? QStringLiteral("pipewire") : QStringLiteral("pulseaudio"));
    if (!server.start()) {
        std::fprintf(stderr, "no sound server: %s\n", qPrintable(server.startError()));
        return 1;
    }
    endEverythingOnInterrupt(server);
    const QStringList env{QStringLiteral("PULSE_SERVER=") + server.address(),
                          runtimeDirIn(server)};

    MapWatcher watcher;
    if (!watcher.open()) {
        std::fprintf(stderr, "cannot watch the X server (DAMAGE missing?)\n");
        return 1;
    }
    std::fprintf(stderr, "measuring the window watcher...\n");
    const std::vector<double> watcherMs = watcher.selfTest(20);

    std::fprintf(stderr, "%d starts of each...\n", starts);
    StartFigures prog, ref;
    for (int i = 0; i < starts; ++i) {
        startOnce(watcher, {program}, env, prog);
        startOnce(watcher, {qtWindow}, env, ref);
    }

    // --- the program playing ---
    std::fprintf(stderr, "the program: idle, then %d + %d ticks playing%s...\n", warmup, ticks,
                 stress ? ", then under stress-ng" : "");
    const Spawned run = spawn({program}, env);
    ProgramWindow window;
    if (!run.pid || !window.find(run.pid)) {
        std::fprintf(stderr, "the program's window did not appear\n");
        end(run.pid);
        return 1;
    }
    window.chooseRadio(1);
    QThread::msleep(2000);
    const ProcessSample idle0 = sample(run.pid);
    QThread::msleep(5000);
    const ProcessSample idle1 = sample(run.pid);

    const ProcessSample press0 = sample(run.pid);
    const qint64 pressByte = server.captured();
    window.pressPlayStop();
    const double tick0 = nowMs() + 1000; // the first tick, one second after the press
    sleepUntilMs(tick0 + 4100 - 1000);
    const ProcessSample press1 = sample(run.pid); // the press and the first tone
    const Phase steady = measureTicks(run.pid, server, tick0, warmup, ticks);
    const int stressSeconds = int(std::ceil(4.1 * (ticks + 2))) + 5;
    Phase loaded;
    if (stress) {
        CpuLoad load(stressSeconds, 2);
        loaded = measureTicks(run.pid, server, tick0, warmup + ticks + 1, ticks);
    }
    const std::vector<qint64> progIdleStarts = startsIn(server, steady.fromByte, steady.toByte);
    const std::vector<qint64> progLoadStarts =
        stress ? startsIn(server, loaded.fromByte, loaded.toByte) : std::vector<qint64>{};
    const std::vector<qint64> firstStarts = startsIn(server, pressByte, pressByte + 8000 * 3);

    const ProcessSample beforeInfo = sample(run.pid);
    window.openSettingsItem(1);
    const bool description = window.waitForWindowNamed(run.pid, QStringLiteral("^ヴェルミナ　説明$"));
    window.openSettingsItem(2);
    const bool version = window.waitForWindowNamed(run.pid, QStringLiteral("^バージョン情報$"));
    QThread::msleep(1000);
    const ProcessSample afterInfo = sample(run.pid);
    window.closeByKey();
    int code = -1;
    if (!waitExit(run.pid, 10000, &code))
        end(run.pid);

    // --- the libpulse reference playing ---
    std::fprintf(stderr, "the libpulse reference: %d + %d ticks%s...\n", warmup, ticks,
                 stress ? ", then under stress-ng" : "");
    // Its first tick comes late enough to see it idle for a while, as the program is before the press.
    const Spawned pa = spawn({pulseRef, QStringLiteral("6000")}, env);
    const double paTick0 = pa.afterMs + 6000;
    QThread::msleep(1000);
    const ProcessSample paIdle0 = sample(pa.pid);
    sleepUntilMs(paTick0 - 200);
    const ProcessSample paIdle1 = sample(pa.pid);
    const Phase paSteady = measureTicks(pa.pid, server, paTick0, warmup, ticks);
    Phase paLoaded;
    if (stress) {
        CpuLoad load(stressSeconds, 2);
        paLoaded = measureTicks(pa.pid, server, paTick0, warmup + ticks + 1, ticks);
    }
    end(pa.pid);
    const std::vector<qint64> paIdleStarts = startsIn(server, paSteady.fromByte, paSteady.toByte);
    const std::vector<qint64> paLoadStarts =
        stress ? startsIn(server, paLoaded.fromByte, paLoaded.toByte) : std::vector<qint64>{};

    // --- the server's own cost, without the capture ---
    std::fprintf(stderr, "the server's own cost: idle, the program, the reference...\n");
    // The program through libpulse, and on PipeWire through its own API too, then the reference.
    const auto players = [&](const SoundServer& s) {
        std::vector<Player> out{{QStringLiteral("libpulse"), {QStringLiteral("VERUMINA_AUDIO=pulse")}, true}};
        if (s.kind() == QStringLiteral("pipewire"))
            out.push_back({QStringLiteral("native PipeWire"),
                           {QStringLiteral("VERUMINA_AUDIO=pipewire"),
                            QStringLiteral("PIPEWIRE_REMOTE=") + s.directory() + QStringLiteral("/pipewire-0")},
                           true});
        out.push_back({QStringLiteral("reference"), {}, false});
        return out;
    };
    std::vector<ServerFigures> servers{measureServer(server, players(server), program, pulseRef, warmup, ticks)};
    if (pipewire) {
        server.stop();
        SoundServer desktop(QStringLiteral("pipewire"), 48000);
        if (desktop.start()) {
            endEverythingOnInterrupt(desktop);
            std::fprintf(stderr, "the same on PipeWire at 48 kHz...\n");
            servers.push_back(measureServer(desktop, players(desktop), program, pulseRef, warmup, ticks));
        } else {
            std::fprintf(stderr, "no PipeWire at 48 kHz: %s\n", qPrintable(desktop.startError()));
        }
    }

    // --- the figures ---
    std::printf("\nbench_program: %s\nsound server: %s; %d ticks measured after %d of warm-up; %d starts\n",
                qPrintable(program), qPrintable(server.kind()), ticks, warmup, starts);
    std::printf("window watcher: event round trip median %.3f ms, max %.3f ms; posix_spawn (exec done) median "
                "%.3f ms\n\n",
                median(watcherMs), maxOf(watcherMs), median(prog.spawnMs));
    row("figure", "program", "reference", "ratio");
    const double perTone = 1.0 / ticks;
    const double cpuTone = double(steady.after.cpuNs() - steady.before.cpuNs()) / 1e6 * perTone;
    const double paCpuTone = double(paSteady.after.cpuNs() - paSteady.before.cpuNs()) / 1e6 * perTone;
    const double wakeTone = double(steady.after.wakeups() - steady.before.wakeups()) * perTone;
    const double paWakeTone = double(paSteady.after.wakeups() - paSteady.before.wakeups()) * perTone;
    const double preemptTone = double(steady.after.preemptions() - steady.before.preemptions()) * perTone;
    const double paPreemptTone = double(paSteady.after.preemptions() - paSteady.before.preemptions()) * perTone;
    row("CPU per tone, steady (ms) [ref: libpulse]", num(cpuTone, 3), num(paCpuTone, 3), ratioOf(cpuTone, paCpuTone));
    row("  = % of one core", num(cpuTone / 41.0, 4), num(paCpuTone / 41.0, 4));
    row("wake-ups per tone, steady [ref: libpulse]", num(wakeTone, 1), num(paWakeTone, 1), ratioOf(wakeTone, paWakeTone));
    row("  and preemptions per tone", num(preemptTone, 1), num(paPreemptTone, 1), ratioOf(preemptTone, paPreemptTone));
    // A thread running when the hypervisor takes its CPU has that time counted as its own.
    row("  the machine's steal time per tone (ms)", num((steady.after.stealMs - steady.before.stealMs) * perTone, 2),
        num((paSteady.after.stealMs - paSteady.before.stealMs) * perTone, 2));
    const auto threadRows = [&](const char* who, const Phase& p) {
        for (const ThreadCost& t : costs(p.before, p.after)) {
            const QString name = QStringLiteral("  %1 %2 %3").arg(QLatin1String(who), t.name).arg(t.tid);
            row(qPrintable(name + (t.ended ? QStringLiteral(" (ended)") : t.started ? QStringLiteral(" (new)") : QString())),
                QStringLiteral("%1 ms").arg(num(t.cpuNs / 1e6 * perTone, 3)),
                QStringLiteral("%1 wake %2 pre").arg(num(t.wakeups * perTone, 1), num(t.preemptions * perTone, 1)));
        }
    };
    threadRows("program", steady);
    threadRows("ref", paSteady);
    if (stress) {
        const double c = double(loaded.after.cpuNs() - loaded.before.cpuNs()) / 1e6 * perTone;
        const double pc = double(paLoaded.after.cpuNs() - paLoaded.before.cpuNs()) / 1e6 * perTone;
        const double w = double(loaded.after.wakeups() - loaded.before.wakeups()) * perTone;
        const double pw = double(paLoaded.after.wakeups() - paLoaded.before.wakeups()) * perTone;
        row("CPU per tone under stress-ng (ms)", num(c, 3), num(pc, 3), ratioOf(c, pc));
        row("wake-ups per tone under stress-ng", num(w, 1), num(pw, 1), ratioOf(w, pw));
        threadRows("loaded", loaded);
    }
    {
        const auto faults = [](const Phase& p) { return QString::number(p.after.majorFaults - p.before.majorFaults); };
        row(stress ? "major page faults while playing: idle / stress" : "major page faults while playing",
            stress ? faults(steady) + QStringLiteral(" / ") + faults(loaded) : faults(steady),
            stress ? faults(paSteady) + QStringLiteral(" / ") + faults(paLoaded) : faults(paSteady));
    }
    const double pressCpu = double(press1.cpuNs() - press0.cpuNs()) / 1e6 - cpuTone;
    const double pressWake = double(press1.wakeups() - press0.wakeups()) - wakeTone;
    row("press's own cost: CPU (ms) / wake-ups", QStringLiteral("%1 / %2").arg(num(pressCpu, 2), num(pressWake, 0)), {});
    const double idleSec = (idle1.atMs - idle0.atMs) / 1000;
    const double paIdleSec = (paIdle1.atMs - paIdle0.atMs) / 1000;
    row("idle wake-ups per second (before the press)", num((idle1.wakeups() - idle0.wakeups()) / idleSec, 2),
        num((paIdle1.wakeups() - paIdle0.wakeups()) / paIdleSec, 2));
    row("idle CPU per second (ms)", num((idle1.cpuNs() - idle0.cpuNs()) / 1e6 / idleSec, 3),
        num((paIdle1.cpuNs() - paIdle0.cpuNs()) / 1e6 / paIdleSec, 3));
    const double hwmBefore = double(beforeInfo.hwmKb) / 1024, hwmAfter = double(afterInfo.hwmKb) / 1024;
    const double refHwm = median(ref.hwmMb), refRss = median(ref.rssMb);
    row("peak RSS, playing (MB) [ref: Qt window]", num(hwmBefore, 1), num(refHwm, 1), ratioOf(hwmBefore, refHwm));
    row(qPrintable(QStringLiteral("peak RSS after both information windows%1").arg(description && version ? QString() : QStringLiteral(" (NOT ALL SHOWN)"))),
        num(hwmAfter, 1), num(refHwm, 1), ratioOf(hwmAfter, refHwm));
    row("current RSS after them (MB)", num(double(afterInfo.rssKb) / 1024, 1), num(refRss, 1),
        ratioOf(double(afterInfo.rssKb) / 1024, refRss));
    row("peak RSS 1 s after start, median (MB)", num(median(prog.hwmMb), 1), num(refHwm, 1),
        ratioOf(median(prog.hwmMb), refHwm));
    row("exec -> window mapped, median (ms)", num(median(prog.mapMs), 1), num(median(ref.mapMs), 1),
        ratioOf(median(prog.mapMs), median(ref.mapMs)));
    row("exec -> first paint, median (ms)", num(median(prog.paintMs), 1), num(median(ref.paintMs), 1),
        ratioOf(median(prog.paintMs), median(ref.paintMs)));
    row("  min / max (ms)", QStringLiteral("%1 / %2").arg(num(*std::min_element(prog.paintMs.begin(), prog.paintMs.end()), 1), num(maxOf(prog.paintMs), 1)),
        QStringLiteral("%1 / %2").arg(num(*std::min_element(ref.paintMs.begin(), ref.paintMs.end()), 1), num(maxOf(ref.paintMs), 1)));
    row("CPU time at first paint, median (ms)", num(median(prog.cpuMs), 1), num(median(ref.cpuMs), 1),
        ratioOf(median(prog.cpuMs), median(ref.cpuMs)));
    if (prog.failed || ref.failed)
        std::printf("  starts without a window seen: program %d, reference %d\n", prog.failed, ref.failed);
    if (!firstStarts.empty())
        row("first tone after the click (ms)", num(double(firstStarts.front() - pressByte) / 8.0, 1), {});
    row("onsets off the grid, idle: max|dev| / spread ms", onsetText(fitGrid(progIdleStarts)),
        onsetText(fitGrid(paIdleStarts)));
    if (stress)
        row("  the same under stress-ng --cpu 2", onsetText(fitGrid(progLoadStarts)), onsetText(fitGrid(paLoadStarts)));
    row("tones heard exact, idle", exactText(server, steady.fromByte, steady.toByte),
        exactText(server, paSteady.fromByte, paSteady.toByte));
    if (stress)
        row("tones heard exact, under stress-ng", exactText(server, loaded.fromByte, loaded.toByte),
            exactText(server, paLoaded.fromByte, paLoaded.toByte));
    const Intervals iv = intervalsOf(progIdleStarts);
    const Intervals ivl = intervalsOf(progLoadStarts);
    row("intervals off 4100 ms, idle: min..max (ms)", QStringLiteral("%1..%2").arg(num(iv.minDevMs, 1), num(iv.maxDevMs, 1)), {});
    if (stress)
        row("intervals off 4100 ms, stress: min..max (ms)", QStringLiteral("%1..%2").arg(num(ivl.minDevMs, 1), num(ivl.maxDevMs, 1)), {});
    if (paIdleStarts.size() < size_t(ticks) || fitGrid(paIdleStarts).tones == 0 ||
        !exactText(server, paSteady.fromByte, paSteady.toByte).startsWith(QString::number(paIdleStarts.size())))
        std::printf("\nNote: the libpulse reference did not play every tone whole here; its figures are those "
                    "of a client that does not play them right.\n");
    for (const ServerFigures& f : servers)
        printServer(f);
    std::printf("\nThe program closed with exit code %d. Onsets: the grid is the first tone + k * 4100 ms, (tones) in\n"
                "brackets. Ratios are program / reference.\n",
                code);
    return 0;
}
