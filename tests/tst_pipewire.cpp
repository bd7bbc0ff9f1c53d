// The tone engine on PipeWire, the desktop's default sound server, through either backend: libpulse
// (through pipewire-pulse), or PipeWire's own API with VERUMINA_AUDIO=pipewire. Every byte of a tone
// reaches the sink, and the stream after a tone is true silence. PipeWire pads an 8-bit unsigned stream
// that ran dry with 0x00, a full-scale offset until the stream closes, which is why the layers hand the
// server 16-bit samples. And which of the two the program plays through, on desktops that run PipeWire
// for sound and on those that run it for video only, beside PulseAudio.

#include "tests/support/ToneBytes.h"
#include "sound/PipeWireSurvey.h"
#include "sound/PipeWireWaveOut.h"
#include "sound/PulseWaveOut.h"
#include "sound/ServerChoice.h"
#include "tests/support/CpuLoad.h"
#include "tests/support/FaultScenarios.h"
#include "tests/support/FreezeStorm.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"
#include "tests/support/ScopedEnvironment.h"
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

#include <algorithm>
#include <chrono>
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

// The PipeWire a desktop runs, as the backend's choice sees it.
enum class DesktopPipeWire {
    None,      // nothing answers on its socket
    Audio,     // it serves audio: the suite's stack, with its null sink
    VideoOnly, // it answers, with no audio sink: pipewire and wireplumber without pipewire-pulse
};

// The user's PulseAudio, as the choice sees it.
enum class DesktopPulseAudio {
    None,
    SocketOnly, // on libpulse's default socket, without a pid file: socket-activated, or not seen as the user's
    Runs,       // its pid file names a process called pulseaudio
};

int opens(const RecordingWaveOut& device)
{
    return int(std::count_if(device.calls.begin(), device.calls.end(),
                             [](const WaveCall& call) { return call.name == QLatin1String("open"); }));
}

} // namespace

Q_DECLARE_METATYPE(DesktopPipeWire)
Q_DECLARE_METATYPE(DesktopPulseAudio)

class TestPipeWire : public QObject {
    Q_OBJECT

    std::unique_ptr<SoundServer> server;
    // A desktop with PipeWire for video only and PulseAudio for its sound; started by the first test
    // that needs it.
    std::unique_ptr<SoundServer> videoDesktop;
    QString videoDesktopError;
    const bool native = qEnvironmentVariable("VERUMINA_AUDIO") == QLatin1String("pipewire");

    bool startVideoDesktop()
    {
        if (videoDesktop)
            return true;
        auto stack = std::make_unique<SoundServer>(QStringLiteral("video-pipewire"));
        if (!stack->start()) {
            videoDesktopError = stack->startError();
            return false;
        }
        videoDesktop = std::move(stack);
        return true;
    }

