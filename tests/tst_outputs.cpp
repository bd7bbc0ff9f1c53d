// The tone engine on PipeWire through outputs as people have them, rather than the test stacks' ideal
// null sink: one that reports 200 ms of latency (a Bluetooth headset) on an 8 kHz and a 48 kHz graph, one
// that takes 300 ms to start after it rested (a suspended USB or Bluetooth device waking), and another
// program that makes the graph run 64-sample cycles now and then (a call, a game). Through libpulse
// (pipewire-pulse), or natively with VERUMINA_AUDIO=pipewire. The outputs are tests/support/slow_sink, a
// PipeWire sink of the tests' own that records what it plays on its own real-time clock.

#include "sound/TickTime.h"
#include "tests/support/FaultScenarios.h"
#include "tests/support/FreezeStorm.h"
#include "tests/support/QuietLog.h"
#include "tests/support/SoundServer.h"
#include "tests/support/StackAttempts.h"
#include "tests/support/ToneBytes.h"
#include "tone/Playback.h"

#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono;
using Clock = tick::Clock;

namespace {

constexpr qint64 kPeriodSamples = 4100 * 8; // at the record's 8 kHz
// Where the graph resamples, the resampler's filter rings a little before and after a tone, which the
// record (every sixth sample of 48 kHz) shows as a tone up to 3 ms longer at each end: the filter's half
// length, 24 of the stream's samples.
constexpr qint64 kSmear = 48;

// How close to its time a tone must be heard in the output's record, which is kept on the output's own
// clock: natively the tone is placed from the graph's time to the sample; through libpulse from the
// positions pipewire-pulse reports, a quantum at a time, so a new stream's first tone may be a whole
// quantum off (32 ms at 8 kHz; seen once in a few runs), and the tones after it follow it exactly.
milliseconds onTimeWithin()
{
    return qEnvironmentVariable("VERUMINA_AUDIO") == QLatin1String("pipewire") ? milliseconds(2) : milliseconds(40);
}

} // namespace

class TestOutputs : public QObject {
    Q_OBJECT

    std::unique_ptr<SoundServer> server;

    // Where in the slow output's record an instant falls.
    static qint64 recordOffsetOf(const SoundServer& on, Clock::time_point t)
    {
        const qint64 ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() - on.slowSinkStartNs();
        return ns * 8000 / 1'000'000'000;
    }

    // When a place of the record was heard: CLOCK_MONOTONIC nanoseconds.
    static qint64 nsAt(const SoundServer& on, qint64 offset)
    {
        return on.slowSinkStartNs() + offset * 1'000'000'000 / 8000;
    }

    // A failure of what was heard between two places of the record. What the record holds at an instant
    // was handed to the graph up to the output's latency before it: the cycles missed from then count.
    static StackVerdict heardWrong(const SoundServer& on, QString why, qint64 fromOffset, qint64 toOffset)
    {
        return StackVerdict::fail(std::move(why), nsAt(on, fromOffset) - 500'000'000, nsAt(on, toOffset));
    }

