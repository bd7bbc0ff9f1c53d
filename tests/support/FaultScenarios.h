#pragma once

// Faults that both server kinds must survive, played through the real wave-output layer: ticks that run
// early or late on a busy machine, which must not move their tones; the server hangs (SIGSTOP) across a
// tick, or while a tone sounds. A tone whose tick fell in the hang must never play once the server is
// back; the next tick's tone must play whole and on time.

#include "sound/TickTime.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneBytes.h"
#include "tone/Playback.h"

#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace faults {

// How long the server hangs: far beyond the longest a tone may be late.
constexpr int kFreezeMs = 2000;
// A tone must be heard within this many samples (0.85 s) of its tick: the layer places a tone its lead
// (0.5 s) after a tick that did not run early, and drops one whose stream could not start within a
// tenth of a second more; the server's own latency comes on top (a 64 ms quantum and a 100 ms capture on
// a PipeWire stack; more for a capture that asks for more, see tickAndExpectWholeTone).
constexpr qint64 kOnTimeSamples = 6800;

// Index of the first byte that is not silence (0x80) at or after `from`, or -1.
inline qsizetype firstSound(const QByteArray& bytes, qsizetype from = 0)
{
    for (qsizetype i = from; i < bytes.size(); ++i)
        if (quint8(bytes[i]) != 0x80)
            return i;
    return -1;
}

// Where a heard tone first differs from the expected one, and whether the rest of the tone follows after
// a stretch of silence (a gap), from another place in the tone (samples lost or repeated: the first place
// where what follows occurs in the tone; a sine repeats, so that place is known only up to whole periods)
// or not at all; `heard` runs on past the tone's end.
inline QByteArray describeDifference(const QByteArray& heard, const QByteArray& tone)
{
    qsizetype at = 0;
    while (at < tone.size() && at < heard.size() && heard[at] == tone[at])
        ++at;
    const qsizetype resume = firstSound(heard, at);
    const bool continues = resume >= 0 && heard.mid(resume, 200) == tone.mid(at, 200);
    QString from;
    if (resume >= 0 && !continues) {
        const qsizetype in = tone.indexOf(heard.mid(resume, 64));
        if (in >= 0)
            from = QStringLiteral(", going on with the tone's byte %1").arg(in);
    }
    return QStringLiteral("first difference at byte %1 of %2 (heard 0x%3); sound resumes at byte %4%5%6")
        .arg(at)
        .arg(tone.size())
        .arg(at < heard.size() ? quint8(heard[at]) : 0, 2, 16, QLatin1Char('0'))
        .arg(resume)
        .arg(continues ? QStringLiteral(", going on with the tone from where it stopped") : QString())
        .arg(from)
        .toUtf8();
}

// One tick; its tone must reach the sink whole and begin within kOnTimeSamples of the tick.
inline std::optional<qint64> tickAndExpectWholeTone(SoundServer& server, Playback& playback,
                                                   FixedChoiceHost& host, FrequencyChoice choice)
{
    host.choice = choice;
    const qint64 from = server.captured();
    playback.Timer1Timer(host);
    const std::optional<qint64> start = server.waitForSound(from, 16000 + 800, 12000);
    if (!start) {
        QTest::qFail("no tone reached the sink", __FILE__, __LINE__);
        return std::nullopt;
    }
    if (server.capture(*start, 16000) != toneBytes(choice)) {
        server.waitForSize(*start + 16000 + 8000);
        QTest::qFail(describeDifference(server.capture(*start, 16000 + 8000), toneBytes(choice)).constData(),
                     __FILE__, __LINE__);
        return std::nullopt;
    }
    if (!QTest::qVerify(firstSound(server.capture(*start + 16000, 800)) < 0, "after", "sound after the tone",
                        __FILE__, __LINE__))
        return std::nullopt;
    qInfo("tone began %lld ms after the tick", (*start - from) / 8);
    // The capture lags what sounds by its own latency, and on PipeWire the graph's quantum grows with it:
    // a capture asking for more than a tenth of a second lags by up to twice as much more.
    const qint64 onTime = kOnTimeSamples + 8 * 2 * std::max(0, server.captureLatencyMs() - 100);
    if (!QTest::qVerify(*start - from <= onTime, "on time", "the tone began late", __FILE__, __LINE__))
        return std::nullopt;
    return start;
}