    // Where libpipewire finds the given PipeWire: its socket, or, for none, a path where nothing listens.
    QByteArray pipewireSocket(DesktopPipeWire pipewire, const QTemporaryDir& runtime) const
    {
        const QString dir = pipewire == DesktopPipeWire::Audio       ? server->directory()
                            : pipewire == DesktopPipeWire::VideoOnly ? videoDesktop->directory()
                                                                     : runtime.path();
        return (dir + QStringLiteral("/pipewire-0")).toUtf8();
    }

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
        return playExactToneOn(*server, playback, host, choice, thenBytes);
    }

    std::optional<qint64> playExactToneOn(const SoundServer& sink, Playback& playback, FixedChoiceHost& host,
                                          FrequencyChoice choice, qint64 thenBytes = 0)
    {
        host.choice = choice;
        if (!waitForQuiet(sink)) {
            QTest::qFail("the sink never fell silent before the tone", __FILE__, __LINE__);
            return std::nullopt;
        }
        const qint64 from = sink.captured();
        playback.Timer1Timer(host);
        const std::optional<qint64> start = sink.waitForSound(from, kToneLength + thenBytes, 12000);
        if (!start) {
            QTest::qFail("no tone reached the sink", __FILE__, __LINE__);
            return std::nullopt;
        }
        const QByteArray heard = sink.capture(*start, kToneLength);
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
            const QByteArray more = sink.capture(*start, kToneLength + 16000);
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

    void cleanupTestCase()
    {
        videoDesktop.reset();
        server.reset();
    }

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
        // A storm is long: one more run where the test stack, not the program, missed cycles.
        QVERIFY_ON_STACK(*server, [&] { return faults::freezeStorm(*server, each, each, seed); }, 2);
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

    // Which backend the program plays through: natively where PipeWire answers on its own socket and
    // serves audio (it has an audio sink), unless a pulse server is named or the user's PulseAudio daemon
    // runs; otherwise through libpulse. VERUMINA_AUDIO decides over all. The tick's open goes to the
    // backend chosen, and the rest of its calls with it.
    void backendChosen_data()
    {
        QTest::addColumn<QString>("forced");
        QTest::addColumn<DesktopPipeWire>("pipewire");
        QTest::addColumn<bool>("pulseServerNamed");
        QTest::addColumn<DesktopPulseAudio>("pulseAudio");
        QTest::addColumn<bool>("native");
        using P = DesktopPipeWire;
        using A = DesktopPulseAudio;
        QTest::newRow("PipeWire with an audio sink") << QString() << P::Audio << false << A::None << true;
        QTest::newRow("nothing answers") << QString() << P::None << false << A::None << false;
        QTest::newRow("a pulse server named") << QString() << P::Audio << true << A::None << false;
        QTest::newRow("PulseAudio runs beside PipeWire") << QString() << P::Audio << false << A::Runs << false;
        QTest::newRow("PipeWire without any audio sink") << QString() << P::VideoOnly << false << A::None << false;
        QTest::newRow("PipeWire without any audio sink beside a PulseAudio with one")
            << QString() << P::VideoOnly << false << A::SocketOnly << false;
        QTest::newRow("PipeWire without any audio sink beside a running PulseAudio")
            << QString() << P::VideoOnly << false << A::Runs << false;
        QTest::newRow("forced natively") << QStringLiteral("pipewire") << P::None << true << A::Runs << true;
        QTest::newRow("forced natively, PipeWire without any audio sink")
            << QStringLiteral("pipewire") << P::VideoOnly << false << A::SocketOnly << true;
        QTest::newRow("forced through libpulse") << QStringLiteral("pulse") << P::Audio << false << A::None << false;
    }

    void backendChosen()
    {
        QFETCH(QString, forced);
        QFETCH(DesktopPipeWire, pipewire);
        QFETCH(bool, pulseServerNamed);
        QFETCH(DesktopPulseAudio, pulseAudio);
        QFETCH(bool, native);
        if (pipewire == DesktopPipeWire::VideoOnly || pulseAudio == DesktopPulseAudio::SocketOnly)
            QVERIFY2(startVideoDesktop(), qPrintable(videoDesktopError));
        QTemporaryDir temporary;
        QVERIFY(temporary.isValid());
        // The runtime directory: for PulseAudio on its socket, that of the desktop with PipeWire for video,
        // where the PulseAudio beside it has its socket, without a pid file.
        const QString runtime =
            pulseAudio == DesktopPulseAudio::SocketOnly ? videoDesktop->directory() : temporary.path();
        if (pulseAudio == DesktopPulseAudio::Runs) {
            // This process stands in for the daemon: its ID in the daemon's file, under its name.
            QVERIFY(QDir(temporary.path()).mkpath(QStringLiteral("pulse")));
            QFile pidFile(temporary.path() + QStringLiteral("/pulse/pid"));
            QVERIFY(pidFile.open(QIODevice::WriteOnly));
            pidFile.write(QByteArray::number(qint64(getpid())) + '\n');
        }
        const bool pulseAudioRuns = pulseAudio == DesktopPulseAudio::Runs;
        QCOMPARE(QFile::exists(runtime + QStringLiteral("/pulse/native")), pulseAudio == DesktopPulseAudio::SocketOnly);
        ScopedEnvironment environment;
        const auto restoreName =
            qScopeGuard([] { prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("tst_pipewire")); });
        environment.set("VERUMINA_AUDIO", forced.toUtf8());
        environment.set("PULSE_SERVER", pulseServerNamed ? server->address().toUtf8() : QByteArray());
        environment.set("PIPEWIRE_REMOTE", pipewireSocket(pipewire, temporary));
        environment.set("XDG_RUNTIME_DIR", runtime.toUtf8());
        if (pulseAudioRuns)
            prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("pulseaudio"));
        QCOMPARE(server_choice::pipewireAnswers(), pipewire != DesktopPipeWire::None);
        QCOMPARE(server_choice::pulseAudioDaemonRuns(), pulseAudioRuns);

        RecordingWaveOut nativeDevice, pulseDevice;
        ServerChoice choice(nativeDevice, pulseDevice);
        FixedChoiceHost host;
        Playback playback(choice);
        QElapsedTimer timer;
        timer.start();
        playback.Timer1Timer(host);
        const qint64 tickNs = timer.nsecsElapsed();
        playback.releaseToneStream();
        const QStringList calls = {QStringLiteral("open"),      QStringLiteral("prepare"), QStringLiteral("write"),
                                   QStringLiteral("reset"),     QStringLiteral("unprepare"), QStringLiteral("close")};
        QCOMPARE((native ? nativeDevice : pulseDevice).names(), calls);
        QCOMPARE((native ? pulseDevice : nativeDevice).names(), QStringList());
        qInfo("the first tick, its choice included, took %.2f ms", double(tickNs) / 1e6);
    }

    // The backend chosen finds no output (libpulse, no server), so the next tick tries the other one; once
    // one has worked it is kept, whatever it answers later, and where neither works the choice stays
    // where the desktop points rather than changing at every tick.
    void backendFallsBack_data()
    {
        QTest::addColumn<DesktopPipeWire>("pipewire");
        QTest::addColumn<bool>("pulseServerNamed");
        // Tick by tick: + the backend's open found its server, - it found none.
        QTest::addColumn<QString>("pulseOpens");
        QTest::addColumn<QString>("nativeOpens");
        // Tick by tick: the backend the tick's open went to, N natively, P through libpulse.
        QTest::addColumn<QString>("expected");
        using P = DesktopPipeWire;
        QTest::newRow("the named pulse server is gone: PipeWire with a sink from the next tick on")
            << P::Audio << true << "-+++" << "++++" << "PNNN";
        QTest::newRow("libpulse worked: kept when its server goes")
            << P::Audio << true << "+--" << "+++" << "PPP";
        QTest::newRow("PipeWire worked: kept when its daemon goes") << P::Audio << false << "+++" << "+--" << "NNN";
        QTest::newRow("PipeWire without any audio sink, no pulse server yet: libpulse until one comes")
            << P::VideoOnly << false << "--+-" << "++++" << "PPPP";
        QTest::newRow("nothing answers: libpulse at every tick") << P::None << false << "---" << "+++" << "PPP";
    }

    void backendFallsBack()
    {
        QFETCH(DesktopPipeWire, pipewire);
        QFETCH(bool, pulseServerNamed);
        QFETCH(QString, pulseOpens);
        QFETCH(QString, nativeOpens);
        QFETCH(QString, expected);
        if (pipewire == DesktopPipeWire::VideoOnly)
            QVERIFY2(startVideoDesktop(), qPrintable(videoDesktopError));
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        ScopedEnvironment environment;
        environment.set("VERUMINA_AUDIO", QByteArray());
        environment.set("PULSE_SERVER", pulseServerNamed ? server->address().toUtf8() : QByteArray());
        environment.set("PIPEWIRE_REMOTE", pipewireSocket(pipewire, runtime));
        environment.set("XDG_RUNTIME_DIR", runtime.path().toUtf8());

        RecordingWaveOut nativeDevice, pulseDevice;
        ServerChoice choice(nativeDevice, pulseDevice);
        FixedChoiceHost host;
        Playback playback(choice);
        QString chosen;
        for (qsizetype tick = 0; tick < expected.size(); ++tick) {
            pulseDevice.failOpen = pulseOpens[tick] == QLatin1Char('-');
            nativeDevice.failOpen = nativeOpens[tick] == QLatin1Char('-');
            const int nativeBefore = opens(nativeDevice), pulseBefore = opens(pulseDevice);
            playback.Timer1Timer(host);
            const bool toNative = opens(nativeDevice) > nativeBefore, toPulse = opens(pulseDevice) > pulseBefore;
            chosen += toNative && !toPulse ? QLatin1Char('N') : toPulse && !toNative ? QLatin1Char('P') : QLatin1Char('?');
        }
        playback.releaseToneStream();
        QCOMPARE(chosen, expected);
        // Every stream opened was closed by the backend that opened it.
        QCOMPARE(nativeDevice.openStreams, 0);
        QCOMPARE(pulseDevice.openStreams, 0);
    }

    // A PipeWire daemon that hangs holds the tick no longer than the choice waits for its answer, and
    // nothing is printed; the survey gives up at its deadline.
    void frozenPipeWireHoldsTheTickBriefly()
    {
        if (native)
            QSKIP("the choice does not depend on the run's backend: checked in the libpulse run");
        QVERIFY2(startVideoDesktop(), qPrintable(videoDesktopError));
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        ScopedEnvironment environment;
        environment.set("VERUMINA_AUDIO", QByteArray());
        environment.set("PULSE_SERVER", QByteArray());
        environment.set("PIPEWIRE_REMOTE", pipewireSocket(DesktopPipeWire::VideoOnly, runtime));
        environment.set("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        videoDesktop->freezePipeWire();
        const auto thaw = qScopeGuard([&] { videoDesktop->thawPipeWire(); });

        OutputCapture output;
        RecordingWaveOut nativeDevice, pulseDevice;
        qint64 tickMs = 0, surveyMs = 0;
        PipeWireSurvey::Answer answer = PipeWireSurvey::Answer::None;
        {
            ServerChoice choice(nativeDevice, pulseDevice);
            FixedChoiceHost host;
            Playback playback(choice);
            QElapsedTimer timer;
            timer.start();
            playback.Timer1Timer(host);
            tickMs = timer.elapsed();
            playback.releaseToneStream();

            PipeWireSurvey survey;
            timer.restart();
            survey.start();
            answer = survey.answer(std::chrono::seconds(10));
            surveyMs = timer.elapsed();
        }
        QCOMPARE(output.finish(), QByteArray());
        qInfo("with PipeWire frozen the first tick took %lld ms; a survey gave up after %lld ms", tickMs, surveyMs);
        QVERIFY2(tickMs < ServerChoice::kSurveyWait.count() + 900, "the tick waited for the daemon");
        // Not known yet: natively, as before there was a survey; its answer decides the next tick.
        QCOMPARE(opens(nativeDevice), 1);
        QCOMPARE(opens(pulseDevice), 0);
        QCOMPARE(answer, PipeWireSurvey::Answer::NoAnswer);
        QVERIFY(surveyMs >= PipeWireSurvey::kDeadline.count() - 10);
    }

    // End to end, through both real backends: where the program hears the desktop's sound server.
    void tonesPlayWhereTheSoundIs_data()
    {
        QTest::addColumn<bool>("videoOnlyPipeWire");
        QTest::newRow("PipeWire without any audio sink beside a PulseAudio with one: through PulseAudio") << true;
        QTest::newRow("the named pulse server is gone, PipeWire has a sink: natively from the next tick") << false;
    }

    void tonesPlayWhereTheSoundIs()
    {
        if (native)
            QSKIP("the choice does not depend on the run's backend: checked in the libpulse run");
        QFETCH(bool, videoOnlyPipeWire);
        if (videoOnlyPipeWire)
            QVERIFY2(startVideoDesktop(), qPrintable(videoDesktopError));
        const SoundServer& sink = videoOnlyPipeWire ? *videoDesktop : *server;
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        ScopedEnvironment environment;
        for (const char* name : {"VERUMINA_AUDIO", "PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY"})
            environment.unset(name);
        if (videoOnlyPipeWire) {
            // The desktop's runtime directory: PipeWire's socket and libpulse's default one, no pid file.
            environment.set("XDG_RUNTIME_DIR", videoDesktop->directory().toUtf8());
            QVERIFY(!QFile::exists(videoDesktop->directory() + QStringLiteral("/pulse/pid")));
        } else {
            environment.set("XDG_RUNTIME_DIR", runtime.path().toUtf8());
            environment.set("PIPEWIRE_REMOTE", pipewireSocket(DesktopPipeWire::Audio, runtime));
            environment.set("PULSE_SERVER", QStringLiteral("unix:%1/gone").arg(runtime.path()).toUtf8());
        }

        PipeWireWaveOut pipewireDevice;
        PulseWaveOut pulseDevice;
        ServerChoice choice(pipewireDevice, pulseDevice);
        FixedChoiceHost host;
        Playback playback(choice);
        if (!videoOnlyPipeWire) {
            playback.Timer1Timer(host); // libpulse finds no server: silence
            QVERIFY(!playback.heldStream()->device);
        }
        if (!playExactToneOn(sink, playback, host, FrequencyChoice::Alpha3))
            return;
        playback.releaseToneStream();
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
