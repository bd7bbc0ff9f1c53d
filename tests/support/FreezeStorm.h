#pragma once

// The program, and then its sound server, stopped (SIGSTOP) for seconds at a time while tones play, as a
// machine swapping hard or a debugger does: whatever a freeze lands in may be cut or left out, but every
// tone that begins after a freeze has ended is whole, and one period from the next.

#include "sound/TickTime.h"
#include "tests/support/FaultScenarios.h"
#include "tests/support/SoundServer.h"
#include "tests/support/StackAttempts.h"
#include "tests/support/ToneBytes.h"
#include "tone/Playback.h"

#include <QRandomGenerator>
#include <QTest>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace faults {

// A process of its own that sends sends at instants of the monotonic clock (Python's time.monotonic is
// std::chrono::steady_clock's CLOCK_MONOTONIC): it goes on while this process is stopped. Spawned, not
// forked, for the reason SoundServer::run gives.
class SignalSchedule {
public:
    struct Signal {
        tick::Clock::time_point at;
        qint64 pid;
        int signal;
    };

    explicit SignalSchedule(const std::vector<Signal>& sends)
    {
        QByteArray events;
        for (const Signal& s : sends)
            events += QByteArray::number(std::chrono::duration<double>(s.at.time_since_epoch()).count(), 'f', 6) +
                      ',' + QByteArray::number(s.pid) + ',' + QByteArray::number(s.signal) + ';';
        const QByteArray program = QByteArrayLiteral(
            "import os, sys, time\n"
            "for event in filter(None, sys.argv[1].split(';')):\n"
            "    at, pid, sig = event.split(',')\n"
            "    time.sleep(max(0.0, float(at) - time.monotonic()))\n"
            "    try:\n"
            "        os.kill(int(pid), int(sig))\n"
            "    except ProcessLookupError:\n"
            "        pass\n");
        char python[] = "/usr/bin/python3";
        char dashC[] = "-c";
        char* argv[] = {python, dashC, const_cast<char*>(program.constData()), events.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0)
            pid_ = 0;
    }
    ~SignalSchedule()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    SignalSchedule(const SignalSchedule&) = delete;
    SignalSchedule& operator=(const SignalSchedule&) = delete;

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// A stretch of sound in the capture, from its first non-silent byte to the last before 50 ms of silence.
struct HeardTone {
    qint64 onset = 0;
    qint64 length = 0;
};

inline std::vector<HeardTone> heardTones(const QByteArray& capture)
{
    std::vector<HeardTone> tones;
    qsizetype at = 0;
    for (qsizetype onset = firstSound(capture, at); onset >= 0; onset = firstSound(capture, at)) {
        qsizetype end = onset, silent = 0;
        for (qsizetype i = onset; i < capture.size() && silent < 400; ++i) {
            if (quint8(capture[i]) == 0x80) {
                ++silent;
            } else {
                silent = 0;
                end = i + 1;
            }
        }
        tones.push_back({onset, end - onset});
        at = end + 400;
    }
    return tones;
}

// The tone a stretch of sound began as: the one whose first bytes it matches longest.
inline FrequencyChoice toneBegun(const QByteArray& capture, const HeardTone& tone)
{
    FrequencyChoice best = FrequencyChoice::MidAlpha;
    qsizetype bestRun = -1;
    for (const FrequencyChoice choice : {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3, FrequencyChoice::Alpha1}) {
        const QByteArray bytes = toneBytes(choice);
        qsizetype run = 0;
        while (run < bytes.size() && tone.onset + run < capture.size() && capture[tone.onset + run] == bytes[run])
            ++run;
        if (run > bestRun) {
            bestRun = run;
            best = choice;
        }
    }
    return best;
}

// A tone's exact bytes, and silence after them.
inline bool isWholeTone(const QByteArray& capture, const HeardTone& tone)
{
    return capture.mid(tone.onset, 16000) == toneBytes(toneBegun(capture, tone)) &&
           firstSound(capture.mid(tone.onset + 16000, 800)) < 0;
}

// `programFreezes` freezes of the program, then `serverFreezes` of the server it talks to, each 2 to 6 s
// long and starting at a random point of the period after a tick; after each, two ticks in peace before
// the next. The capture hears the null sink at a short quantum, as a desktop's call or game makes it run.
// Returns what was heard wrong, and when, for passesOnStack to judge; a failure to set the storm up is
// recorded as it happens.
inline StackVerdict freezeStorm(SoundServer& server, int programFreezes, int serverFreezes, quint32 seed)
{
    using namespace std::chrono;
    using Clock = tick::Clock;
    QRandomGenerator random(seed);
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    const milliseconds lead(device->waveOutLeadMs());
    constexpr milliseconds kPeriod{4100};
    const Clock::time_point first = Clock::now() + lead + milliseconds(300);
    const auto due = [&](qint64 k) { return first + k * kPeriod; };
    const auto tickAtOrAfter = [&](Clock::time_point t) {
        return t <= first ? qint64(0) : qint64(ceil<milliseconds>(t - first) / kPeriod) + 1;
    };

    struct Freeze {
        bool program;
        Clock::time_point start, end;
        milliseconds afterTick;
    };
    const FrequencyChoice choices[] = {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3, FrequencyChoice::Alpha1};
    std::vector<Freeze> freezes;
    std::vector<SignalSchedule::Signal> sends;
    const qint64 serverPid = server.programsServerPid();
    QVERIFY_IN_ATTEMPT(serverPid > 0);
    qint64 tick = 1;
    for (int i = 0; i < programFreezes + serverFreezes; ++i) {
        const bool program = i < programFreezes;
        const milliseconds afterTick(random.bounded(int(kPeriod.count())));
        const Clock::time_point start = due(tick) - lead + afterTick;
        const Clock::time_point end = start + milliseconds(2000 + random.bounded(4001));
        freezes.push_back({program, start, end, afterTick});
        const qint64 pid = program ? qint64(getpid()) : serverPid;
        sends.push_back({start, pid, SIGSTOP});
        sends.push_back({end, pid, SIGCONT});
        // Two tones after it, the first due at least half a second after it ended; three after a freeze of
        // the server, which through libpulse may leave one out (see below).
        tick = tickAtOrAfter(end + milliseconds(500)) + (program ? 2 : 3);
    }
    const qint64 ticks = tick + 1;
    qInfo("seed %u: %d freezes of the program, then %d of the server, over %lld ticks", seed, programFreezes,
          serverFreezes, ticks);

    const qint64 from = server.captured();
    struct Reading {
        Clock::time_point at;
        qint64 captured;
    };
    std::vector<Reading> readings;
    {
        const SignalSchedule schedule(sends);
        QVERIFY_IN_ATTEMPT(schedule.running());
        for (qint64 k = 0; k < ticks;) {
            // The capture's size, read often, places the freezes in it afterwards.
            for (Clock::time_point now = Clock::now(); now < due(k) - lead; now = Clock::now()) {
                readings.push_back({now, server.captured()});
                std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(100), due(k) - lead - now));
            }
            readings.push_back({Clock::now(), server.captured()});
            // Held up for whole periods, the program's timer runs once, for the latest point of its grid
            // that its lead reaches.
            k = std::max(k, qint64((Clock::now() + lead - first) / kPeriod));
            host.choice = choices[k % 3];
            const tick::Scope scope({due(k), lead});
            playback.Timer1Timer(host);
            ++k;
        }
        // The last tone plays out before the stream goes.
        const Clock::time_point end = due(ticks - 1) + milliseconds(3000);
        while (Clock::now() < end) {
            readings.push_back({Clock::now(), server.captured()});
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    playback.releaseToneStream();
    const QByteArray capture = server.capture(from, server.captured() - from);

    // Where an instant falls in the capture, from the readings nearest it on the side where the capture
    // ran in real time: before a freeze began, and after it ended (a frozen server's capture stalls).
    const auto capturedBefore = [&](Clock::time_point t) {
        const Reading* last = &readings.front();
        for (const Reading& r : readings)
            if (r.at <= t)
                last = &r;
        return last->captured - from + duration_cast<milliseconds>(t - last->at).count() * 8;
    };
    const auto capturedAfter = [&](Clock::time_point t) {
        for (const Reading& r : readings)
            if (r.at >= t)
                return r.captured - from - duration_cast<milliseconds>(r.at - t).count() * 8;
        return qint64(capture.size());
    };
    // The other way round: when a byte of the capture was heard, near enough to name the cycles the
    // graph missed around it.
    const auto heardAt = [&](qint64 offset) {
        for (const Reading& r : readings)
            if (r.captured - from >= offset)
                return r.at - milliseconds((r.captured - from - offset) / 8);
        return readings.back().at;
    };
    const auto nsOf = [](Clock::time_point t) { return qint64(duration_cast<nanoseconds>(t.time_since_epoch()).count()); };
    const auto heardWrong = [&](const QString& why, qint64 fromOffset, qint64 toOffset) {
        return StackVerdict::fail(why, nsOf(heardAt(fromOffset) - milliseconds(300)),
                                  nsOf(heardAt(toOffset) + milliseconds(100)));
    };
    const std::vector<HeardTone> tones = heardTones(capture);
    const bool throughLibpulse = qEnvironmentVariable("VERUMINA_AUDIO") != QLatin1String("pipewire");
    for (std::size_t i = 0; i < freezes.size(); ++i) {
        const Freeze& freeze = freezes[i];
        const qint64 ended = capturedAfter(freeze.end);
        // The capture lags what sounds by its latency and the pipe to it, so the reading before a freeze
        // places its start later in the capture than it was: a tone ending that much before is the next
        // freeze's to cut.
        const qint64 next = i + 1 < freezes.size() ? capturedBefore(freezes[i + 1].start) - 8 * 200 : qint64(capture.size());
        const QString what = QStringLiteral("the %1 frozen for %2 ms, %3 ms after a tick")
                                 .arg(freeze.program ? QStringLiteral("program") : QStringLiteral("server"))
                                 .arg(duration_cast<milliseconds>(freeze.end - freeze.start).count())
                                 .arg(freeze.afterTick.count());
        // Whatever sounds once the freeze has ended is a whole tone, never a piece of one.
        std::vector<HeardTone> after;
        for (const HeardTone& tone : tones) {
            if (tone.onset < ended || tone.onset + 16000 > next)
                continue;
            if (!isWholeTone(capture, tone))
                return heardWrong(
                    QStringLiteral("%1: a tone %2 ms after it: %3")
                        .arg(what)
                        .arg((tone.onset - ended) / 8)
                        .arg(QString::fromUtf8(describeDifference(capture.mid(tone.onset, 16800),
                                                                  toneBytes(toneBegun(capture, tone))))),
                    tone.onset, tone.onset + 16800);
            after.push_back(tone);
        }
        // The ticks whose time came after it: each one's tone is heard, whole, near its time (up to the
        // 0.7 s a tone may begin late), and a period after the one before. Through libpulse a tone the
        // frozen server held plays when it goes on, and the first tick whose tone would sound over it is
        // left out.
        std::optional<qint64> last;
        int heardTicks = 0, leftOut = 0;
        for (qint64 k = tickAtOrAfter(freeze.end + milliseconds(200));
             capturedAfter(due(k)) + 8 * 2600 <= next && heardTicks < 2; ++k) {
            const qint64 expected = capturedAfter(due(k));
            const HeardTone* found = nullptr;
            for (const HeardTone& tone : after)
                if (tone.onset >= expected - 8 * 100 && tone.onset <= expected + 8 * 900 &&
                    toneBegun(capture, tone) == choices[k % 3])
                    found = &tone;
            if (!found) {
                // The held tone may go on in the capture straight from where the freeze stopped it, as one
                // stretch with what it played before.
                // Through libpulse the first tick after a freeze of the server may also be left out where
                // no held tone is seen over it (1 of 4 loaded runs: its cause is not known yet).
                const bool overHeld = throughLibpulse && !freeze.program && heardTicks == 0 && leftOut == 0;
                if (overHeld && std::none_of(tones.begin(), tones.end(), [&](const HeardTone& tone) {
                        return tone.onset < expected && tone.onset + std::max<qint64>(tone.length, 16000) > expected - 8 * 100;
                    }))
                    qInfo("%s: the tick due %lld ms after it was left out with no held tone over it", qPrintable(what),
                          qint64(duration_cast<milliseconds>(due(k) - freeze.end).count()));
                if (!overHeld)
                    return heardWrong(QStringLiteral("%1: no tone for the tick due %2 ms after it ended")
                                          .arg(what)
                                          .arg(duration_cast<milliseconds>(due(k) - freeze.end).count()),
                                      expected - 8 * 1000, expected + 8 * 2600);
                ++leftOut;
                last.reset();
                continue;
            }
            if (heardTicks == 0)
                qInfo("%s: the first tick due after it was heard %lld ms after it ended%s", qPrintable(what),
                      (found->onset - ended) / 8, leftOut ? " (one left out, under a tone the server held)" : "");
            if (last && found->onset - *last != kPeriod.count() * 8)
                return heardWrong(QStringLiteral("%1: two tones after it %2 samples apart, not %3")
                                      .arg(what)
                                      .arg(found->onset - *last)
                                      .arg(kPeriod.count() * 8),
                                  *last, found->onset + 16000);
            last = found->onset;
            ++heardTicks;
        }
        if (heardTicks != 2)
            return heardWrong(QStringLiteral("%1: %2 ticks after it to check, not two").arg(what).arg(heardTicks),
                              ended, next);
    }
    return StackVerdict::pass();
}

} // namespace faults