// Waits until the tone that began at `start` and the silence the layer writes after it have played.
inline bool waitForToneEnd(const SoundServer& server, qint64 start)
{
    return server.waitForSize(start + 16000 + 8800, 12000);
}

// Ticks that run early or late, as on a busy machine, within the layer's lead: every tone still begins
// exactly one period of samples after the one before, and plays whole.
inline void unevenTicksKeepThePeriod(SoundServer& server)
{
    using namespace std::chrono;
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    const milliseconds lead(device->waveOutLeadMs());
    // Shorter than the program's period, to keep the test short, but long enough that each tick comes
    // after the tone before it has played: a tick releases the stream the tone before it played on, and
    // through libpulse that cuts a tone still taken to be sounding, up to a quarter second after its end
    // as the server's lagging read position puts it, which leaves a stream with nothing queued and the
    // next tone off the grid.
    const milliseconds period = lead + milliseconds(2700);
    // How far from its time to run each tick runs: early is harmless, and later than the lead less the
    // server's latency would be too late to keep its place.
    const milliseconds offsets[] = {milliseconds(0), milliseconds(-40), milliseconds(20), milliseconds(-15)};
    const FrequencyChoice choices[] = {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha1, FrequencyChoice::Alpha3,
                                       FrequencyChoice::MidAlpha};
    const qint64 from = server.captured();
    const tick::Clock::time_point first = tick::Clock::now() + lead + milliseconds(150);
    for (int k = 0; k < 4; ++k) {
        const tick::Clock::time_point due = first + k * period;
        std::this_thread::sleep_until(due - lead + offsets[k]);
        const tick::Scope scope({due, lead});
        host.choice = choices[k];
        playback.Timer1Timer(host);
    }
    std::optional<qint64> onset;
    for (int k = 0; k < 4; ++k) {
        const std::optional<qint64> previous = onset;
        onset = server.waitForSound(previous ? *previous + 16000 : from, 16000 + 800, 12000);
        QVERIFY2(onset, qPrintable(QStringLiteral("tone %1 was not heard").arg(k + 1)));
        QVERIFY2(server.capture(*onset, 16000) == toneBytes(choices[k]),
                 describeDifference(server.capture(*onset, 16800), toneBytes(choices[k])).constData());
        if (previous)
            QCOMPARE(*onset - *previous, qint64(period.count() * 8));
    }
    playback.releaseToneStream();
}

// Ticks that run so late that their tones' instants are only just ahead, or past: through libpulse each
// tone plays at once, and whole. The server reads a stream a block at a time, so a tone written just
// ahead of where it reported having read may find the next block taken already, and lose its first
// samples.
inline void lateTicksPlayWhole(SoundServer& server)
{
    using namespace std::chrono;
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    const milliseconds lead(device->waveOutLeadMs());
    std::optional<qint64> last = tickAndExpectWholeTone(server, playback, host, FrequencyChoice::MidAlpha);
    const FrequencyChoice choices[] = {FrequencyChoice::Alpha1, FrequencyChoice::Alpha3, FrequencyChoice::MidAlpha};
    // How far ahead of its tone's instant each tick runs; the stream keeps running between them.
    const milliseconds ahead[] = {milliseconds(0), milliseconds(20), milliseconds(40), milliseconds(-40)};
    for (std::size_t k = 0; k < std::size(ahead) && last; ++k) {
        QVERIFY(waitForToneEnd(server, *last));
        const FrequencyChoice choice = choices[k % std::size(choices)];
        host.choice = choice;
        const qint64 from = server.captured();
        {
            const tick::Scope scope({tick::Clock::now() + ahead[k], lead});
            playback.Timer1Timer(host);
        }
        last = server.waitForSound(from, 16000 + 800, 12000);
        QVERIFY2(last, qPrintable(QStringLiteral("no tone for the tick %1 ms ahead").arg(ahead[k].count())));
        QVERIFY2(server.capture(*last, 16000) == toneBytes(choice),
                 QByteArray("the tick " + QByteArray::number(qint64(ahead[k].count())) + " ms ahead: " +
                            describeDifference(server.capture(*last, 16800), toneBytes(choice)))
                     .constData());
    }
    playback.releaseToneStream();
}

