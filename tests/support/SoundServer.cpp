/*
 * Runs a sound server for tests through an external script: run() spawns it with a command word
 * and the server's settings, and starting, stopping and changing sinks are such commands. What the
 * stack leaves in the directory is read straight from files: PIDs to signal, logs of missed
 * cycles, and a growing raw capture that the waiting methods poll. The slowSink_ flag decides
 * which record counts as the capture. The two free functions at the end choose the program's side:
 * where it connects and through which backend.
 */
#include "tests/support/SoundServer.h"

#include "sound/PipeWireWaveOut.h"
#include "sound/PulseWaveOut.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryFile>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

SoundServer& SoundServer::shared()
{
    static SoundServer server;
    // A static initialiser runs once, so only the first call adopts the given directory or starts
    // a server; a failed start is not tried again here and shows in startError(). With owned_
    // false the destructor leaves the adopted server running.
    static const bool started = [] {
        const QString dir = qEnvironmentVariable("VERUMINA_SOUND_DIR");
        if (!dir.isEmpty()) {
            server.dir_ = dir;
            server.owned_ = false;
            return true;
        }
        return server.start();
    }();
    Q_UNUSED(started);
    return server;
}

// Members are initialised in the order the class declares them: temp_ stands before dir_, so its
// path exists when dir_ takes it.
SoundServer::SoundServer(QString kind, int rate) : kind_(std::move(kind)), rate_(rate), dir_(temp_.path()) {}

SoundServer::~SoundServer()
{
    // This runs before temp_ is destroyed and removes its directory, so the script still finds its
    // files there.
    if (owned_)
        stop();
}

// posix_spawn rather than QProcess: Qt 6.4 starts a child with clone(CLONE_VM | CLONE_VFORK) and runs
// code of its own in it, inside this process's memory; under ThreadSanitizer that leaves this process
// marked as the child of a multi-threaded fork, after which TSan either kills it at the next new thread
// or, told to go on, silently stops checking it.
bool SoundServer::run(const QString& command, QByteArray* output, QByteArray* errors,
                      const QStringList& arguments) const
{
    // Kept output goes through files, not pipes: a daemon the script leaves behind cannot hold them open.
    QTemporaryFile out, err;
    if ((output && !out.open()) || (errors && !err.open()))
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, out.handle(), STDOUT_FILENO);
    if (errors)
        posix_spawn_file_actions_adddup2(&actions, err.handle(), STDERR_FILENO);

    // These arrays own the strings argv points to, so they must outlive the posix_spawn call. With
    // no capture latency set, an empty argument is still passed, which keeps the extra arguments
    // at the same positions.
    const QByteArray script = QByteArrayLiteral(VERUMINA_SOUND_SERVER_SCRIPT);
    const QByteArray commandBytes = command.toLocal8Bit(), dirBytes = dir_.toLocal8Bit(),
                     kindBytes = kind_.toLocal8Bit(), rateBytes = QByteArray::number(rate_),
                     captureBytes = captureMs_ > 0 ? QByteArray::number(captureMs_) : QByteArray();
    std::vector<QByteArray> extra;
    for (const QString& argument : arguments)
        extra.push_back(argument.toLocal8Bit());
    std::vector<char*> argv = {const_cast<char*>(script.constData()), const_cast<char*>(commandBytes.constData()),
                               const_cast<char*>(dirBytes.constData()), const_cast<char*>(kindBytes.constData()),
                               const_cast<char*>(rateBytes.constData()), const_cast<char*>(captureBytes.constData())};
    for (QByteArray& argument : extra)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;

    int status = 0;
    // The script gets 60 seconds. Polling with WNOHANG lets the deadline be checked, which a
    // blocking waitpid would not; after SIGKILL the blocking call reaps the child, so that no
    // zombie stays behind.
    QDeadlineTimer deadline(60000);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return false;
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        QThread::msleep(5);
    }
    // The script wrote through the same open file, so its offset is at the end.
    if (output && out.seek(0))
        *output = out.readAll();
    if (errors && err.seek(0))
        *errors = err.readAll();
    // A script ended by a signal counts as failed, too. The output and errors have been handed
    // over by now even on failure, which is how start() learns the reason.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SoundServer::start()
{
    QByteArray errors;
    const bool ok = run(QStringLiteral("start"), nullptr, &errors);
    startError_ = ok ? QString() : QString::fromLocal8Bit(errors).trimmed();
    // A failed start thus leaves some text in startError_, even if the script printed nothing.
    if (!ok && startError_.isEmpty())
        startError_ = QStringLiteral("%1 start %2 failed without a word")
                          .arg(QStringLiteral(VERUMINA_SOUND_SERVER_SCRIPT), kind_);
    return ok;
}

