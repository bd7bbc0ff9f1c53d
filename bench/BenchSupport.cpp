/*
 * Gives benchmarks a monotonic clock, command-line options, control of child processes, counters
 * read from /proc and a judgement of the tones in a sound server's capture. Process samples are
 * cumulative, so a cost comes from taking two and passing both to costs, which pairs their threads
 * by id. ToneScanner finds and classifies tones by comparing the capture with an expected tone;
 * fitGrid and intervalsOf take start positions and measure how well they kept to the tick. The
 * table of children and the server's directory are shared with a signal handler: spawn and
 * waitExit keep the table current, and the handler is in place only after
 * endEverythingOnInterrupt.
 */
#include "bench/BenchSupport.h"

#include "tests/support/SoundServer.h"
#include "tests/support/ToneBytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

double nowMs()
{
    // The monotonic clock does not jump when the wall clock is set, and sleepUntilMs counts on the
    // same one, so a time from here plus an offset can be handed straight to it.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void sleepUntilMs(double monotonicMs)
{
    // Splits the deadline into whole seconds and the rest: 1500.25 ms becomes 1 s and 500250000
    // ns.
    const double ns = monotonicMs * 1e6;
    timespec t{};
    t.tv_sec = time_t(ns / 1e9);
    t.tv_nsec = long(ns - double(t.tv_sec) * 1e9);
    // The deadline is absolute, so a sleep broken off by a signal is resumed with the same value
    // and does not grow longer; a deadline already past returns at once. The error comes back as
    // the return value, not in errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Replaces this process with the script, which is handed this program and its arguments. Call it
// before anything worth keeping exists, since execv discards the whole process image.
void ensurePrivateX11(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("VERUMINA_BENCH_X11"))
        return;
    // Marks the environment that the new process inherits. Without the mark the second run would
    // hand itself to the script again, without end.
    setenv("VERUMINA_BENCH_X11", "1", 1);
    std::vector<char*> args;
    static char script[] = VERUMINA_WITH_X11_SCRIPT;
    args.push_back(script);
    // An absolute path still holds if the script changes directory. The buffer is never freed,
    // because either execv replaces the process or exit ends it.
    char* self = realpath("/proc/self/exe", nullptr);
    args.push_back(self ? self : argv[0]);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script, args.data());
    // Reached only when execv failed, as it does not return otherwise.
    std::perror("with-x11.sh");
    std::exit(1);
}

// A path given by the caller wins and is made absolute without checking that it exists. Otherwise
// the program is looked for beside the benchmark's own executable, then one directory up; an empty
// string means neither place has an executable one.
QString findProgram(const QString& given, const char* argv0)
{
    if (!given.isEmpty())
        return QFileInfo(given).absoluteFilePath();
    Q_UNUSED(argv0);
    const QString here = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QDir dir = QFileInfo(here).dir();
    if (QByteArray(VERUMINA_BENCH_BUILD_TYPE) != "Release")
        std::fprintf(stderr, "note: the program next to this benchmark is a %s build, not a Release build\n",
                     VERUMINA_BENCH_BUILD_TYPE);
    for (const QString& candidate : {dir.filePath(QStringLiteral("verumina")),
                                     dir.filePath(QStringLiteral("../verumina"))}) {
        if (QFileInfo(candidate).isExecutable())
            return QFileInfo(candidate).canonicalFilePath();
    }
    return {};
}

Options::Options(int argc, char** argv)
{
    // Splits at the first '=' only, so "--a=b=c" stores "b=c" under "--a". Names keep their
    // dashes, a bare argument gets an empty value, and a repeated name keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (eq < 0)
            values_[arg] = QString();
        else
            values_[arg.left(eq)] = arg.mid(eq + 1);
    }
}

bool Options::flag(const char* name) const
{
    // Asks only whether the name was given: "--x=0" counts as set too.
    return values_.count(QString::fromLatin1(name)) > 0;
}