// 停止 comes `before` ahead of a tone's time, its tick having run ahead by the lead: that tone is heard
// whole or not at all, never a piece of it; with `mustWithdraw`, not at all. With `settled`, a tone has
// played on the stream first, so that it asks for its longest latency. The next tone plays whole.
inline void stopBeforeItsTime(SoundServer& server, std::chrono::milliseconds before, bool settled, bool mustWithdraw)
{
    using namespace std::chrono;
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    const milliseconds lead(device->waveOutLeadMs());
    if (settled) {
        const std::optional<qint64> first = tickAndExpectWholeTone(server, playback, host, FrequencyChoice::MidAlpha);
        if (!first)
            return;
        QVERIFY(waitForToneEnd(server, *first));
    }
    host.choice = FrequencyChoice::Alpha1;
    const qint64 from = server.captured();
    const tick::Clock::time_point due = tick::Clock::now() + lead;
    {
        const tick::Scope scope({due, lead});
        playback.Timer1Timer(host);
    }
    std::this_thread::sleep_until(due - before);
    const auto pressed = duration_cast<milliseconds>(due - tick::Clock::now());
    playback.withdrawToneNotYetDue();
    const bool withdrawn = !playback.heldStream();
    // Long enough for the whole tone, had it played, and the server's latency.
    QVERIFY(server.waitForSize(from + 8 * (lead.count() + 2000 + 800), 12000));
    const QByteArray heard = server.capture(from, server.captured() - from);
    const qsizetype onset = firstSound(heard);
    qInfo("停止 %lld ms before the tone's time: %s", qint64(pressed.count()),
          withdrawn ? "taken back" : "left to play whole");
    if (mustWithdraw)
        QVERIFY2(withdrawn, "a tone far from its time was not taken back");
    if (withdrawn) {
        QVERIFY2(onset < 0, qPrintable(QStringLiteral("a tone taken back sounded, %1 ms after its tick").arg(onset / 8)));
    } else {
        QVERIFY2(onset >= 0, "a tone left to play was not heard");
        const QByteArray tone = toneBytes(host.choice);
        QVERIFY2(heard.mid(onset, tone.size()) == tone, describeDifference(heard.mid(onset), tone).constData());
        QVERIFY2(firstSound(heard, onset + tone.size()) < 0, "sound after the tone");
    }
    playback.releaseToneStream();
    tickAndExpectWholeTone(server, playback, host, FrequencyChoice::Alpha3);
    playback.releaseToneStream();
}

// The server hangs across a tick and comes back: that tick's tone never plays, the next one does.
inline void frozenAcrossATick(SoundServer& server)
{
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    const std::optional<qint64> first = tickAndExpectWholeTone(server, playback, host, FrequencyChoice::MidAlpha);
    if (!first)
        return;
    QVERIFY(waitForToneEnd(server, *first));

    const qint64 frozenAt = server.captured();
    server.freeze();
    playback.Timer1Timer(host); // its stream is asked for while nobody answers
    QTest::qWait(kFreezeMs);
    server.thaw();

    // Three seconds from the hang on: the frozen tick's tone would have begun within them.
    QVERIFY(server.waitForSize(frozenAt + 24000, 12000));
    const QByteArray after = server.capture(frozenAt, server.captured() - frozenAt);
    const qsizetype stale = firstSound(after);
    QVERIFY2(stale < 0, qPrintable(QStringLiteral("a tone from the frozen tick played, %1 ms after the hang began")
                                       .arg(stale / 8)));
    tickAndExpectWholeTone(server, playback, host, FrequencyChoice::Alpha1);
}