    // The tones the ticks played, from `from` on in the record: each heard whole where the graph runs at
    // the tone's rate (by onset and length where it resamples), and each a period after the one before.
    // Fills in the onsets.
    // `acrossQuantumChange`: the tones in which another program's quantum came or went. PipeWire 0.3.65
    // itself may miss the graph's cycle in which a client comes or goes: the program's buffers ran on
    // unbroken (its data thread's trace showed every cycle taking on where the last one ended), yet the
    // output recorded a cycle of silence there, sometimes with the rest of the tone not quite as it was
    // handed over, and through pipewire-pulse more of it lost; a plain pw-cat stream through the same
    // output lost a cycle, mostly a whole 2048-sample one, at most such changes. Of those tones only the
    // place is checked, and the period from them.
    StackVerdict expectTonesOnTheGrid(SoundServer& on, qint64 from, const std::vector<FrequencyChoice>& tones,
                                      std::vector<qint64>& onsets, bool exact = true,
                                      const std::vector<std::size_t>& acrossQuantumChange = {})
    {
        onsets.clear();
        if (!on.waitForSize(from + qint64(tones.size()) * kPeriodSamples + 8000, 30000))
            return heardWrong(on, QStringLiteral("the record stopped growing"), from, on.captured());
        const QByteArray record = on.capture(from, on.captured() - from);
        // A stretch of sound that begins within the tone before it is a piece of that tone (a gap in it),
        // not the next one: the tone is then judged whole or not below.
        std::vector<faults::HeardTone> heard;
        for (const faults::HeardTone& piece : faults::heardTones(record)) {
            if (!heard.empty() && piece.onset < heard.back().onset + 16000)
                heard.back().length = piece.onset + piece.length - heard.back().onset;
            else
                heard.push_back(piece);
        }
        for (std::size_t k = 0; k < tones.size(); ++k) {
            const QString which = QStringLiteral("tone %1 of %2").arg(k + 1).arg(tones.size());
            if (k >= heard.size())
                return heardWrong(on, which + QStringLiteral(": not heard"), from, from + record.size());
            const faults::HeardTone& tone = heard[k];
            const qint64 at = from + tone.onset;
            const bool acrossChange = std::find(acrossQuantumChange.begin(), acrossQuantumChange.end(), k) !=
                                      acrossQuantumChange.end();
            if (acrossChange) {
                if (record.mid(tone.onset, 16000) != toneBytes(tones[k]))
                    qInfo("%s, across another program's change of quantum: %s", qPrintable(which),
                          faults::describeDifference(record.mid(tone.onset, 16800), toneBytes(tones[k])).constData());
            } else if (exact) {
                if (record.mid(tone.onset, 16000) != toneBytes(tones[k]))
                    return heardWrong(on,
                                      which + QStringLiteral(" not whole: ") +
                                          QString::fromUtf8(faults::describeDifference(record.mid(tone.onset, 16800),
                                                                                       toneBytes(tones[k]))),
                                      at, at + 16800);
            } else if (std::abs(tone.length - 16000) > kSmear) {
                return heardWrong(on, which + QStringLiteral(" lasted %1 samples, not 16000").arg(tone.length), at,
                                  at + 16800);
            }
            if (k > 0) {
                const qint64 apart = tone.onset - heard[k - 1].onset;
                // An output that paused between two tones starts its clock again at a phase of its own: the
                // tone is placed by the monotonic clock then, to the nearest sample of the record.
                // Through libpulse a cycle that PipeWire missed at another program's change of quantum
                // holds back what pipewire-pulse plays from then on by that cycle (64 samples here).
                const bool besideChange =
                    std::find(acrossQuantumChange.begin(), acrossQuantumChange.end(), k - 1) != acrossQuantumChange.end() ||
                    std::find(acrossQuantumChange.begin(), acrossQuantumChange.end(), k) != acrossQuantumChange.end();
                const bool throughLibpulse = qEnvironmentVariable("VERUMINA_AUDIO") != QLatin1String("pipewire");
                const qint64 off = (exact ? 1 : kSmear / 2) + (besideChange && throughLibpulse ? 64 : 0);
                if (std::abs(apart - kPeriodSamples) > off)
                    return heardWrong(on,
                                      which + QStringLiteral(" began %1 samples after the one before, not %2")
                                                  .arg(apart)
                                                  .arg(kPeriodSamples),
                                      from + heard[k - 1].onset, at + 16000);
            }
            onsets.push_back(at);
        }
        return StackVerdict::pass();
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

    // An output that reports 200 ms of latency: every tone heard at its time, whole, a period apart. On a
    // 48 kHz graph the stream is resampled, and the record holds every sixth sample.
    void latencyOutputHearsTonesOnTime_data()
    {
        QTest::addColumn<int>("graphRate");
        QTest::newRow("8 kHz graph") << 8000;
        QTest::newRow("48 kHz graph") << 48000;
    }

    void latencyOutputHearsTonesOnTime()
    {
        QFETCH(int, graphRate);
        std::unique_ptr<SoundServer> own;
        if (graphRate != server->rate()) {
            own = std::make_unique<SoundServer>(QStringLiteral("pipewire"), graphRate);
            QVERIFY2(own->start(), qPrintable(own->startError()));
            useSoundServer(*own);
        }
        SoundServer& on = own ? *own : *server;
        const auto back = qScopeGuard([&] {
            if (own)
                useSoundServer(*server);
            else
                on.stopSlowSink();
        });
        QVERIFY(on.useSlowSink(200));
        QVERIFY_ON_STACK(on, [&] {
            const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
            FixedChoiceHost host;
            Playback playback(*device);
            faults::GridTicks ticks{playback, host, milliseconds(device->waveOutLeadMs())};
            const std::vector<FrequencyChoice> tones{FrequencyChoice::MidAlpha, FrequencyChoice::Alpha1,
                                                     FrequencyChoice::Alpha3, FrequencyChoice::MidAlpha};
            const qint64 from = on.captured();
            for (int k = 0; k < int(tones.size()); ++k) {
                host.choice = tones[k];
                ticks.run(k);
            }
            std::vector<qint64> onsets;
            const StackVerdict heard = expectTonesOnTheGrid(on, from, tones, onsets, graphRate == 8000);
            playback.releaseToneStream();
            if (!heard.passed())
                return heard;
            const qint64 lateBy = onsets.front() - recordOffsetOf(on, ticks.due(0));
            qInfo("the first tone was heard %.3f ms after its time", double(lateBy) / 8);
            const qint64 within = 8 * onTimeWithin().count() + (graphRate == 8000 ? 0 : kSmear / 2);
            if (std::abs(lateBy) > within)
                return heardWrong(on, QStringLiteral("the first tone was heard %1 ms from its time").arg(lateBy / 8),
                                  onsets.front() - 8 * 1000, onsets.front() + 16000);
            return StackVerdict::pass();
        });
    }

    // An output that takes 300 ms to start once it has rested (a USB or Bluetooth device the desktop
    // suspended while nothing played), with 200 ms of latency: after 停止 and a rest, the first tone is
    // heard whole, late by at most the output's start, and the tones after it keep the period from it.
    void wakingOutputDelaysTheFirstTone()
    {
        QVERIFY(server->useSlowSink(200, 300, 3000));
        const auto back = qScopeGuard([&] { server->stopSlowSink(); });
        QVERIFY_ON_STACK(*server, [&] {
            const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
            FixedChoiceHost host;
            Playback playback(*device);
            const milliseconds lead(device->waveOutLeadMs());
            faults::GridTicks before{playback, host, lead};
            for (int k = 0; k < 2; ++k)
                before.run(k);
            // 停止, and a rest: through libpulse the stream runs on five seconds after its last tone, and
            // the output rests three seconds after that before it counts as suspended.
            std::this_thread::sleep_until(before.due(1) + milliseconds(9000));
            faults::GridTicks after{playback, host, lead};
            const std::vector<FrequencyChoice> tones{FrequencyChoice::Alpha1, FrequencyChoice::MidAlpha,
                                                     FrequencyChoice::Alpha3};
            const qint64 from = server->captured();
            for (int k = 0; k < int(tones.size()); ++k) {
                host.choice = tones[k];
                after.run(k);
            }
            std::vector<qint64> onsets;
            const StackVerdict heard = expectTonesOnTheGrid(*server, from, tones, onsets);
            playback.releaseToneStream();
            if (!heard.passed())
                return heard;
            const qint64 lateBy = onsets.front() - recordOffsetOf(*server, after.due(0));
            qInfo("after the rest, the first tone was heard %.3f ms after its time", double(lateBy) / 8);
            if (lateBy < -8 * onTimeWithin().count() || lateBy > 8 * 700)
                return heardWrong(*server,
                                  QStringLiteral("the first tone after the rest was heard %1 ms from its time").arg(lateBy / 8),
                                  onsets.front() - 8 * 1000, onsets.front() + 16000);
            return StackVerdict::pass();
        });
    }

    // Another program asks for 64-sample cycles and stops again, between tones and in the middle of them,
    // on an output with 200 ms of latency: every tone whole and a period apart.
    void anotherProgramsQuantumComesAndGoes()
    {
        QVERIFY(server->useSlowSink(200));
        const auto back = qScopeGuard([&] {
            server->stopQuantumClient();
            server->stopSlowSink();
        });
        QVERIFY_ON_STACK(*server, [&] {
            const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
            FixedChoiceHost host;
            Playback playback(*device);
            faults::GridTicks ticks{playback, host, milliseconds(device->waveOutLeadMs())};
            const std::vector<FrequencyChoice> tones{FrequencyChoice::MidAlpha, FrequencyChoice::Alpha3,
                                                     FrequencyChoice::Alpha1, FrequencyChoice::MidAlpha};
            const qint64 from = server->captured();
            host.choice = tones[0];
            ticks.run(0);
            std::this_thread::sleep_until(ticks.due(0) + milliseconds(2600)); // between tones
            QVERIFY_IN_ATTEMPT(server->startQuantumClient(64));
            host.choice = tones[1];
            ticks.run(1);
            std::this_thread::sleep_until(ticks.due(1) + milliseconds(900)); // in the middle of a tone
            QVERIFY_IN_ATTEMPT(server->stopQuantumClient());
            host.choice = tones[2];
            ticks.run(2);
            std::this_thread::sleep_until(ticks.due(2) + milliseconds(700));
            QVERIFY_IN_ATTEMPT(server->startQuantumClient(64));
            std::this_thread::sleep_until(ticks.due(2) + milliseconds(2500));
            QVERIFY_IN_ATTEMPT(server->stopQuantumClient());
            host.choice = tones[3];
            ticks.run(3);
            std::vector<qint64> onsets;
            const StackVerdict heard = expectTonesOnTheGrid(*server, from, tones, onsets, true, {1, 2});
            playback.releaseToneStream();
            return heard;
        });
    }
};

QTEST_GUILESS_MAIN(TestOutputs)
#include "tst_outputs.moc"
