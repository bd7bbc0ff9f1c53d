// The tone engine on a real sound server: what arrives at the sink, byte for byte, and what happens when
// the server is missing, hangs or dies.

#include "tests/support/ToneBytes.h"
#include "sound/PulseWaveOut.h"
#include "tests/support/FaultScenarios.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QuietLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SoundServer.h"
#include "tone/Playback.h"

#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <optional>

#include <unistd.h>

namespace {

int countNot(const QByteArray& bytes, quint8 value)
{
    return int(std::count_if(bytes.begin(), bytes.end(), [value](char c) { return quint8(c) != value; }));
}

// Nanoseconds this thread has spent runnable but waiting for a CPU. On a busy machine (the tests run
// side by side) a call can be preempted for several milliseconds; that is the scheduler's doing, not
// the call waiting for anything. -1 where the kernel does not say.
qint64 runQueueWaitNs()
{
    std::ifstream stat("/proc/thread-self/schedstat");
    long long onCpu = 0, waiting = -1;
    if (!(stat >> onCpu >> waiting))
        return -1;
    return waiting;
}

// Passes every call on and keeps the longest time one held the calling thread: the wall time of the
// call less what it spent waiting for a CPU. Sleeping on a lock or a reply still counts in full.
struct TimedWaveOut : WaveOutDevice {
    explicit TimedWaveOut(WaveOutDevice& inner) : inner(inner) {}
    WaveOutDevice& inner;
    qint64 worstNs = 0;
    qint64 worstWallNs = 0;
    const char* worstCall = "";
    int calls = 0;
    bool schedulerKnown = runQueueWaitNs() >= 0;

    template <typename F> MMRESULT timed(const char* name, F&& call)
    {
        const qint64 waitedBefore = runQueueWaitNs();
        QElapsedTimer t;
        t.start();
        const MMRESULT result = call();
        const qint64 wall = t.nsecsElapsed();
        const qint64 waited = schedulerKnown ? runQueueWaitNs() - waitedBefore : 0;
        const qint64 held = wall - std::clamp<qint64>(waited, 0, wall);
        if (held > worstNs) {
            worstNs = held;
            worstCall = name;
        }
        worstWallNs = std::max(worstWallNs, wall);
        ++calls;
        return result;
    }
    MMRESULT waveOutOpen(HWAVEOUT* h, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR in,
                         DWORD fl) override
    {
        return timed("Open", [&] { return inner.waveOutOpen(h, id, f, cb, in, fl); });
    }
    MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* w, UINT c) override
    {
        return timed("PrepareHeader", [&] { return inner.waveOutPrepareHeader(h, w, c); });
    }
    MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* w, UINT c) override
    {
        return timed("Write", [&] { return inner.waveOutWrite(h, w, c); });
    }
    MMRESULT waveOutReset(HWAVEOUT h) override { return timed("Reset", [&] { return inner.waveOutReset(h); }); }
    MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* w, UINT c) override
    {
        return timed("UnprepareHeader", [&] { return inner.waveOutUnprepareHeader(h, w, c); });
    }
    MMRESULT waveOutClose(HWAVEOUT h) override { return timed("Close", [&] { return inner.waveOutClose(h); }); }
};

} // namespace

class TestPulse : public QObject {
    Q_OBJECT

    // Plays one tone and checks that exactly its bytes arrive, followed by silence.
    void expectTone(SoundServer& server, Playback& playback, FixedChoiceHost& host, FrequencyChoice choice)
    {
        host.choice = choice;
        const qint64 from = server.captured();
        playback.Timer1Timer(host);
        const std::optional<qint64> start = server.waitForSound(from, 16000 + 4000);
        QVERIFY2(start, "no tone reached the sink");
        const QByteArray heard = server.capture(*start, 16000);
        QCOMPARE(heard.size(), 16000);
        QVERIFY2(heard == toneBytes(choice), "the sink did not receive the tone's exact bytes");
        QCOMPARE(countNot(server.capture(*start + 16000, 4000), 0x80), 0);
    }

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void initTestCase()
    {
        QVERIFY2(SoundServer::shared().captured() > 0, "the test sound server is not running");
        useSoundServer(SoundServer::shared());
        // libpulse's log is sent off the terminal before main, while the process has one thread, and
        // not when the first device is made: setenv then may move the environment under a thread
        // that is reading it (Qt Test's watchdog reads it at each test function), which crashes.
        QCOMPARE(qgetenv("PULSE_LOG_JOURNAL"), QByteArray("1"));
    }

    void playsTheExactTone_data()
    {
        addEveryChoice();
    }