// The server hangs while a tone sounds, and ticks come meanwhile: once it is back, the interrupted tone
// may go on to its end or stop, but no tone of a tick that fell in the hang plays; the next one does.
inline void frozenMidTone(SoundServer& server)
{
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    host.choice = FrequencyChoice::Alpha3;
    const qint64 from = server.captured();
    playback.Timer1Timer(host);
    const std::optional<qint64> start = server.waitForSound(from, 2400, 12000); // 0.3 s of it
    QVERIFY(start);

    server.freeze();
    for (const FrequencyChoice choice : {FrequencyChoice::MidAlpha, FrequencyChoice::Alpha1}) {
        host.choice = choice;
        playback.Timer1Timer(host); // releases what sounds, asks for a new stream
        QTest::qWait(kFreezeMs / 2);
    }
    server.thaw();

    QVERIFY(server.waitForSize(*start + 16000 + 24000, 12000));
    const QByteArray heard = server.capture(*start, server.captured() - *start);
    const QByteArray tone = toneBytes(FrequencyChoice::Alpha3);
    qsizetype played = 0;
    while (played < tone.size() && heard[played] == tone[played])
        ++played;
    QVERIFY(played >= 2400);
    // Where the server's mixer ran on while the server hung (PipeWire), more of the interrupted tone may
    // come out once it is back, before it has taken the release, and the capture may have lost some of
    // it. Whatever sounds after the hang must be a piece of that tone: the ticks in the hang chose other
    // tones, whose sines of other periods never match it for long.
    qsizetype at = played, late = 0;
    for (qsizetype sound = firstSound(heard, at); sound >= 0; sound = firstSound(heard, at)) {
        const QByteArray piece = heard.mid(sound, 64);
        const qsizetype in = tone.indexOf(piece, played);
        QVERIFY2(in >= 0, qPrintable(QStringLiteral("after %1 ms of the interrupted tone, another tone %2 ms after "
                                                    "its onset")
                                         .arg(played / 8)
                                         .arg(sound / 8)));
        qsizetype run = 0;
        while (in + run < tone.size() && sound + run < heard.size() && heard[sound + run] == tone[in + run])
            ++run;
        at = sound + run;
        late += run;
    }
    qInfo("the interrupted tone played %lld ms before the hang, %lld ms of it after", qint64(played / 8),
          qint64(late / 8));
    tickAndExpectWholeTone(server, playback, host, FrequencyChoice::MidAlpha);
}

// The program's ticks on their 4.1 s grid, starting a little more than the lead from now: each runs at
// its time less the lead, as the program's timer runs them.
struct GridTicks {
    static constexpr std::chrono::milliseconds kPeriod{4100};
    Playback& playback;
    ToneHost& host;
    std::chrono::milliseconds lead;
    tick::Clock::time_point first = tick::Clock::now() + lead + std::chrono::milliseconds(100);

    tick::Clock::time_point due(int k) const { return first + k * kPeriod; }
    // Whether it ran in time to keep its tone on the grid: a tick held up by a busy machine (or by a
    // test step before it) well past its time less the lead plays its tone as soon as it safely can.
    bool run(int k)
    {
        std::this_thread::sleep_until(due(k) - lead);
        const bool inTime = tick::Clock::now() < due(k) - lead + std::chrono::milliseconds(100);
        const tick::Scope scope({due(k), lead});
        playback.Timer1Timer(host);
        return inTime;
    }
};

// The server's only sink goes while tones play, and comes back: from the second tick after its return
// at the latest the tones play whole again, one period of samples apart where the ticks ran in time.
inline void sinkGoneAndBack(SoundServer& server)
{
    using namespace std::chrono;
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    GridTicks ticks{playback, host, milliseconds(device->waveOutLeadMs())};
    const qint64 from = server.captured();
    ticks.run(0);
    const std::optional<qint64> before = server.waitForSound(from, 16000, 12000);
    QVERIFY2(before, "no tone before the sink went");
    QCOMPARE(server.capture(*before, 16000), toneBytes(host.choice));

    QVERIFY(server.waitForSize(*before + 16000 + 800));
    QVERIFY(server.removeSink());
    ticks.run(1); // into no sink at all
    // The sink comes back once tick 1's tone is out of its time: nothing of it may sound any more.
    std::this_thread::sleep_until(ticks.due(1) + milliseconds(2200));
    QVERIFY(server.addSink());
    const qint64 back = server.captured();
    host.choice = FrequencyChoice::MidAlpha;
    const bool inTime = ticks.run(2); // the stream may not be linked to the sink again yet
    host.choice = FrequencyChoice::Alpha1;
    ticks.run(3);
    const std::optional<qint64> last = server.waitForSound(back, 16000, 12000);
    QVERIFY2(last, "no tone after the sink came back");
    qint64 at = *last;
    if (server.capture(at, 16000) == toneBytes(FrequencyChoice::MidAlpha)) {
        qInfo("the first tick after the sink came back was heard");
        const std::optional<qint64> next = server.waitForSound(at + 16000, 16000, 12000);
        QVERIFY2(next, "no tone in the second tick after the sink came back");
        if (inTime)
            QCOMPARE(*next - at, qint64(GridTicks::kPeriod.count() * 8));
        else
            qInfo("the sink came back so slowly that the first tick after it ran late, off the grid");
        at = *next;
    }
    // Say how far each tone matched, so that a piece of one (begun and then cut as the stream was linked
    // again) tells itself from a tone heard with a hole.
    QVERIFY2(server.capture(at, 16000) == toneBytes(FrequencyChoice::Alpha1),
             ("as the third tick's tone: " +
              describeDifference(server.capture(at, 16800), toneBytes(FrequencyChoice::Alpha1)) +
              "; as the second tick's: " +
              describeDifference(server.capture(at, 16800), toneBytes(FrequencyChoice::MidAlpha)) +
              "; as the tone of the tick into no sink: " +
              describeDifference(server.capture(at, 16800), toneBytes(FrequencyChoice::Alpha3)))
                 .constData());
    playback.releaseToneStream();
}