QString Options::text(const char* name, const QString& fallback) const
{
    // The fallback stands in for an absent option only; one given without a value yields the empty
    // string.
    const auto it = values_.find(QString::fromLatin1(name));
    return it == values_.end() ? fallback : it->second;
}

double Options::number(const char* name, double fallback) const
{
    // Text that does not parse as a number, including the empty text of a bare option, gives the
    // fallback just as an absent option does.
    bool ok = false;
    const double value = text(name).toDouble(&ok);
    return ok ? value : fallback;
}

QStringList Options::unknown(const QStringList& known) const
{
    // Plain arguments without dashes are stored as names as well, so they are reported here unless
    // listed as known.
    QStringList out;
    for (const auto& [name, value] : values_) {
        if (!known.contains(name))
            out << name;
    }
    return out;
}

// --- processes ---

namespace {
// Declared ahead because spawn and waitExit update the table of children, which stands further
// down beside the signal handler that reads it.
void remember(pid_t pid, bool add);
void installHandlers();
} // namespace

// Starts argv[0], looked up in PATH, with this process's environment overlaid by extraEnv. argv
// must not be empty, and each entry of extraEnv needs an '=': one without it gives an empty
// prefix, which matches every inherited variable and drops them all.
Spawned spawn(const QStringList& argv, const QStringList& extraEnv, bool ownGroup)
{
    std::vector<QByteArray> argBytes, envBytes;
    for (const QString& a : argv)
        argBytes.push_back(a.toLocal8Bit());
    // The prefixes keep their '=', so "HOME=/tmp/x" replaces the inherited HOME but leaves a
    // variable called HOMEPAGE alone.
    QStringList names;
    for (const QString& e : extraEnv)
        names << e.left(e.indexOf(QLatin1Char('=')) + 1);
    for (char** e = environ; *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        if (std::none_of(names.begin(), names.end(), [&](const QString& n) { return entry.startsWith(n); }))
            envBytes.push_back(QByteArray(*e));
    }
    for (const QString& e : extraEnv)
        envBytes.push_back(e.toLocal8Bit());
    // These arrays point into argBytes and envBytes, so both must be complete before this and stay
    // unchanged until the child has been started. The null at the end of each marks its length.
    std::vector<char*> args, env;
    for (QByteArray& a : argBytes)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (QByteArray& e : envBytes)
        env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a new group numbered by its own pid, which is what
        // lets end() reach its descendants through the negative pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    Spawned s;
    // The two times bracket the call, so the start lies between them and their difference bounds
    // the uncertainty.
    s.beforeMs = nowMs();
    const int rc = posix_spawnp(&s.pid, args[0], nullptr, &attr, args.data(), env.data());
    s.afterMs = nowMs();
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself. The pid is set to 0 on failure, a value for
    // which end() does nothing and alive() says false.
    if (rc != 0) {
        std::fprintf(stderr, "could not start %s: %s\n", args[0], std::strerror(rc));
        s.pid = 0;
    } else if (!ownGroup) {
        // Only a child without a group of its own goes into the table, since the handler kills
        // table entries by single pid.
        remember(s.pid, true);
    }
    return s;
}

// Polls every 10 ms, so an exit may be noticed about that much late, and a timeout of 0 still
// looks once. A false result leaves the child running and unreaped.
bool waitExit(pid_t pid, int timeoutMs, int* exitCode)
{
    const double until = nowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Once reaped, the pid may be given to an unrelated process, which the signal handler
            // would kill if the entry stayed.
            remember(pid, false);
            // A normal exit gives its status, a death by signal the negated signal number: SIGKILL
            // gives -9.
            if (exitCode)
                *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }
        // In this case exitCode is left untouched.
        if (done < 0)
            return true; // not our child any more
        if (nowMs() > until)
            return false;
        QThread::msleep(10);
    }
}