    void playsTheExactTone()
    {
        QFETCH(FrequencyChoice, choice);
        PulseWaveOut device;
        FixedChoiceHost host;
        Playback playback(device);
        expectTone(SoundServer::shared(), playback, host, choice);
    }

    void silenceBetweenTones()
    {
        SoundServer& server = SoundServer::shared();
        PulseWaveOut device;
        FixedChoiceHost host;
        Playback playback(device);
        expectTone(server, playback, host, FrequencyChoice::MidAlpha);
        const qint64 gapStart = server.captured();
        QVERIFY(server.waitForSize(gapStart + 8000)); // a second more of the finished, still open stream
        QCOMPARE(countNot(server.capture(gapStart, 8000), 0x80), 0);
        expectTone(server, playback, host, FrequencyChoice::Alpha1);
    }

    void releaseStopsTheToneAtOnce()
    {
        SoundServer& server = SoundServer::shared();
        PulseWaveOut device;
        FixedChoiceHost host;
        Playback playback(device);
        const qint64 from = server.captured();
        QElapsedTimer sinceWrite;
        sinceWrite.start();
        playback.Timer1Timer(host);
        const std::optional<qint64> start = server.waitForSound(from, 2400); // 0.3 s of tone
        QVERIFY(start);
        playback.releaseToneStream();
        const qint64 playedMs = sinceWrite.elapsed();

        QVERIFY(server.waitForSize(*start + 16000 + 800));
        const QByteArray heard = server.capture(*start, 16000);
        const QByteArray tone = toneBytes(host.choice);
        qsizetype toneLength = 0;
        while (toneLength < heard.size() && heard[toneLength] == tone[toneLength])
            ++toneLength;
        QVERIFY(toneLength >= 2400);
        QVERIFY(toneLength < 16000);
        QCOMPARE(countNot(heard.mid(toneLength), 0x80), 0); // cut off, not cut short by a gap
        // The sink may not hear more than 20 ms beyond the moment of the release.
        const qint64 lateSamples = toneLength - playedMs * 8;
        qInfo("tone cut after %lld samples, release %lld ms after the write: %lld samples late",
              qint64(toneLength), playedMs, lateSamples);
        QVERIFY2(lateSamples <= 20 * 8, "the tone went on after the release");
    }

    void noServerFailsFastAndSilently_data()
    {
        QTest::addColumn<bool>("runtimeDirectoryUsable");
        QTest::newRow("nothing listens at the address") << true;
        // As under su: libpulse cannot make its directory and, left alone, says so on stderr at
        // every attempt to connect.
        QTest::newRow("no address and no usable runtime directory") << false;
    }

    void noServerFailsFastAndSilently()
    {
        QFETCH(bool, runtimeDirectoryUsable);
        SoundServer absent; // never started: nothing listens at its address
        QTemporaryFile notADirectory;
        QVERIFY(notADirectory.open());
        ScopedEnvironment environment;
        if (runtimeDirectoryUsable) {
            environment.set("PULSE_SERVER", absent.address().toUtf8());
        } else {
            environment.unset("PULSE_SERVER");
            environment.set("XDG_RUNTIME_DIR", (notADirectory.fileName() + QStringLiteral("/run")).toUtf8());
            environment.set("HOME", absent.directory().toUtf8());
        }
        OutputCapture output;
        QElapsedTimer timer;
        timer.start();
        {
            PulseWaveOut device;
            FixedChoiceHost host;
            Playback playback(device);
            playback.Timer1Timer(host);
            playback.Timer1Timer(host);
            playback.releaseToneStream();
        }
        const qint64 elapsed = timer.elapsed();
        const QByteArray printed = output.finish();
        QCOMPARE(printed, QByteArray());
        qInfo("two ticks and a release without a server took %lld ms", elapsed);
        QVERIFY(elapsed < 1000);
    }

    void recoversWhenAServerComesUp()
    {
        SoundServer server;
        useSoundServer(server);
        PulseWaveOut device;
        FixedChoiceHost host;
        Playback playback(device);
        playback.Timer1Timer(host); // nothing there yet

        QVERIFY2(server.start(), qPrintable(server.startError()));
        expectTone(server, playback, host, FrequencyChoice::Alpha3);
    }