int SoundServer::playbackStreams() const
{
    QByteArray output;
    if (!run(QStringLiteral("streams"), &output))
        return -1;
    // An answer that is not a number becomes -1 like a failed command, so neither passes for zero
    // streams.
    bool ok = false;
    const int count = output.trimmed().toInt(&ok);
    return ok ? count : -1;
}

QString SoundServer::sinkState() const
{
    QByteArray output;
    if (!run(QStringLiteral("sink-state"), &output))
        return {};
    return QString::fromUtf8(output).trimmed();
}

QStringList SoundServer::streamLatencies() const
{
    QByteArray output;
    if (!run(QStringLiteral("latencies"), &output))
        return {};
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void SoundServer::stop()
{
    run(QStringLiteral("stop"));
    // capturePath() names the null sink's record again, ready for the next start().
    slowSink_ = false;
}

bool SoundServer::stopCapture()
{
    return run(QStringLiteral("capture-stop"));
}

bool SoundServer::startCapture()
{
    return run(QStringLiteral("capture-start"));
}

bool SoundServer::removeSink()
{
    return run(QStringLiteral("sink-remove"));
}

bool SoundServer::addSink()
{
    return run(QStringLiteral("sink-add"));
}

bool SoundServer::addSpareSink()
{
    return run(QStringLiteral("spare-add"));
}

bool SoundServer::makeToneSinkDefault()
{
    return run(QStringLiteral("default-tone"));
}

bool SoundServer::removeSpareSink()
{
    return run(QStringLiteral("spare-remove"));
}

bool SoundServer::useSlowSink(int latencyMs, int wakeMs, int suspendAfterMs)
{
    QByteArray errors;
    const bool ok = run(QStringLiteral("slow-start"), nullptr, &errors,
                        {QStringLiteral(VERUMINA_SLOW_SINK), QString::number(latencyMs), QString::number(wakeMs),
                         QString::number(suspendAfterMs)});
    if (!ok)
        qWarning("%s", errors.trimmed().constData());
    // From here on captured() and capture() read the slow sink's record, a different file, so
    // offsets taken earlier from the null sink's capture no longer apply.
    slowSink_ = ok;
    return ok;
}

bool SoundServer::stopSlowSink()
{
    QByteArray errors;
    const bool ok = run(QStringLiteral("slow-stop"), nullptr, &errors);
    if (!ok)
        qWarning("%s", errors.trimmed().constData());
    // Cleared even if the command failed: reads go back to the null sink's capture either way.
    slowSink_ = false;
    return ok;
}

qint64 SoundServer::slowSinkStartNs() const
{
    QFile file(dir_ + QStringLiteral("/slow.out"));
    // The flag is checked as well as the file, so a file left by an earlier slow sink gives no
    // start time once that sink is stopped.
    if (!slowSink_ || !file.open(QIODevice::ReadOnly))
        return 0;
    // "ready node=ID start=NS rate=RATE"
    for (const QByteArray& field : file.readLine().trimmed().split(' ')) {
        // mid(6) skips "start=": from "ready node=41 start=5000 rate=8000" the result is 5000.
        if (field.startsWith("start="))
            return field.mid(6).toLongLong();
    }
    return 0;
}

QStringList SoundServer::slowSinkEvents() const
{
    QFile file(dir_ + QStringLiteral("/slow.events"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Two sources are merged: PipeWire's log and slow_sink's events. keep() admits only misses within
// the span, both ends included, and the sort puts the two sources in one order of time. A file
// that cannot be opened adds nothing.
QStringList SoundServer::missedCycles(qint64 fromNs, qint64 toNs) const
{
    struct Miss {
        qint64 ns;
        QString text;
    };
    std::vector<Miss> misses;
    const auto keep = [&](qint64 ns, const QString& text) {
        if (ns >= fromNs && ns <= toNs)
            misses.push_back({ns, text});
    };
    // "[I][00326.787916] pw.node | [ impl-node.c: 1058 dump_states()] (pw-play-46) client too slow! ..."
    // The time is CLOCK_MONOTONIC's.
    QFile log(dir_ + QStringLiteral("/pipewire.log"));
    if (log.open(QIODevice::ReadOnly)) {
        // The groups are the seconds, the six digits of microseconds, and the message, which must
        // hold one of the three phrases; the fourth group, the phrase itself, is not used.
        static const QRegularExpression line(
            QStringLiteral(R"(^\[\w\]\[(\d+)\.(\d{6})\].*\] (.*(too slow|not finished|xrun).*)$)"));
        for (const QByteArray& raw : log.readAll().split('\n')) {
            const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
            // Seconds and microseconds become nanoseconds: 00326.787916 gives 326 * 1'000'000'000
            // + 787916 * 1000 = 326'787'916'000.
            if (m.hasMatch())
                keep(m.captured(1).toLongLong() * 1'000'000'000 + m.captured(2).toLongLong() * 1000, m.captured(3));
        }
    }
    for (const QString& event : slowSinkEvents()) {
        // The third field depends on the first: a second instant for "missed", a number of samples
        // for "unscheduled", a duration in nanoseconds for "late". So "missed 5000000000
        // 5012000000" reads as 12 ms later. Events with other names are passed over.
        const QStringList f = event.split(QLatin1Char(' '));
        if (f.size() == 3 && f[0] == QLatin1String("missed"))
            keep(f[1].toLongLong(), QStringLiteral("the output missed its cycle (the graph had not finished it %1 ms later)")
                                        .arg((f[2].toLongLong() - f[1].toLongLong()) / 1'000'000));
        else if (f.size() == 3 && f[0] == QLatin1String("unscheduled"))
            keep(f[1].toLongLong(), QStringLiteral("the output lost a cycle of %1 samples the graph ran on its own")
                                        .arg(f[2].toLongLong()));
        else if (f.size() == 3 && f[0] == QLatin1String("late"))
            keep(f[1].toLongLong(), QStringLiteral("the output ran its cycle %1 ms late").arg(f[2].toLongLong() / 1'000'000));
    }
    std::sort(misses.begin(), misses.end(), [](const Miss& a, const Miss& b) { return a.ns < b.ns; });
    QStringList lines;
    // Whole milliseconds, rounded down: a miss 2'500'000 ns into the span reads "+2 ms". The text
    // goes in last, so a percent sign in a log message cannot be taken for a place marker.
    for (const Miss& miss : misses)
        lines << QStringLiteral("+%1 ms: %2").arg((miss.ns - fromNs) / 1'000'000).arg(miss.text);
    return lines;
}

bool SoundServer::stackMissedCycles(qint64 fromNs, qint64 toNs) const
{
    // The program's node is named after it: natively "verumina", through pipewire-pulse after the
    // application's name.
    static const QRegularExpression programs(QStringLiteral(R"(\((verumina|ヴェルミナ)-\d+\))"));
    const QStringList misses = missedCycles(fromNs, toNs);
    // One miss that does not name the program's node is enough. The lines made from slow_sink's
    // events name no node, so they count as the stack's; an empty list gives false.
    return std::any_of(misses.begin(), misses.end(),
                       [](const QString& miss) { return !miss.contains(programs); });
}

QString SoundServer::whoseFault(qint64 fromNs, qint64 toNs) const
{
    if (kind_ == QLatin1String("pulseaudio"))
        return QStringLiteral("(PulseAudio names no missed cycle)");
    const QStringList misses = missedCycles(fromNs, toNs);
    // This must come before the next check: stackMissedCycles() is false for an empty list too,
    // and the program's node would then be said to have missed cycles when none were missed.
    if (misses.isEmpty())
        return QStringLiteral("the graph missed no cycle then: the program handed over what was heard");
    if (!stackMissedCycles(fromNs, toNs))
        return QStringLiteral("only the program's own node missed cycles then: %1")
            .arg(misses.join(QStringLiteral("; ")));
    return QStringLiteral("the test stack missed %1 cycle(s) then, from the start of the span: %2")
        .arg(misses.size())
        .arg(misses.join(QStringLiteral("; ")));
}

QString SoundServer::slowSinkLog() const
{
    QFile file(dir_ + QStringLiteral("/slow.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool SoundServer::startQuantumClient(int samples)
{
    QByteArray errors;
    const bool ok = run(QStringLiteral("quantum-start"), nullptr, &errors,
                        {QStringLiteral(VERUMINA_QUANTUM_CLIENT), QString::number(samples)});
    if (!ok)
        qWarning("%s", errors.trimmed().constData());
    return ok;
}

bool SoundServer::stopQuantumClient()
{
    return run(QStringLiteral("quantum-stop"));
}

std::vector<qint64> SoundServer::serverPids() const
{
    std::vector<qint64> pids;
    // One list of names serves every kind of server: a name without a PID file gives 0 and is left
    // out.
    for (const char* name : {"server", "pipewire", "wireplumber"}) {
        if (const qint64 pid = pidOf(QLatin1String(name)))
            pids.push_back(pid);
    }
    return pids;
}

void SoundServer::killServer()
{
    // The signal goes out before the script is spawned, so the server dies without a chance to
    // close its streams; the script's command follows.
    if (const qint64 pid = pidOf(QStringLiteral("server")))
        ::kill(pid_t(pid), SIGKILL);
    run(QStringLiteral("kill-server"));
    // slow_sink goes with the stack; a new start captures the null sink.
    slowSink_ = false;
}

// Through libpulse the program talks to pulseaudio or pipewire-pulse; natively to pipewire itself.
QString SoundServer::programsServer() const
{
    // Read anew at each call. Only the "pipewire" kind can be native; for the other kinds the
    // answer is "server" whatever the variable says.
    const bool native = kind_ == QLatin1String("pipewire") &&
                        qEnvironmentVariable("VERUMINA_AUDIO") == QLatin1String("pipewire");
    return native ? QStringLiteral("pipewire") : QStringLiteral("server");
}

// A stopped process keeps its sockets open, so its clients meet silence rather than a closed
// connection. thaw() works out the process again, so VERUMINA_AUDIO must stay the same between the
// two, or SIGCONT goes to another process.
void SoundServer::freeze()
{
    if (const qint64 pid = pidOf(programsServer()))
        ::kill(pid_t(pid), SIGSTOP);
}

void SoundServer::thaw()
{
    if (const qint64 pid = pidOf(programsServer()))
        ::kill(pid_t(pid), SIGCONT);
}

void SoundServer::freezePipeWire()
{
    if (const qint64 pid = pidOf(QStringLiteral("pipewire")))
        ::kill(pid_t(pid), SIGSTOP);
}

void SoundServer::thawPipeWire()
{
    if (const qint64 pid = pidOf(QStringLiteral("pipewire")))
        ::kill(pid_t(pid), SIGCONT);
}

// Gives 0 both for a missing file and for content that is not a number. Callers must test for it
// before signalling, because kill() with PID 0 signals the caller's own process group.
qint64 SoundServer::pidOf(const QString& name) const
{
    QFile file(dir_ + QLatin1Char('/') + name + QStringLiteral(".pid"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

QString SoundServer::log() const
{
    QFile file(dir_ + QStringLiteral("/server.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString SoundServer::capturePath() const
{
    return dir_ + (slowSink_ ? QStringLiteral("/slow.raw") : QStringLiteral("/capture.raw"));
}

qint64 SoundServer::captured() const
{
    // A file that does not exist yet has size 0, so a capture not yet begun counts as empty.
    return QFile(capturePath()).size();
}

QByteArray SoundServer::capture(qint64 from, qint64 length) const
{
    QFile file(capturePath());
    if (length <= 0 || !file.open(QIODevice::ReadOnly) || !file.seek(from))
        return {};
    // Returns fewer bytes than asked for if the capture ends sooner; waitForSize() can be used
    // first to make sure they are there.
    return file.read(length);
}

bool SoundServer::waitForSize(qint64 size, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // The size is looked at before the deadline, so bytes already there succeed even with a
    // timeout of 0.
    while (captured() < size) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

std::optional<qint64> SoundServer::waitForSound(qint64 from, qint64 length, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Everything from `from` up to here is known to be silent, so each round reads only new bytes.
    // From 8000 with 8100 bytes captured, all silent, it moves to 8100; a sound 40 bytes into the
    // next chunk starts at 8140, and with a length of 800 the wait ends once 8940 bytes are there.
    qint64 scanned = from;
    std::optional<qint64> start;
    while (!deadline.hasExpired()) {
        // From a place the capture has not reached yet, there is nothing to scan until it does.
        if (!start && captured() > scanned) {
            const QByteArray chunk = capture(scanned, captured() - scanned);
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                // 0x80 is silence in unsigned 8-bit samples. The cast matters where plain char is
                // signed: the byte would compare as -128 and silence would pass for sound.
                if (quint8(chunk[i]) != 0x80) {
                    start = scanned + i;
                    break;
                }
            }
            if (!start)
                scanned += chunk.size();
        }
        // The bytes after the first are only counted, not examined, so a gap inside the sound does
        // not restart the search.
        if (start && captured() >= *start + length)
            return start;
        QThread::msleep(10);
    }
    return std::nullopt;
}

void useSoundServer(const SoundServer& server)
{
    qputenv("PULSE_SERVER", server.address().toUtf8());
    // PipeWire's own socket, where the stack has one; elsewhere a path where nothing listens, so that a
    // test never reaches the PipeWire of the desktop it runs on.
    qputenv("PIPEWIRE_REMOTE", (server.directory() + QStringLiteral("/pipewire-0")).toUtf8());
}

std::unique_ptr<WaveOutDevice> makeSoundDevice()
{
    // The same variable steers programsServer(), so with a "pipewire" server freeze() stops the
    // process this device talks to. Unset or any other value means libpulse.
    if (qEnvironmentVariable("VERUMINA_AUDIO") == QLatin1String("pipewire"))
        return std::make_unique<PipeWireWaveOut>();
    return std::make_unique<PulseWaveOut>();
}


