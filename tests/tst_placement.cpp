// Where a tone goes on PipeWire's graph clock and when its stream joins the graph, from what the stream's
// time says, without a server: outputs that report a latency (Bluetooth: 200 ms), a resampler's buffered
// frames, quanta that changed, a paused sink whose clock stopped, a clock that jumped, tones that had to
// begin late, and cycles that a graph runs late or back to back to catch up.

#include "sound/TonePlacement.h"

#include <QTest>

#include <optional>

using namespace tone_placement;

namespace {

constexpr Nanos ms(std::int64_t m)
{
    return m * kMillisecond;
}

// A cycle at `now` on a graph at `rate` whose position then was `ticks`.
GraphTime cycle(Nanos now, std::int64_t rate, std::int64_t ticks, std::int64_t delay = 0, std::int64_t buffered = 0)
{
    return GraphTime{now, rate, ticks, delay, buffered};
}

constexpr Nanos kNow = 1000 * kSecond; // an instant well after the monotonic clock's start

} // namespace

Q_DECLARE_METATYPE(std::optional<Nanos>)

class TestPlacement : public QObject {
    Q_OBJECT

private slots:
    // Where a waiting tone begins: a frame of this cycle's buffer, a later cycle, or missed.
    void onset_data()
    {
        QTest::addColumn<qint64>("graphRate");
        QTest::addColumn<qint64>("delay");    // graph samples: the output's reported latency
        QTest::addColumn<qint64>("buffered"); // stream frames in the converter
        QTest::addColumn<qint64>("bufferFrames");
        QTest::addColumn<qint64>("dueAfterMs"); // the tone's time after the cycle's start
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("frame");

        const int later = int(Onset::Kind::Later), here = int(Onset::Kind::Here), missed = int(Onset::Kind::Missed);
        // A null sink at the tone's rate: what is handed over now is heard now.
        QTest::newRow("null sink, in this buffer") << 8000LL << 0LL << 0LL << 2048LL << 100LL << here << 800LL;
        QTest::newRow("null sink, after this buffer") << 8000LL << 0LL << 0LL << 2048LL << 300LL << later << 0LL;
        // Bluetooth: 200 ms from handing over to hearing, so a tone due in 250 ms begins 50 ms into this
        // cycle's buffer, and one due in 150 ms should have been handed over 50 ms ago.
        QTest::newRow("200 ms output, 8 kHz graph") << 8000LL << 1600LL << 0LL << 2048LL << 250LL << here << 400LL;
        QTest::newRow("200 ms output, 48 kHz graph") << 48000LL << 9600LL << 0LL << 341LL << 230LL << here << 240LL;
        QTest::newRow("200 ms output, 48 kHz, after this buffer")
            << 48000LL << 9600LL << 0LL << 341LL << 250LL << later << 0LL;
        QTest::newRow("200 ms output, 50 ms late: at once") << 8000LL << 1600LL << 0LL << 2048LL << 150LL << here << 0LL;
        QTest::newRow("200 ms output, 150 ms late: missed")
            << 8000LL << 1600LL << 0LL << 2048LL << 50LL << missed << 0LL;
        // A resampler (8 kHz into 48 kHz) holds 24 of the stream's frames: they come out first.
        QTest::newRow("resampler's buffered frames") << 48000LL << 0LL << 24LL << 341LL << 10LL << here << 56LL;
        QTest::newRow("no clock yet") << 0LL << 0LL << 0LL << 2048LL << 0LL << later << 0LL;
    }

    void onset()
    {
        QFETCH(qint64, graphRate);
        QFETCH(qint64, delay);
        QFETCH(qint64, buffered);
        QFETCH(qint64, bufferFrames);
        QFETCH(qint64, dueAfterMs);
        QFETCH(int, kind);
        QFETCH(qint64, frame);
        const GraphTime time = cycle(kNow, graphRate, 5'000'000, delay, buffered);
        const Onset onset = place(time, 8000, bufferFrames, kNow + ms(dueAfterMs), std::nullopt, kLatestStart);
        QCOMPARE(int(onset.kind), kind);
        if (onset.kind != Onset::Kind::Here)
            return;
        QCOMPARE(onset.frame, frame);
        // The anchor says where and when the first frame is heard: the output's latency after the cycle.
        QCOMPARE(onset.anchor.heard, kNow + latencyOf(time, 8000) + frame * kSecond / 8000);
        QCOMPARE(onset.anchor.position, time.ticks + delay + (frame + buffered) * graphRate / 8000);
    }

