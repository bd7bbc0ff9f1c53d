#pragma once

// What the program benchmarks share: the built program started as a user starts it, per-thread figures
// from /proc, and the tones read back from the sound server's capture. The program's window is driven
// as the tests drive it (tests/support/ProgramWindow.h), and the machine loaded with their CpuLoad.

#include "tests/support/CpuLoad.h"
#include "tests/support/ProgramWindow.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <sys/types.h>
#include <vector>

class SoundServer;

namespace bench {

// CLOCK_MONOTONIC in milliseconds.
double nowMs();
void sleepUntilMs(double monotonicMs);

// Re-executes this binary under tests/support/with-x11.sh (a private Xvfb with openbox) unless it
// already runs there; returns only in the re-executed copy.
void ensurePrivateX11(int argc, char** argv);

// The release program: the path given, or the one next to this benchmark in its build directory.
QString findProgram(const QString& given, const char* argv0);

// Command-line options of the form --name=value or --name.
class Options {
public:
    Options(int argc, char** argv);
    bool flag(const char* name) const;
    QString text(const char* name, const QString& fallback = {}) const;
    double number(const char* name, double fallback) const;
    QStringList unknown(const QStringList& known) const;

private:
    std::map<QString, QString> values_;
};

// --- processes ---

// Started with posix_spawn, which returns once the exec has happened (glibc waits for it), so the time
// taken just before the call is the exec's to within the call's own duration.
struct Spawned {
    pid_t pid = 0;
    double beforeMs = 0; // just before posix_spawn
    double afterMs = 0;  // just after it returned
};
// `extraEnv` entries are NAME=value. With `ownGroup` the child leads a process group of its own, so that
// it and its workers can be ended together through its id.
Spawned spawn(const QStringList& argv, const QStringList& extraEnv = {}, bool ownGroup = false);
// SIGTERM, then SIGKILL after `graceMs`; reaps the child. With `group`, the signals go to its group.
void end(pid_t pid, int graceMs = 3000, bool group = false);
bool waitExit(pid_t pid, int timeoutMs, int* exitCode);
bool alive(pid_t pid);
// From here on a Ctrl-C or SIGTERM ends the children started by spawn(), every CpuLoad and `server`,
// then this process.
void endEverythingOnInterrupt(const SoundServer& server);
// XDG_RUNTIME_DIR=... for the program, as a desktop session has one: a private directory inside the
// sound server's, so that it goes with it.
QString runtimeDirIn(const SoundServer& server);

// What /proc tells about one thread.
struct ThreadSample {
    QString name;       // /proc/PID/task/TID/comm
    qint64 cpuNs = 0;   // schedstat, first field: time on a CPU
    // Voluntary context switches: the thread slept and was woken. Nonvoluntary ones: the running
    // thread was preempted, usually by a thread it had just woken (the sound server), on its core.
    qint64 wakeups = 0, preemptions = 0;
};

struct ProcessSample {
    double atMs = 0;
    qint64 hwmKb = 0, rssKb = 0; // VmHWM, VmRSS
    // Page faults that had to read from disk (/proc/PID/stat, every thread): a stall that comes from
    // the machine dropping the program's pages rather than from the program.
    qint64 majorFaults = 0;
    int threads = 0, fds = 0;
    // The whole machine's steal time so far (/proc/stat): time its CPUs were taken by the hypervisor.
    // A thread that was running then has it counted as its own, so a figure taken over a window with
    // steal in it is too high by up to that much.
    double stealMs = 0;
    std::map<pid_t, ThreadSample> tasks;
    qint64 cpuNs() const;
    qint64 wakeups() const;
    qint64 preemptions() const;
};
ProcessSample sample(pid_t pid);
double machineStealMs();
// The sum over live threads of their time on a CPU (threads that already ended are not counted).
qint64 cpuNsOf(pid_t pid);

// Per-thread difference between two samples of one process, in the order of the thread ids; a thread
// missing from `before` counts from zero, one missing from `after` is listed with `ended` set.
struct ThreadCost {
    pid_t tid;
    QString name;
    double cpuNs, wakeups, preemptions;
    bool ended = false, started = false;
};
std::vector<ThreadCost> costs(const ProcessSample& before, const ProcessSample& after);

// --- tones in the capture ---

struct HeardTone {
    // Gap: silence inside the tone, after which the rest comes whole (late). Dropout: silence in place of
    // some of the tone's samples, which never come (some may come late too). Cut: it stops early.
    enum Kind { Exact, Gap, Dropout, Cut, Differs };
    qint64 start = 0;  // byte offset of the tone's first sample in the capture
    Kind kind = Exact;
    qint64 gapBytes = 0; // silence inside the tone (Gap, Dropout)
    qint64 missing = 0;  // samples of the tone that never came (Dropout)
    qint64 played = 0;   // samples heard before it differed or stopped (Cut, Differs)
    qint64 silentAfter = 0; // silent samples from there on (Cut, Differs)
    bool capturedToEnd = true; // false: the capture ended before the tone could be judged whole
};
const char* kindName(HeardTone::Kind kind);

// Reads the capture in steps and finds every tone in it, comparing each with the expected bytes. A tone
// plays at 8000 samples a second, one byte each; silence is 0x80.
class ToneScanner {
public:
    ToneScanner(const SoundServer& server, QByteArray expected, qint64 from);
    // Scans what the capture holds; a tone that may still be arriving is left for the next call unless
    // `final` is set.
    void scan(bool final = false);
    const std::vector<HeardTone>& tones() const { return tones_; }
    qint64 position() const { return pos_; }

private:
    const SoundServer& server_;
    QByteArray expected_;
    qsizetype lead_ = 0; // leading 0x80 samples of the expected tone: its onset comes later than its start
    qsizetype tailEnd_ = 0; // the expected tone up to its last sounding sample
    qint64 pos_;
    std::vector<HeardTone> tones_;
};

// Tone starts measured against the grid of the first one: start_k = first + k * 32800 samples.
struct GridFit {
    int tones = 0;
    double maxAbsMs = 0, minMs = 0, maxMs = 0; // deviation from the grid
    double spreadMs() const { return maxMs - minMs; }
    int missing = 0, doubled = 0; // grid slots without a tone; tones sharing a slot
};
GridFit fitGrid(const std::vector<qint64>& starts);

// Successive intervals, each against the nearest whole number of 4100 ms ticks.
struct Intervals {
    int count = 0;
    double minDevMs = 0, maxDevMs = 0, stddevMs = 0;
    int over5Ms = 0;
    int missing = 0, doubled = 0;
};
Intervals intervalsOf(const std::vector<qint64>& starts);

inline constexpr qint64 kTickSamples = 32800; // 4100 ms at 8000 Hz
inline constexpr qint64 kToneSamples = 16000;

// The program's expected tone for the first radio button.
QByteArray expectedTone();

} // namespace bench
