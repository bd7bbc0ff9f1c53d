// The tone engine on PipeWire, the desktop's default sound server, through either backend: libpulse
// (through pipewire-pulse), or PipeWire's own API with VERUMINA_AUDIO=pipewire. Every byte of a tone
// reaches the sink, and the stream after a tone is true silence. PipeWire pads an 8-bit unsigned stream
// that ran dry with 0x00, a full-scale offset until the stream closes, which is why the layers hand the
// server 16-bit samples.

#include "tests/support/ToneBytes.h"
#include "sound/PipeWireWaveOut.h"
#include "tests/support/CpuLoad.h"
#include "tests/support/FaultScenarios.h"
#include "tests/support/FreezeStorm.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QuietLog.h"
#include "tests/support/SoundServer.h"
#include "tone/Playback.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <numeric>
#include <QThread>

#include <memory>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr qint64 kToneLength = qint64(kToneBytes);
// The finished stream stays open until the next tick, 2.1 s after the tone; check one and a half
// seconds of it. Through libpulse a stream no tick writes to again runs dry 5 s after its tone began,
// and the capture lags what sounds by its latency and a quantum: what it holds of the gap must be in
// before then.
constexpr qint64 kGapBytes = 12000;

// Empty if every byte is silence (0x80); otherwise where the first other byte is, and what it is.
QByteArray noiseIn(const QByteArray& bytes, const char* where)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (quint8(bytes[i]) != 0x80)
            return QStringLiteral("%1 byte %2 of %3 is 0x%4, not silence (0x80)")
                .arg(QLatin1String(where))
                .arg(i)
                .arg(bytes.size())
                .arg(quint8(bytes[i]), 2, 16, QLatin1Char('0'))
                .toUtf8();
    return {};
}