    // The tone after the last one: exactly its ticks' difference on the graph's clock where that clock ran
    // on as the monotonic one did, by the monotonic clock where it did not (a sink that paused between
    // tones, a new driver), and moved as far as the last tone was moved by beginning late.
    void nextToneOnTheGrid_data()
    {
        QTest::addColumn<qint64>("ranTicks");    // how far the graph's clock ran since the last tone's cycle
        QTest::addColumn<qint64>("lastLateMs");  // how late the last tone was heard
        QTest::addColumn<qint64>("expectedFrame");

        // The last tone's cycle was 4050 ms (32400 ticks at 8 kHz) before this one, which starts 100 ms
        // (800 frames) before the next tone's time.
        QTest::newRow("clock ran on: the ticks decide") << 32400LL << 0LL << 800LL;
        // The graph's clock ran 3 ms ahead of the monotonic clock (a sound card's own): the tone goes by
        // the ticks, not by the monotonic instant 24 frames away.
        QTest::newRow("clock ran 3 ms fast: still the ticks") << 32424LL << 0LL << 776LL;
        // The sink paused in the gap: its position stopped, and the tone goes by the monotonic clock.
        QTest::newRow("clock stopped in the gap") << 12000LL << 0LL << 800LL;
        QTest::newRow("the last tone 300 ms late: this one too") << 32400LL << 300LL << 3200LL;
        QTest::newRow("clock stopped, the last tone 300 ms late") << 12000LL << 300LL << 3200LL;
        // A shift beyond the longest a tone may begin late is no grid to keep: back to the tick's time.
        QTest::newRow("the last tone 900 ms late: its own time") << 32400LL << 900LL << 800LL;
    }

    void nextToneOnTheGrid()
    {
        QFETCH(qint64, ranTicks);
        QFETCH(qint64, lastLateMs);
        QFETCH(qint64, expectedFrame);
        // The last tone was due at kNow and heard lastLateMs later, sent by the cycle at kNow - 50 ms.
        Anchor last;
        last.due = kNow;
        last.heard = kNow + ms(lastLateMs);
        last.rate = 8000;
        last.cycleTicks = 1'000'000;
        last.cycleNow = kNow - ms(50);
        last.position = last.cycleTicks + 400 + lastLateMs * 8;
        // The next tone is due 4100 ms later; this cycle begins 100 ms before that.
        const Nanos due = kNow + ms(4100);
        const GraphTime time = cycle(due - ms(100), 8000, last.cycleTicks + ranTicks);
        const Onset onset = place(time, 8000, 8192, due, last, kLatestStart);
        QCOMPARE(int(onset.kind), int(Onset::Kind::Here));
        QCOMPARE(onset.frame, expectedFrame);
    }

    // A tone that begins late moves the grid: the tones after it stay a period apart.
    void lateToneMovesTheGrid()
    {
        // Due 60 ms before this cycle: it begins at once, 60 ms late, and the next one due 4100 ms after it
        // is placed 4100 ms after where this one was heard.
        const GraphTime first = cycle(kNow, 8000, 0);
        const Onset late = place(first, 8000, 2048, kNow - ms(60), std::nullopt, kLatestStart);
        QCOMPARE(int(late.kind), int(Onset::Kind::Here));
        QCOMPARE(late.frame, 0);
        QCOMPARE(late.anchor.heard - late.anchor.due, ms(60));
        const GraphTime next = cycle(kNow + ms(4000), 8000, 32000);
        const Onset onset = place(next, 8000, 2048, kNow - ms(60) + ms(4100), late.anchor, kLatestStart);
        QCOMPARE(int(onset.kind), int(Onset::Kind::Here));
        QCOMPARE(onset.anchor.position - late.anchor.position, 32800);
    }