// How far ahead of a tone's time outputChangedBeforeATone changes the output: from before its tick
// writes the tone to after it.
inline void addOutputChangeRows()
{
    QTest::addColumn<int>("beforeMs");
    for (const int before : {1000, 450, 300})
        QTest::addRow("%d ms before", before) << before;
}

// The user picks another output `before` ahead of a tone's time: the default sink changes, and the
// stream, which follows the default, moves there. On the new sink that tone is heard whole or not at
// all, never a piece of it, and the next tick's tone whole. From further ahead than the lead, the
// change comes before the tick writes its tone.
inline void outputChangedBeforeATone(SoundServer& server, std::chrono::milliseconds before)
{
    using namespace std::chrono;
    // How long before its time a tone may begin to be read by a sink: the spare sink's short cycle and
    // the server's own latency.
    constexpr milliseconds kReadAhead{100};
    QVERIFY(server.addSpareSink());
    struct SpareGoes {
        SoundServer& server;
        ~SpareGoes() { server.removeSpareSink(); }
    } spareGoes{server};
    const std::unique_ptr<WaveOutDevice> device = makeSoundDevice();
    FixedChoiceHost host;
    Playback playback(*device);
    GridTicks ticks{playback, host, milliseconds(device->waveOutLeadMs())};
    ticks.run(0); // on the spare sink: no capture hears it
    const tick::Clock::time_point changeAt = ticks.due(1) - before;
    if (before <= ticks.lead)
        ticks.run(1);
    std::this_thread::sleep_until(changeAt);
    const tick::Clock::time_point changing = tick::Clock::now();
    const qint64 from = server.captured();
    QVERIFY(server.makeToneSinkDefault());
    const tick::Clock::time_point moved = tick::Clock::now();
    if (before > ticks.lead)
        ticks.run(1);
    qInfo("the output changed %lld ms before the tone's time; the stream had moved by %lld ms before it",
          qint64(before.count()), qint64(duration_cast<milliseconds>(ticks.due(1) - moved).count()));
    const FrequencyChoice changedTone = host.choice;
    host.choice = FrequencyChoice::MidAlpha;
    ticks.run(2);
    std::optional<qint64> heard;
    if (moved + kReadAhead > ticks.due(1)) {
        // Moved only as the tone may already have begun on the spare sink (a busy machine made the change
        // slow): what of it the server carries over, and how, is its own doing. From a second before the
        // next tick's time on, that tick's tone is heard whole.
        qInfo("the stream moved too late to tell: only the next tick's tone is checked");
        const milliseconds toNextTick = duration_cast<milliseconds>(ticks.due(2) - seconds(1) - changing);
        heard = server.waitForSound(from + 8 * toNextTick.count(), 16000, 12000);
        QVERIFY2(heard, "no tone for the next tick on the new output");
    } else {
        heard = server.waitForSound(from, 16000, 12000);
        QVERIFY2(heard, "no tone on the new output");
        if (server.capture(*heard, 16000) == toneBytes(changedTone)) {
            qInfo("the tone due just after the change was heard whole");
            heard = server.waitForSound(*heard + 16000, 16000, 12000);
            QVERIFY2(heard, "no tone after the one heard whole");
        }
    }
    QVERIFY2(server.capture(*heard, 16000) == toneBytes(FrequencyChoice::MidAlpha),
             ("as the tone due after the change: " +
              describeDifference(server.capture(*heard, 16800), toneBytes(changedTone)) + "; as the next tick's: " +
              describeDifference(server.capture(*heard, 16800), toneBytes(FrequencyChoice::MidAlpha)))
                 .constData());
    playback.releaseToneStream();
}

} // namespace faults