    void frozenServerBlocksNothing()
    {
        SoundServer server;
        QVERIFY2(server.start(), qPrintable(server.startError()));
        useSoundServer(server);
        PulseWaveOut pulse;
        TimedWaveOut device(pulse);
        FixedChoiceHost host;
        Playback playback(device);
        expectTone(server, playback, host, FrequencyChoice::MidAlpha);

        server.freeze();
        device.worstNs = 0;
        device.worstWallNs = 0;
        device.calls = 0;
        HWAVEOUT handle = nullptr;
        const WAVEFORMATEX format = ToneFormat();
        ToneBuffer buffer;
        synthesizeTone(FrequencyChoice::Alpha1, buffer);
        WAVEHDR header{};
        header.lpData = reinterpret_cast<char*>(buffer.data());
        header.dwBufferLength = 16000;
        header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        header.dwLoops = 1;

        for (int round = 0; round < 5; ++round) {
            playback.Timer1Timer(host);
            device.waveOutOpen(&handle, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
            device.waveOutPrepareHeader(handle, &header, kWaveHeaderSize);
            device.waveOutWrite(handle, &header, kWaveHeaderSize);
            device.waveOutReset(handle);
            device.waveOutUnprepareHeader(handle, &header, kWaveHeaderSize);
            device.waveOutClose(handle);
            playback.releaseToneStream();
        }
        server.thaw();
        QCOMPARE(device.calls, 6 + 4 * 3 + 5 * 6 + 5 * 3); // ticks (the first releases), direct calls, releases
        qInfo("longest call into the layer while the server hung: %.3f ms (%s); longest wall time, waits "
              "for a CPU included: %.3f ms%s",
              double(device.worstNs) / 1e6, device.worstCall, double(device.worstWallNs) / 1e6,
              device.schedulerKnown ? "" : " (the kernel gives no scheduler figures: both are wall time)");
        QVERIFY2(device.worstNs <= 5'000'000, "a call waited for the hung server");

        // The streams given up while the server hung never sound; the next tone plays normally.
        const qint64 after = server.captured();
        QVERIFY(server.waitForSize(after + 4000));
        QCOMPARE(countNot(server.capture(after, 4000), 0x80), 0);
        expectTone(server, playback, host, FrequencyChoice::Alpha1);
    }

    void unevenTicksKeepThePeriod()
    {
        useSoundServer(SoundServer::shared()); // the cases before may have left their own server set
        faults::unevenTicksKeepThePeriod(SoundServer::shared());
    }

    void lateTicksPlayWhole()
    {
        useSoundServer(SoundServer::shared());
        faults::lateTicksPlayWhole(SoundServer::shared());
    }

    // The null sink cannot rewind: what the server has read of a stream it plays, whatever follows.
    void stopBeforeItsTimeWholeOrNothing_data()
    {
        QTest::addColumn<int>("beforeMs");
        for (const int before : {450, 300, 150, 60, 15})
            QTest::addRow("%d ms before", before) << before;
    }

    void stopBeforeItsTimeWholeOrNothing()
    {
        QFETCH(int, beforeMs);
        useSoundServer(SoundServer::shared());
        faults::stopBeforeItsTime(SoundServer::shared(), std::chrono::milliseconds(beforeMs), true, false);
    }

    void frozenAcrossATickPlaysNothingStale()
    {
        SoundServer server;
        QVERIFY2(server.start(), qPrintable(server.startError()));
        useSoundServer(server);
        faults::frozenAcrossATick(server);
    }

    void frozenMidTonePlaysNothingStale()
    {
        SoundServer server;
        QVERIFY2(server.start(), qPrintable(server.startError()));
        useSoundServer(server);
        faults::frozenMidTone(server);
    }

    void sinkGoneAndBack()
    {
        SoundServer server;
        QVERIFY2(server.start(), qPrintable(server.startError()));
        useSoundServer(server);
        faults::sinkGoneAndBack(server);
    }

    void outputChangedBeforeATone_data() { faults::addOutputChangeRows(); }

    void outputChangedBeforeATone()
    {
        QFETCH(int, beforeMs);
        useSoundServer(SoundServer::shared());
        faults::outputChangedBeforeATone(SoundServer::shared(), std::chrono::milliseconds(beforeMs));
    }

    void serverKilledMidToneAndRestarted()
    {
        SoundServer server;
        QVERIFY2(server.start(), qPrintable(server.startError()));
        useSoundServer(server);
        PulseWaveOut device;
        FixedChoiceHost host;
        Playback playback(device);
        const qint64 from = server.captured();
        playback.Timer1Timer(host);
        QVERIFY(server.waitForSound(from, 800));
        server.killServer();

        playback.Timer1Timer(host); // releases a stream whose server is gone, opens into nothing
        playback.Timer1Timer(host);

        QVERIFY2(server.start(), qPrintable(server.startError()));
        expectTone(server, playback, host, FrequencyChoice::MidAlpha);
    }
};

QTEST_GUILESS_MAIN(TestPulse)
#include "tst_pulse.moc"