    // When an inactive stream joins the graph for a tone heard at kNow.
    void joinTime_data()
    {
        QTest::addColumn<std::optional<Nanos>>("latency");
        QTest::addColumn<qint64>("longestCycleMs");
        QTest::addColumn<qint64>("ownLongestMs");
        QTest::addColumn<bool>("rested");
        QTest::addColumn<qint64>("wakeMs");
        QTest::addColumn<std::optional<Nanos>>("expectedBefore");
        QTest::addColumn<qint64>("latencySeenAtCycleMs"); // 0: not known

        QTest::newRow("output not known yet: at once")
            << std::optional<Nanos>() << 0LL << 256LL << false << 0LL << std::optional<Nanos>() << 0LL;
        // A null sink reports no latency at any cycle: a cycle and the margin.
        QTest::newRow("null sink, 48 kHz")
            << std::optional<Nanos>(0) << 43LL << 43LL << false << 0LL << std::optional<Nanos>(ms(93)) << 0LL;
        QTest::newRow("null sink, 8 kHz")
            << std::optional<Nanos>(0) << 256LL << 256LL << false << 0LL << std::optional<Nanos>(ms(306)) << 0LL;
        QTest::newRow("200 ms output, 48 kHz")
            << std::optional<Nanos>(ms(200)) << 43LL << 43LL << false << 0LL << std::optional<Nanos>(ms(336)) << 0LL;
        // On an 8 kHz graph the stream's own latency lets the graph run 256 ms cycles.
        QTest::newRow("200 ms output, 8 kHz")
            << std::optional<Nanos>(ms(200)) << 8LL << 256LL << false << 0LL << std::optional<Nanos>(ms(762)) << 0LL;
        // Another program had made the graph run 64-sample cycles; they may be 2048 again by the tone.
        QTest::newRow("quantum was short, may be long again")
            << std::optional<Nanos>(0) << 1LL << 43LL << false << 0LL << std::optional<Nanos>(ms(93)) << 0LL;
        // A longer cycle once seen counts over the stream's own (a graph configured longer).
        QTest::newRow("a longer cycle was seen")
            << std::optional<Nanos>(0) << 170LL << 43LL << false << 0LL << std::optional<Nanos>(ms(220)) << 0LL;
        // A sound card's latency holds about a cycle: seen at the longest cycle it stays; seen while another
        // program had the graph run 64-sample cycles, it may be a cycle longer by the tone.
        QTest::newRow("200 ms output seen at this cycle")
            << std::optional<Nanos>(ms(200)) << 43LL << 43LL << false << 0LL << std::optional<Nanos>(ms(293)) << 43LL;
        QTest::newRow("200 ms output seen at a 1 ms cycle")
            << std::optional<Nanos>(ms(200)) << 43LL << 43LL << false << 0LL << std::optional<Nanos>(ms(335)) << 1LL;
        QTest::newRow("rested: time to wake")
            << std::optional<Nanos>(ms(200)) << 43LL << 43LL << true << 0LL << std::optional<Nanos>(ms(586)) << 0LL;
        QTest::newRow("rested, woke slowly last time")
            << std::optional<Nanos>(ms(200)) << 43LL << 43LL << true << 400LL << std::optional<Nanos>(ms(736)) << 0LL;
    }

    void joinTime()
    {
        QFETCH(std::optional<Nanos>, latency);
        QFETCH(qint64, longestCycleMs);
        QFETCH(qint64, ownLongestMs);
        QFETCH(bool, rested);
        QFETCH(qint64, wakeMs);
        QFETCH(std::optional<Nanos>, expectedBefore);
        QFETCH(qint64, latencySeenAtCycleMs);
        const Output output{latency, ms(longestCycleMs), ms(wakeMs), ms(latencySeenAtCycleMs)};
        const std::optional<Nanos> at = joinAt(kNow, output, ms(ownLongestMs), rested);
        QCOMPARE(at.has_value(), expectedBefore.has_value());
        if (at)
            QCOMPARE(kNow - *at, *expectedBefore);
    }