// Waits until the newest half second of the capture is silence, so that a tone is not confused with
// what an earlier stream left at the sink.
bool waitForQuiet(const SoundServer& server, int timeoutMs = 8000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const qint64 end = server.captured();
        if (end >= 4000 && noiseIn(server.capture(end - 4000, 4000), "").isEmpty())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

bool waitForStreams(const SoundServer& server, int count, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (server.playbackStreams() != count) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

} // namespace

class TestPipeWire : public QObject {
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    const bool native = qEnvironmentVariable("VERUMINA_AUDIO") == QLatin1String("pipewire");

    // Restarts the capture asking for the given latency; on PipeWire the graph runs at the smallest
    // latency any stream asks for, the capture's included.
    bool useCaptureLatency(int milliseconds)
    {
        server->setCaptureLatency(milliseconds);
        return server->stopCapture() && server->startCapture();
    }

    // One tick; the sink must hear the tone's bytes exactly, from its first byte to its last.
    std::optional<qint64> playExactTone(Playback& playback, FixedChoiceHost& host, FrequencyChoice choice,
                                        qint64 thenBytes = 0)
    {
        host.choice = choice;
        if (!waitForQuiet(*server)) {
            QTest::qFail("the sink never fell silent before the tone", __FILE__, __LINE__);
            return std::nullopt;
        }
        const qint64 from = server->captured();
        playback.Timer1Timer(host);
        const std::optional<qint64> start = server->waitForSound(from, kToneLength + thenBytes, 12000);
        if (!start) {
            QTest::qFail("no tone reached the sink", __FILE__, __LINE__);
            return std::nullopt;
        }
        const QByteArray heard = server->capture(*start, kToneLength);
        const QByteArray tone = toneBytes(choice);
        if (heard != tone) {
            qsizetype at = 0;
            while (at < heard.size() && heard[at] == tone[at])
                ++at;
            const qsizetype differing = std::inner_product(heard.begin(), heard.end(), tone.begin(), qsizetype(0),
                                                           std::plus<>(), std::not_equal_to<>());
            qWarning("first difference at byte %lld of %lld: heard 0x%02x, expected 0x%02x; %lld bytes differ",
                     qint64(at), qint64(heard.size()), at < heard.size() ? quint8(heard[at]) : 0,
                     quint8(tone[at]), qint64(differing));
            const QByteArray more = server->capture(*start, kToneLength + 16000);
            qsizetype resume = at;
            while (resume < more.size() && quint8(more[resume]) == 0x80)
                ++resume;
            qWarning("sound resumes at byte %lld; continues the tone from byte %lld: %d", qint64(resume), qint64(at),
                     int(more.mid(resume, 200) == tone.mid(at, 200)));
            QTest::qFail("the sink did not receive the tone's exact bytes", __FILE__, __LINE__);
            return std::nullopt;
        }
        return start;
    }

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void initTestCase()
    {
        server = std::make_unique<SoundServer>(QStringLiteral("pipewire"));
        if (!server->start())
            QSKIP(qPrintable(QStringLiteral("PipeWire could not be started here: ") + server->startError()));
        useSoundServer(*server);
    }

    void cleanupTestCase() { server.reset(); }

    void toneThenTrueSilenceUntilClosed_data()
    {
        addEveryChoice();
    }

    void toneThenTrueSilenceUntilClosed()
    {
        QFETCH(FrequencyChoice, choice);
        const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
        FixedChoiceHost host;
        Playback playback(*device);
        const std::optional<qint64> start = playExactTone(playback, host, choice, kGapBytes);
        if (!start)
            return;

        // The capture already holds the two seconds after the tone and the stream is still open, so
        // it was open all through them: this is the finished stream's own silence, not the sink's.
        QVERIFY(playback.heldStream());
        QCOMPARE(server->playbackStreams(), 1);
        // Open through the silence, the stream asks for a long latency, PipeWire's largest quantum at
        // 8 kHz, so that the graph wakes as seldom as it can on the program's behalf.
        QCOMPARE(server->streamLatencies(), QStringList{QStringLiteral("2048/8000")});
        const QByteArray gap = server->capture(*start + kToneLength, kGapBytes);
        QCOMPARE(gap.size(), qsizetype(kGapBytes));
        const QByteArray noise = noiseIn(gap, "after the tone, the open stream's");
        QVERIFY2(noise.isEmpty(), noise.constData());

        // Closing the finished stream makes no sound either: silence from there on until a tenth of a
        // second after the server let the stream go.
        playback.releaseToneStream();
        // Natively the released stream waits a few seconds for the next tick's handle, inactive.
        QVERIFY2(waitForStreams(*server, 0, native ? 8000 : 5000), "the released stream stayed on the server");
        const qint64 closed = server->captured() + 800;
        QVERIFY(server->waitForSize(closed));
        const qint64 checked = *start + kToneLength + kGapBytes;
        const QByteArray click = noiseIn(server->capture(checked, closed - checked), "around the close,");
        QVERIFY2(click.isEmpty(), click.constData());
    }

    // With every core busy, tone after tone arrives whole: no sample late, none missing, no gap inside.
    // PipeWire passes data on in whole quanta; under load a tone's final part-quantum once came a
    // quantum late, after a gap of silence.
    void tonesWholeUnderLoad()
    {
        if (qEnvironmentVariableIsSet("VERUMINA_SKIP_LOADED"))
            QSKIP("run on its own, as tst_pipewire_loaded");
        constexpr int kTones = 30;
        CpuLoad load(kTones * 4);
        QVERIFY2(load.running(), qPrintable(load.error()));
        const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
        FixedChoiceHost host;
        Playback playback(*device);
        const FrequencyChoice choices[] = {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3,
                                           FrequencyChoice::Alpha1};
        QVERIFY(waitForQuiet(*server));
        for (int t = 0; t < kTones; ++t) {
            // The next tick comes once the tone has played: sooner than in the program, to keep the test short.
            const std::optional<qint64> start = faults::tickAndExpectWholeTone(*server, playback, host, choices[t % 3]);
            QVERIFY2(start, qPrintable(QStringLiteral("tone %1 of %2").arg(t + 1).arg(kTones)));
        }
        QVERIFY2(load.running(), "the load ended before the tones did");
    }

    // The program and then the server frozen for seconds, eight times each, the capture at a
    // 256-sample quantum: every tone that begins after a freeze is whole and a period from the next.
    void freezesLeaveLaterTonesWhole()
    {
        if (qEnvironmentVariableIsSet("VERUMINA_SKIP_FREEZES"))
            QSKIP("run on its own, as tst_pipewire_freezes");
        QVERIFY(useCaptureLatency(32));
        const auto restore = qScopeGuard([&] { useCaptureLatency(0); });
        QVERIFY(waitForQuiet(*server));
        // A failure prints its seed; VERUMINA_FREEZE_SEED plays the same freezes again.
        const quint32 seed = qEnvironmentVariableIsSet("VERUMINA_FREEZE_SEED")
                                 ? qgetenv("VERUMINA_FREEZE_SEED").toUInt()
                                 : quint32(QDateTime::currentMSecsSinceEpoch());
        const int each = qEnvironmentVariableIsSet("VERUMINA_FREEZES") ? qEnvironmentVariableIntValue("VERUMINA_FREEZES") : 8;
        faults::freezeStorm(*server, each, each, seed);
    }

    void unevenTicksKeepThePeriod()
    {
        QVERIFY(waitForQuiet(*server));
        faults::unevenTicksKeepThePeriod(*server);
    }

    void lateTicksPlayWhole()
    {
        if (native)
            QSKIP("natively a tone that cannot start within a tenth of a second of its time is left out");
        QVERIFY(waitForQuiet(*server));
        faults::lateTicksPlayWhole(*server);
    }

    void frozenAcrossATickPlaysNothingStale()
    {
        QVERIFY(waitForQuiet(*server));
        faults::frozenAcrossATick(*server);
    }

    void frozenMidTonePlaysNothingStale()
    {
        QVERIFY(waitForQuiet(*server));
        faults::frozenMidTone(*server);
    }

    void sinkGoneAndBack()
    {
        QVERIFY(waitForQuiet(*server));
        faults::sinkGoneAndBack(*server);
    }

    void outputChangedBeforeATone_data() { faults::addOutputChangeRows(); }

    void outputChangedBeforeATone()
    {
        QFETCH(int, beforeMs);
        QVERIFY(waitForQuiet(*server));
        faults::outputChangedBeforeATone(*server, std::chrono::milliseconds(beforeMs));
    }

    // pipewire-pulse dies while a tone plays; once the stack is back, the next tick plays in full.
    void serverKilledMidToneAndRestarted()
    {
        const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
        FixedChoiceHost host;
        Playback playback(*device);
        const qint64 from = server->captured();
        playback.Timer1Timer(host);
        QVERIFY(server->waitForSound(from, 800));
        server->killServer();

        playback.Timer1Timer(host); // releases a stream whose server is gone, opens into nothing
        playback.Timer1Timer(host);

        QVERIFY2(server->start(), qPrintable(server->startError()));
        playExactTone(playback, host, FrequencyChoice::MidAlpha); // reports its own failure
    }

    // With nothing else playing, the sink rests between tones: natively the stream leaves the graph once
    // its tone has played out. (Through pipewire-pulse the stream keeps the sink running.)
    void sinkRestsBetweenTones()
    {
        if (!native)
            QSKIP("through pipewire-pulse the open stream keeps the sink running");
        QVERIFY(waitForQuiet(*server));
        QVERIFY(server->stopCapture());
        const auto device = makeSoundDevice();
        FixedChoiceHost host;
        Playback playback(*device);
        for (int tone = 1; tone <= 2; ++tone) {
            QDeadlineTimer tick(4100);
            playback.Timer1Timer(host);
            // The lead, then the tone: the sink runs for it ...
            QVERIFY2(QTest::qWaitFor([&] { return server->sinkState() == QLatin1String("RUNNING"); }, 2500),
                     qPrintable(QStringLiteral("tone %1: the sink never ran").arg(tone)));
            // ... and rests again before the next tick.
            QVERIFY2(QTest::qWaitFor([&] { return server->sinkState() != QLatin1String("RUNNING"); }, 3500),
                     qPrintable(QStringLiteral("tone %1: the sink ran on after it").arg(tone)));
            qInfo("tone %d: the sink %s with %lld ms to the next tick", tone, qPrintable(server->sinkState()),
                  tick.remainingTime());
            QVERIFY(!tick.hasExpired());
            QTest::qWait(int(tick.remainingTime()));
        }
        playback.releaseToneStream();
        QVERIFY(server->startCapture());
    }

    // 停止 before a tone's time: heard whole or not at all. The longest latency: the capture asks for more
    // than the graph's largest quantum, so the stream's own request (2048 samples, 256 ms) decides it.
    // Natively a tone well before its time, at the capture's usual latency, is always taken back.
    void stopBeforeItsTimeWholeOrNothing_data()
    {
        QTest::addColumn<int>("beforeMs");
        QTest::addColumn<bool>("longest");
        QTest::newRow("450 ms before, at the capture's quantum") << 450 << false;
        for (const int before : {450, 300, 150, 60, 15})
            QTest::addRow("%d ms before, at the longest quantum", before) << before << true;
    }

    void stopBeforeItsTimeWholeOrNothing()
    {
        QFETCH(int, beforeMs);
        QFETCH(bool, longest);
        QVERIFY(useCaptureLatency(longest ? 400 : 0));
        QVERIFY(waitForQuiet(*server));
        faults::stopBeforeItsTime(*server, std::chrono::milliseconds(beforeMs), longest, native && !longest);
    }

    // Which backend the program plays through: natively where PipeWire answers on its own socket, unless
    // a pulse server is named or the user's PulseAudio daemon runs; VERUMINA_AUDIO decides over all.
    void backendChosen_data()
    {
        QTest::addColumn<QString>("forced");
        QTest::addColumn<bool>("pipewireReachable");
        QTest::addColumn<bool>("pulseServerNamed");
        QTest::addColumn<bool>("pulseAudioRuns");
        QTest::addColumn<bool>("native");
        QTest::newRow("PipeWire answers") << QString() << true << false << false << true;
        QTest::newRow("nothing answers") << QString() << false << false << false << false;
        QTest::newRow("a pulse server named") << QString() << true << true << false << false;
        QTest::newRow("PulseAudio runs beside PipeWire") << QString() << true << false << true << false;
        QTest::newRow("forced natively") << QStringLiteral("pipewire") << false << true << true << true;
        QTest::newRow("forced through libpulse") << QStringLiteral("pulse") << true << false << false << false;
    }

    void backendChosen()
    {
        QFETCH(QString, forced);
        QFETCH(bool, pipewireReachable);
        QFETCH(bool, pulseServerNamed);
        QFETCH(bool, pulseAudioRuns);
        QFETCH(bool, native);
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        if (pulseAudioRuns) {
            // This process stands in for the daemon: its ID in the daemon's file, under its name.
            QVERIFY(QDir(runtime.path()).mkpath(QStringLiteral("pulse")));
            QFile pidFile(runtime.path() + QStringLiteral("/pulse/pid"));
            QVERIFY(pidFile.open(QIODevice::WriteOnly));
            pidFile.write(QByteArray::number(qint64(getpid())) + '\n');
        }
        const QByteArray saved[] = {qgetenv("VERUMINA_AUDIO"), qgetenv("PULSE_SERVER"), qgetenv("PIPEWIRE_REMOTE"),
                                    qgetenv("XDG_RUNTIME_DIR")};
        const auto restore = qScopeGuard([&] {
            qputenv("VERUMINA_AUDIO", saved[0]);
            qputenv("PULSE_SERVER", saved[1]);
            qputenv("PIPEWIRE_REMOTE", saved[2]);
            qputenv("XDG_RUNTIME_DIR", saved[3]);
            prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("tst_pipewire"));
        });
        qputenv("VERUMINA_AUDIO", forced.toUtf8());
        qputenv("PULSE_SERVER", pulseServerNamed ? server->address().toUtf8() : QByteArray());
        qputenv("PIPEWIRE_REMOTE", (pipewireReachable ? server->directory() : runtime.path()).toUtf8() + "/pipewire-0");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        if (pulseAudioRuns)
            prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("pulseaudio"));
        QCOMPARE(PipeWireWaveOut::daemonAnswers(), pipewireReachable);
        QCOMPARE(PipeWireWaveOut::preferred(), native);
    }

    // Natively, without a daemon to answer: silence, at once, and nothing printed (libpipewire would log
    // the failed connection on stderr).
    void noDaemonFailsFastAndSilently()
    {
        const QByteArray saved = qgetenv("PIPEWIRE_REMOTE");
        const auto restore = qScopeGuard([&] { qputenv("PIPEWIRE_REMOTE", saved); });
        qputenv("PIPEWIRE_REMOTE", (server->directory() + QStringLiteral("/nobody-here")).toUtf8());
        OutputCapture output;
        QElapsedTimer timer;
        timer.start();
        {
            PipeWireWaveOut device;
            FixedChoiceHost host;
            Playback playback(device);
            playback.Timer1Timer(host);
            QVERIFY(!playback.heldStream()->device);
            playback.Timer1Timer(host);
            playback.releaseToneStream();
        }
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(output.finish(), QByteArray());
        qInfo("two ticks and a release without a daemon took %lld ms", elapsed);
        QVERIFY(elapsed < 1000);
    }
};

QTEST_GUILESS_MAIN(TestPipeWire)
#include "tst_pipewire.moc"