void end(pid_t pid, int graceMs, bool group)
{
    // To kill(), 0 means the caller's own group and -1 every process it may signal, so neither may
    // get through as a pid.
    if (pid <= 0)
        return;
    const pid_t target = group ? -pid : pid;
    ::kill(target, SIGTERM);
    // SIGTERM comes first to let the child clean up; SIGKILL follows only after graceMs. Even with
    // a group, the wait is for the leader alone, so other members may still be running here.
    if (!waitExit(pid, graceMs, nullptr)) {
        ::kill(target, SIGKILL);
        waitExit(pid, 5000, nullptr);
    }
    if (group)
        ::kill(target, SIGKILL); // workers that outlived their parent
}

bool alive(pid_t pid)
{
    // Signal 0 delivers nothing and only tests for existence. A child that has exited but has not
    // been reaped still counts as alive.
    return pid > 0 && ::kill(pid, 0) == 0;
}

namespace {

// What a Ctrl-C or SIGTERM must end: the children this benchmark started (the load by its group) and
// the sound server, whose processes ignore SIGINT as background jobs of a script. Only async-signal-safe
// calls in the handler.
constexpr int kMaxChildren = 64;
// A slot of 0 is free. The type can be read and written whole, so the handler never meets a
// half-written pid.
volatile std::sig_atomic_t children[kMaxChildren] = {};
// A fixed array, because the handler may not allocate memory. An empty string means there is no
// server to stop.
char serverDir[4096] = {};
bool handlersInstalled = false;

// Order matters here: load and children die first, then the script stops the server, and only when
// it has finished is the directory it works in removed.
void endAllAndExit(int)
{
    CpuLoad::endAllFromSignalHandler();
    for (int i = 0; i < kMaxChildren; ++i) {
        if (children[i] > 0)
            ::kill(pid_t(children[i]), SIGKILL);
    }
    if (serverDir[0]) {
        static char script[] = VERUMINA_SOUND_SERVER_SCRIPT;
        static char stop[] = "stop";
        char* args[] = {script, stop, serverDir, nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execv(script, args);
            // Keeps a child whose execv failed from carrying on through the handler as a second
            // copy of the benchmark.
            _exit(127);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        static char rm[] = "/bin/rm", flags[] = "-rf";
        char* rmArgs[] = {rm, flags, serverDir, nullptr};
        const pid_t rmPid = fork();
        if (rmPid == 0) {
            execv(rm, rmArgs);
            _exit(127);
        }
        if (rmPid > 0)
            waitpid(rmPid, nullptr, 0);
    }
    // Leaves without running destructors or exit handlers, which are not async-signal-safe. 130 is
    // the shell's status for an end by SIGINT (128 + 2), and SIGTERM gives the same one here.
    _exit(130);
}

void installHandlers()
{
    if (handlersInstalled)
        return;
    handlersInstalled = true;
    std::signal(SIGINT, endAllAndExit);
    std::signal(SIGTERM, endAllAndExit);
}

void remember(pid_t pid, bool add)
{
    // Adding takes the first free slot; removing frees the slot that holds the pid. With all 64
    // slots taken a new child goes unrecorded, and removing an unknown pid changes nothing.
    for (int i = 0; i < kMaxChildren; ++i) {
        if (add ? children[i] == 0 : children[i] == pid) {
            children[i] = add ? pid : 0;
            return;
        }
    }
}

} // namespace

// Returns a complete "NAME=value" entry, ready for spawn's extraEnv. The directory is closed to
// everyone but its owner, as the XDG rules demand of a runtime directory.
QString runtimeDirIn(const SoundServer& server)
{
    const QString dir = server.directory() + QStringLiteral("/runtime");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return QStringLiteral("XDG_RUNTIME_DIR=") + dir;
}

void endEverythingOnInterrupt(const SoundServer& server)
{
    const QByteArray dir = server.directory().toLocal8Bit();
    // The directory is stored before the handlers go in, so the first signal caught already finds
    // it. strncpy fills the remainder with zeros, so a shorter path leaves nothing of a longer
    // earlier one.
    std::strncpy(serverDir, dir.constData(), sizeof serverDir - 1);
    installHandlers();
}

namespace {

// A process or thread can end between being listed and being read. The file then yields no bytes,
// which the parsing in the callers turns into 0.
QByteArray readProc(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Takes the first number after "field:", so a line "VmRSS:   5120 kB" gives 5120 with the unit
// dropped. A field that is not there gives 0.
qint64 statusField(const QByteArray& status, const char* field)
{
    const QByteArray key = QByteArray(field) + ':';
    const qsizetype at = status.indexOf(key);
    if (at < 0)
        return 0;
    const qsizetype endOfLine = status.indexOf('\n', at);
    return status.mid(at + key.size(), endOfLine - at - key.size()).trimmed().split(' ').first().toLongLong();
}

} // namespace

double machineStealMs()
{
    // cpu  user nice system idle iowait irq softirq steal ..., in clock ticks, summed over the CPUs.
    const QByteArray stat = readProc(QStringLiteral("/proc/stat"));
    // The first line has two spaces after "cpu"; simplified() folds them, without which every
    // index would be off by one.
    const QList<QByteArray> fields = stat.left(stat.indexOf('\n')).simplified().split(' ');
    if (fields.size() < 9 || fields.first() != "cpu")
        return 0;
    // Steal is time the hypervisor gave to other guests. At 100 ticks a second, 250 ticks make
    // 2500 ms.
    return fields.at(8).toDouble() * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The files are read one after another while the process runs on, so the values are close in time
// but not one instant. Time and steal are taken first, before the slower walk over the threads.
ProcessSample sample(pid_t pid)
{
    ProcessSample s;
    s.atMs = nowMs();
    s.stealMs = machineStealMs();
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    const QByteArray status = readProc(base + QStringLiteral("/status"));
    s.hwmKb = statusField(status, "VmHWM");
    s.rssKb = statusField(status, "VmRSS");
    s.threads = int(statusField(status, "Threads"));
    // The fields after the command's closing parenthesis; majflt is the 12th field of the line.
    const QByteArray stat = readProc(base + QStringLiteral("/stat"));
    // The command may itself contain spaces and parentheses, so counting starts after the last
    // ')'. Index 0 is then the line's third field, and index 9 its twelfth.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 9)
        s.majorFaults = fields.at(9).toLongLong();
    // Descriptors of sockets and pipes appear as links to no real path, which QDir lists only when
    // System is asked for.
    s.fds = int(QDir(base + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    const QStringList tids = QDir(base + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        const QString task = base + QStringLiteral("/task/") + tid;
        ThreadSample t;
        t.name = QString::fromUtf8(readProc(task + QStringLiteral("/comm")).trimmed());
        // The first number in schedstat is the time spent on a CPU, in nanoseconds.
        t.cpuNs = readProc(task + QStringLiteral("/schedstat")).split(' ').first().toLongLong();
        const QByteArray ts = readProc(task + QStringLiteral("/status"));
        // The search is not tied to the start of a line. It finds the right count because the
        // kernel writes this line before the nonvoluntary one, whose name contains the same text.
        t.wakeups = statusField(ts, "voluntary_ctxt_switches");
        t.preemptions = statusField(ts, "nonvoluntary_ctxt_switches");
        s.tasks[pid_t(tid.toInt())] = t;
    }
    return s;
}

// Reads a single file per thread, so it is much lighter than sample(). Threads that have ended are
// no longer listed, so the sum can fall between two calls.
qint64 cpuNsOf(pid_t pid)
{
    qint64 sum = 0;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sum += readProc(base + QLatin1Char('/') + tid + QStringLiteral("/schedstat")).split(' ').first().toLongLong();
    return sum;
}

namespace {

qint64 sumOver(const std::map<pid_t, ThreadSample>& tasks, qint64 ThreadSample::*field)
{
    qint64 sum = 0;
    for (const auto& [tid, t] : tasks)
        sum += t.*field;
    return sum;
}

} // namespace

qint64 ProcessSample::cpuNs() const
{
    return sumOver(tasks, &ThreadSample::cpuNs);
}

qint64 ProcessSample::wakeups() const
{
    return sumOver(tasks, &ThreadSample::wakeups);
}

qint64 ProcessSample::preemptions() const
{
    return sumOver(tasks, &ThreadSample::preemptions);
}

std::vector<ThreadCost> costs(const ProcessSample& before, const ProcessSample& after)
{
    std::vector<ThreadCost> out;
    // A thread seen in both samples costs the difference: 8 ms of CPU time after 5 ms before makes
    // 3 ms. One that appeared in between is charged from zero and flagged as new.
    for (const auto& [tid, t] : after.tasks) {
        const auto b = before.tasks.find(tid);
        const bool known = b != before.tasks.end();
        out.push_back({tid, t.name, double(t.cpuNs - (known ? b->second.cpuNs : 0)),
                       double(t.wakeups - (known ? b->second.wakeups : 0)),
                       double(t.preemptions - (known ? b->second.preemptions : 0)), false, !known});
    }
    // What an ended thread used after the first sample cannot be known, so it is listed with zeros
    // and flagged rather than left out.
    for (const auto& [tid, t] : before.tasks) {
        if (!after.tasks.count(tid))
            out.push_back({tid, t.name, 0, 0, 0, true, false});
    }
    std::sort(out.begin(), out.end(), [](const ThreadCost& a, const ThreadCost& b) { return a.tid < b.tid; });
    return out;
}

// --- tones ---

const char* kindName(HeardTone::Kind kind)
{
    switch (kind) {
    case HeardTone::Exact: return "exact";
    case HeardTone::Gap: return "gap";
    case HeardTone::Dropout: return "dropout";
    case HeardTone::Cut: return "cut";
    case HeardTone::Differs: return "differs";
    }
    return "?";
}

QByteArray expectedTone()
{
    return toneBytes(FrequencyChoice::MidAlpha);
}

ToneScanner::ToneScanner(const SoundServer& server, QByteArray expected, qint64 from)
    : server_(server), expected_(std::move(expected)), pos_(from)
{
    // 0x80 is the midpoint of unsigned 8-bit sound, so midpoint samples at the tone's own start
    // look like the silence before it. Counting them lets scan() step back from the first sounding
    // sample: with lead_ 2 and sound at 1002, the tone starts at 1000.
    while (lead_ < expected_.size() && quint8(expected_[lead_]) == 0x80)
        ++lead_;
    // One past the last sounding sample, so that the end of a heard tone can be compared backwards
    // from there.
    tailEnd_ = expected_.size();
    while (tailEnd_ > 0 && quint8(expected_[tailEnd_ - 1]) == 0x80)
        --tailEnd_;
}

void ToneScanner::scan(bool final)
{
    const qint64 toneBytes = expected_.size();
    // Room for a tone with a gap of up to a whole tone in it.
    const qint64 window = 2 * toneBytes + 8000;
    // Read once, because the capture may grow during the scan and the data and its limit must
    // agree.
    const qint64 end = server_.captured();
    const QByteArray data = server_.capture(pos_, end - pos_);
    // Takes positions in the whole capture, which must lie from pos_ up to end.
    const auto at = [&](qint64 i) { return quint8(data[qsizetype(i - pos_)]); };
    qint64 p = pos_;
    while (p < end) {
        if (at(p) == 0x80) {
            ++p;
            continue;
        }
        const qint64 start = std::max(pos_, p - lead_);
        // With a tone of 16000 samples the window is 40000, five seconds at 8 samples a
        // millisecond. A final scan skips the wait and judges whatever is there.
        if (!final && end - start < window)
            break; // may still be arriving
        HeardTone tone;
        tone.start = start;
        // Counts the leading samples that match; everything below reasons from this first point of
        // difference.
        qint64 same = 0;
        while (same < toneBytes && start + same < end && at(start + same) == quint8(expected_[same]))
            ++same;
        qint64 next = start + toneBytes;
        if (same == toneBytes) {
            tone.kind = HeardTone::Exact;
        } else {
            tone.played = same;
            // Silence in place of samples from `same` up to the last one that differs, the rest whole.
            qint64 last = -1;
            // Needs the tone's full length in the capture. The search backwards ends at `same` at
            // the latest, since that sample is known to differ.
            if (start + toneBytes <= end) {
                last = toneBytes - 1;
                while (at(start + last) == quint8(expected_[last]))
                    --last;
            }
            // Example: if samples 4000 to 4799 are silent and all others match, 800 samples were
            // lost and the tone still ended on time.
            bool replaced = last >= same;
            for (qint64 i = same; replaced && i <= last; ++i)
                replaced = at(start + i) == 0x80;
            bool heardAfter = false; // some of the tone sounded after the silence: not a cut
            for (qint64 i = last + 1; replaced && i < toneBytes && !heardAfter; ++i)
                heardAfter = quint8(expected_[i]) != 0x80;
            replaced = replaced && heardAfter;
            // Silence inside the tone, after which the rest of it comes whole.
            qint64 gap = 0;
            const qint64 rest = toneBytes - same;
            // Tries ever longer gaps and takes the shortest after which the rest matches: 240
            // silent samples after sample 4000 mean that the remainder came 30 ms late. The first
            // sound ends the search, since a longer gap would have to contain it.
            for (qint64 g = 1; g <= toneBytes && start + same + g + rest <= end; ++g) {
                if (at(start + same + g - 1) != 0x80)
                    break;
                bool whole = true;
                for (qint64 i = 0; i < rest && whole; ++i)
                    whole = at(start + same + g + i) == quint8(expected_[same + i]);
                if (whole) {
                    gap = g;
                    break;
                }
            }
            // Tested before the replacement, so where both readings fit, the tone counts as late
            // rather than as having lost samples.
            if (gap) {
                tone.kind = HeardTone::Gap;
                tone.gapBytes = gap;
                tone.missing = 0;
                next = start + toneBytes + gap;
            } else if (replaced) {
                tone.kind = HeardTone::Dropout;
                tone.gapBytes = tone.missing = last - same + 1;
            } else {
                // Cut: silence from there on for longer than the tone had left, or the next tone begins.
                qint64 silent = 0;
                while (start + same + silent < end && at(start + same + silent) == 0x80)
                    ++silent;
                bool nextTone = start + same + silent < end;
                // The first sound after silence corresponds to expected_[lead_], so the comparison
                // begins there. Up to 64 samples are checked, fewer if the capture ends sooner.
                for (qint64 i = 0; nextTone && i < 64 && start + same + silent + i < end; ++i)
                    nextTone = at(start + same + silent + i) == quint8(expected_[lead_ + i]);
                tone.silentAfter = silent;
                // False when the capture stops less than half a window after the tone's due end,
                // which can happen only in a final scan.
                tone.capturedToEnd = start + toneBytes + window / 2 <= end;
                if (silent >= rest || (same > 0 && nextTone && silent < rest)) {
                    tone.kind = HeardTone::Cut;
                    // Resumes at the cut instead of at the tone's due end, because the next tone
                    // may begin before that and would be entered midway.
                    next = start + same;
                } else {
                    tone.kind = HeardTone::Differs;
                    // Several pieces (some samples late, some lost): the silence inside the sound, and the
                    // samples that never came, if the tone still ends as it should.
                    qint64 soundEnd = start, run = 0, inside = 0;
                    for (qint64 i = start; i < std::min(end, start + 3 * toneBytes); ++i) {
                        if (at(i) == 0x80) {
                            // 2000 silent samples, 250 ms, are taken as the end of the sound. That
                            // last run is never added to `inside`, which grows only when sound
                            // follows.
                            if (++run >= 2000)
                                break;
                            continue;
                        }
                        if (run >= 16) // the tone's own silent samples come one or two at a time
                            inside += run;
                        run = 0;
                        soundEnd = i + 1;
                    }
                    // The tone's length less the samples that sounded. For 16000 expected, a sound
                    // spanning 16500 with 800 silent inside has 15700 heard, so 300 are missing.
                    const qint64 missing = toneBytes - (soundEnd - start - inside);
                    bool tail = soundEnd - start >= 64 && run >= 2000;
                    for (qint64 i = 1; tail && i <= 64; ++i)
                        tail = at(soundEnd - i) == quint8(expected_[tailEnd_ - i]);
                    // The loss must be explained by the silence: a negative count would mean more
                    // sound than the tone has, and one above `inside` a loss that no silence
                    // accounts for. Such tones stay Differs.
                    if (tail && inside > 0 && missing >= 0 && missing <= inside) {
                        // A silent run next to the tone's own midpoint samples takes them in: a sample or
                        // two counted missing may be there.
                        tone.kind = missing > 2 ? HeardTone::Dropout : HeardTone::Gap;
                        tone.gapBytes = inside;
                        tone.missing = missing;
                        next = soundEnd;
                    }
                }
            }
        }
        tones_.push_back(tone);
        // Moves on by at least one sample, since a tone cut almost at once can put `next` at or
        // before p and the loop would not end.
        p = std::max(next, p + 1);
    }
    pos_ = std::min(p, end);
}

// Lays a grid of ticks from the first start and gives each tone its nearest slot, so drift adds up
// in the deviations. With a tick of 32800 samples, starts 0, 32840 and 98400 take slots 0, 1 and
// 3: one is missing, and the second is 5 ms late. Starts must be in ascending order.
GridFit fitGrid(const std::vector<qint64>& starts)
{
    GridFit fit;
    fit.tones = int(starts.size());
    if (starts.empty())
        return fit;
    qint64 lastSlot = -1;
    for (qint64 s : starts) {
        const qint64 slot = std::llround(double(s - starts.front()) / double(kTickSamples));
        if (slot == lastSlot)
            ++fit.doubled;
        else if (slot > lastSlot + 1)
            fit.missing += int(slot - lastSlot - 1);
        lastSlot = slot;
        const double dev = double(s - starts.front() - slot * kTickSamples) / 8.0;
        fit.minMs = std::min(fit.minMs, dev);
        fit.maxMs = std::max(fit.maxMs, dev);
        fit.maxAbsMs = std::max(fit.maxAbsMs, std::abs(dev));
    }
    return fit;
}

// Measures each tone from the one before it, so a lasting shift shows once and not in every later
// value, unlike in fitGrid.
Intervals intervalsOf(const std::vector<qint64>& starts)
{
    Intervals iv;
    std::vector<double> devs;
    for (size_t i = 1; i < starts.size(); ++i) {
        const double ms = double(starts[i] - starts[i - 1]) / 8.0;
        // 8250 ms rounds to two ticks: one tone is missing and the deviation is 50 ms. Under half
        // a tick the tone counts as doubled and stays out of the statistics.
        const qint64 ticks = std::llround(ms / 4100.0);
        if (ticks == 0) {
            ++iv.doubled;
            continue;
        }
        iv.missing += int(ticks - 1);
        devs.push_back(ms - double(ticks) * 4100.0);
    }
    iv.count = int(devs.size());
    // Without this, front() and the divisions below would have nothing to work on.
    if (devs.empty())
        return iv;
    double sum = 0, sq = 0;
    iv.minDevMs = iv.maxDevMs = devs.front();
    for (double d : devs) {
        iv.minDevMs = std::min(iv.minDevMs, d);
        iv.maxDevMs = std::max(iv.maxDevMs, d);
        iv.over5Ms += std::abs(d) > 5.0;
        sum += d;
        sq += d * d;
    }
    const double mean = sum / double(devs.size());
    // The mean of the squares less the square of the mean; rounding can take it just below zero
    // when the values are nearly equal, hence the floor before the root.
    iv.stddevMs = std::sqrt(std::max(0.0, sq / double(devs.size()) - mean * mean));
    return iv;
}

} // namespace bench