    // The first cycle after joining: an output that starts late after a rest, or whose latency grew,
    // delays the tone rather than silencing it; a server held up, or a program that joined late, does not.
    void firstCycleAfterJoining_data()
    {
        QTest::addColumn<qint64>("cameAfterMs"); // the first cycle's start after joining
        QTest::addColumn<qint64>("delay");       // graph samples at 8 kHz at that cycle
        QTest::addColumn<std::optional<Nanos>>("knownLatency");
        QTest::addColumn<bool>("joinedInTime");
        QTest::addColumn<bool>("rested"); // long enough for the output to have been suspended
        QTest::addColumn<qint64>("startedLateMs");
        QTest::addColumn<qint64>("latestMs");

        const std::optional<Nanos> none;
        QTest::newRow("within a cycle") << 200LL << 0LL << std::optional<Nanos>(0) << true << true << 0LL << 100LL;
        QTest::newRow("output woke in 300 ms") << 556LL << 0LL << std::optional<Nanos>(0) << true << true << 300LL << 400LL;
        QTest::newRow("latency grew to 200 ms") << 100LL << 1600LL << std::optional<Nanos>(0) << true << true << 0LL << 300LL;
        QTest::newRow("new stream on a 200 ms output") << 100LL << 1600LL << none << true << true << 0LL << 300LL;
        QTest::newRow("woke and latency grew: at most the longest")
            << 756LL << 1600LL << std::optional<Nanos>(0) << true << true << 500LL << 700LL;
        QTest::newRow("server held up 3 s") << 3256LL << 0LL << std::optional<Nanos>(0) << true << true << 3000LL << 100LL;
        // An output that played moments ago was not suspended: starting late, it was held up.
        QTest::newRow("played moments ago, started 300 ms late")
            << 556LL << 0LL << std::optional<Nanos>(0) << true << false << 300LL << 100LL;
        QTest::newRow("played moments ago, latency grew to 200 ms")
            << 100LL << 1600LL << std::optional<Nanos>(0) << true << false << 0LL << 300LL;
        QTest::newRow("joined late") << 556LL << 1600LL << std::optional<Nanos>(0) << false << true << 300LL << 100LL;
    }

    void firstCycleAfterJoining()
    {
        QFETCH(qint64, cameAfterMs);
        QFETCH(qint64, delay);
        QFETCH(std::optional<Nanos>, knownLatency);
        QFETCH(bool, joinedInTime);
        QFETCH(bool, rested);
        QFETCH(qint64, startedLateMs);
        QFETCH(qint64, latestMs);
        const Output expected{knownLatency, ms(256), 0};
        const GraphTime first = cycle(kNow + ms(cameAfterMs), 8000, 0, delay);
        const FirstCycle result = firstCycle(first, 8000, kNow, joinedInTime, rested, expected, ms(256));
        QCOMPARE(result.startedLate, ms(startedLateMs));
        QCOMPARE(result.latest, ms(latestMs));
    }

    // A cycle run at its time may begin a tone; one run late on a busy machine, or at the end of a burst
    // of cycles that a graph runs to catch up after it stood still, leaves it to a later cycle; one far
    // behind the clock gives up the tone that plays.
    void timelinessOfACycle_data()
    {
        QTest::addColumn<qint64>("processedAfterMs"); // the cycle's processing after its start
        QTest::addColumn<qint64>("cycleMs");
        QTest::addColumn<int>("expected");

        const int inTime = int(Timeliness::InTime), late = int(Timeliness::Late),
                  catching = int(Timeliness::CatchingUp);
        QTest::newRow("at its start") << 0LL << 32LL << inTime;
        QTest::newRow("woken 10 ms late") << 10LL << 32LL << inTime;
        QTest::newRow("a 256 ms cycle, 60 ms late") << 60LL << 256LL << inTime;
        QTest::newRow("woken 20 ms late") << 20LL << 32LL << late;
        QTest::newRow("the end of a burst") << 21LL << 32LL << late;
        QTest::newRow("an 8 ms cycle, 100 ms late") << 108LL << 8LL << late;
        QTest::newRow("117 ms behind after a stop") << 117LL << 32LL << late;
        QTest::newRow("320 ms behind after a stop") << 320LL << 32LL << catching;
        QTest::newRow("2 s behind after a stop") << 2000LL << 32LL << catching;
        QTest::newRow("2 s behind, 256 ms cycles") << 2000LL << 256LL << catching;
    }

    void timelinessOfACycle()
    {
        QFETCH(qint64, processedAfterMs);
        QFETCH(qint64, cycleMs);
        QFETCH(int, expected);
        const GraphTime time = cycle(kNow, 8000, 0);
        QCOMPARE(int(timelinessOf(time, kNow + ms(processedAfterMs), ms(cycleMs))), expected);
    }
};

QTEST_GUILESS_MAIN(TestPlacement)
#include "tst_placement.moc"
