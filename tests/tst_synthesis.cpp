// The bytes of every tone, checked against figures worked out by hand and against the exact sine.

#include "tone/Tone.h"
#include "tests/support/QuietLog.h"

#include <QTest>

#include <cmath>
#include <numeric>
#include <vector>

// Registers the type with Qt's meta-type system, which the data tables need: addColumn stores a
// FrequencyChoice in a row and QFETCH takes it out again.
Q_DECLARE_METATYPE(FrequencyChoice)

namespace {

// Every call fills a fresh buffer that starts at zero, so no test sees bytes left by another.
ToneBuffer synthesized(FrequencyChoice choice)
{
    ToneBuffer buffer{};
    synthesizeTone(choice, buffer);
    return buffer;
}

// Lengths of the runs of a value within one period, the period seen as a ring.
std::vector<int> runLengths(const ToneBuffer& b, int period, std::uint8_t value)
{
    std::vector<int> runs;
    // If the whole period holds the value, start reaches period and the modulo below wraps it to
    // 0, giving one run of the full length.
    int start = 0;
    while (start < period && b[start] == value)
        ++start; // begin outside a run so that a run across the period's end is counted once
    int length = 0;
    for (int i = 0; i < period; ++i) {
        if (b[(start + i) % period] == value) {
            ++length;
        } else if (length) {
            runs.push_back(length);
            length = 0;
        }
    }
    // The walk can end inside a run: for the ring 1,1,0,1 and value 1 it starts at index 2, and
    // the joined run of 3 is stored only here.
    if (length)
        runs.push_back(length);
    return runs;
}

} // namespace

// Three kinds of check back each other up: chosen samples and totals as fixed numbers, a
// recomputed sine for every byte, and comparisons between buffers.
class TestSynthesis : public QObject {
    Q_OBJECT

private slots:
    void init() { failOnUnexpectedWarnings(); }

    void format()
    {
        const WAVEFORMATEX f = ToneFormat();
        QCOMPARE(f.wFormatTag, WAVE_FORMAT_PCM);
        QCOMPARE(f.nChannels, 1);
        QCOMPARE(f.nSamplesPerSec, 8000u);
        QCOMPARE(f.nAvgBytesPerSec, 8000u);
        QCOMPARE(f.nBlockAlign, 1);
        QCOMPARE(f.wBitsPerSample, 8);
        QCOMPARE(f.cbSize, 0);
        // Ties the format to the buffer: 8000 bytes a second for two seconds is 16000 bytes.
        QCOMPARE(f.nAvgBytesPerSec * 2, kToneBytes);
    }

    void samples_data()
    {
        QTest::addColumn<FrequencyChoice>("choice");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("expected");
        const auto row = [](const char* name, FrequencyChoice c, int n, int v) {
            QTest::newRow(name) << c << n << v;
        };
        using enum FrequencyChoice;
        const int midStart[] = {127, 128, 129, 130, 131, 132, 133, 134};
        // The longer period climbs more slowly, about 0.80 a sample against 1.01 for MidAlpha.
        // Samples 2 and 3 are 129.1 and 129.9, so 129 appears twice.
        const int a1Start[] = {127, 128, 129, 129, 130, 131, 132, 133};
        for (int n = 0; n < 8; ++n) {
            QTest::addRow("mid first %d", n) << MidAlpha << n << midStart[n];
            QTest::addRow("a1 first %d", n) << Alpha1 << n << a1Start[n];
        }
        row("a3 zero", Alpha3, 0, 127);
        row("mid crest", MidAlpha, 200, 255);
        row("a1 crest", Alpha1, 250, 255);
        // A quarter of 666 is 166.5, so the peak falls between two samples and both must give 255;
        // the trough at 499.5 does the same.
        row("a3 crest 166", Alpha3, 166, 255);
        row("a3 crest 167", Alpha3, 167, 255);
        row("mid half", MidAlpha, 400, 127);
        row("a1 half", Alpha1, 500, 127);
        row("a3 half", Alpha3, 333, 127);
        row("mid trough", MidAlpha, 600, 0);
        row("a1 trough", Alpha1, 750, 0);
        row("a3 trough 499", Alpha3, 499, 0);
        row("a3 trough 500", Alpha3, 500, 0);
        // The level is about 181.9997, so rounding to nearest, or a slightly high sine, would give
        // 182. Its mirror at 744 is about 73.0003, where a slightly low sine would give 72.
        row("mid m=56 just under 182", MidAlpha, 56, 181);
        row("mid m=744 just over 73", MidAlpha, 744, 73);
        row("a1 m=70 just under 182", Alpha1, 70, 181);
        row("a1 m=930 just over 73", Alpha1, 930, 73);
        row("mid m=56 later period", MidAlpha, 56 + 7 * 800, 181);
        row("mid m=744 last period", MidAlpha, 744 + 19 * 800, 73);
        row("a3 crest last whole period", Alpha3, 166 + 23 * 666, 255);
    }

    void samples()
    {
        QFETCH(FrequencyChoice, choice);
        QFETCH(int, index);
        QFETCH(int, expected);
        QCOMPARE(int(synthesized(choice)[index]), expected);
    }

    // Zeros and crests count the whole buffer, the runs a single period: MidAlpha has 20 periods,
    // so 20 x 39 = 780 and 20 x 23 = 460. The trough is longer than the crest because truncation
    // toward zero sends everything from -0.5 up to just below 1 to 0, while 255 takes only 255 to
    // 255.5.
    void wholeBuffer_data()
    {
        QTest::addColumn<FrequencyChoice>("choice");
        QTest::addColumn<int>("firstNegative"); // levels between -0.5 and 0 ...
        QTest::addColumn<int>("lastNegative");  // ... must give 0, never a wrapped 255
        QTest::addColumn<int>("crestRun");
        QTest::addColumn<int>("troughRun");
        QTest::addColumn<int>("zeros");
        QTest::addColumn<int>("crests");
        QTest::addColumn<qint64>("sum"); // 16000 x the exact mean
        QTest::newRow("MidAlpha") << FrequencyChoice::MidAlpha << 589 << 611 << 23 << 39 << 780 << 460
                                  << qint64(2032460);
        // 24 whole periods of 84600 plus 2176 for the 16 samples left over make the sum. Those 16
        // hold neither 0 nor 255, so the counts are 24 x 32 and 24 x 18.
        QTest::newRow("Alpha3") << FrequencyChoice::Alpha3 << 491 << 508 << 18 << 32 << 768 << 432
                                << qint64(2032576);
        QTest::newRow("Alpha1") << FrequencyChoice::Alpha1 << 736 << 764 << 29 << 49 << 784 << 464
                                << qint64(2032464);
    }

    void wholeBuffer()
    {
        QFETCH(FrequencyChoice, choice);
        QFETCH(int, firstNegative);
        QFETCH(int, lastNegative);
        QFETCH(int, crestRun);
        QFETCH(int, troughRun);
        QFETCH(int, zeros);
        QFETCH(int, crests);
        QFETCH(qint64, sum);

        const ToneBuffer b = synthesized(choice);
        const int period = periodOf(choice);

        for (int m = firstNegative; m <= lastNegative; ++m)
            QCOMPARE(int(b[m]), 0);
        // Comparing with a one-element list also proves that the period has a single crest, with
        // no gap in it.
        QCOMPARE(runLengths(b, period, 255), std::vector<int>{crestRun});
        QCOMPARE(runLengths(b, period, 0), std::vector<int>{troughRun});
        QCOMPARE(int(std::count(b.begin(), b.end(), 0)), zeros);
        QCOMPARE(int(std::count(b.begin(), b.end(), 255)), crests);
        // The qint64 start value sets the type the bytes are added up in, and matches the type of
        // sum for QCOMPARE.
        QCOMPARE(std::accumulate(b.begin(), b.end(), qint64(0)), sum);

        // Every byte is the truncation of the exact level; no sample lies near enough to a whole number
        // for the rounding of long double to matter.
        const long double pi = 3.141592653589793238462643383279502884L;
        for (std::size_t n = 0; n < b.size(); ++n) {
            // Reducing n to its place in the period first keeps the sine's argument below one
            // turn, so late samples lose no precision.
            const long double m = static_cast<long double>(n % period);
            const long double level = 128.0L * std::sin(2.0L * pi * m / period) + 127.5L;
            if (int(b[n]) != int(std::trunc(level)))
                QFAIL(qPrintable(QStringLiteral("sample %1 is %2, exact level %3")
                                     .arg(n).arg(b[n]).arg(double(level), 0, 'f', 6)));
        }
        // Every period restarts at phase 0.
        for (std::size_t n = period; n < b.size(); ++n)
            QCOMPARE(b[n], b[n - period]);
    }

    void alpha3EndsPartWayUp()
    {
        // 24 periods of 666 fill 15984 bytes, so the last 16 are the start of a 25th, from phase 0
        // up to 145.
        const ToneBuffer b = synthesized(FrequencyChoice::Alpha3);
        const std::vector<int> tail(b.end() - 16, b.end());
        const std::vector<int> expected{127, 128, 129, 131, 132, 133, 134, 135,
                                        137, 138, 139, 140, 141, 143, 144, 145};
        QCOMPARE(tail, expected);
    }

    void keepsNoState()
    {
        using enum FrequencyChoice;
        const ToneBuffer first = synthesized(Alpha3);
        ToneBuffer reused;
        // The first buffer began as zeros, so a byte that synthesizeTone left unwritten would stay
        // 0xAA here and differ.
        reused.fill(0xAA);
        synthesizeTone(MidAlpha, reused);
        synthesizeTone(Alpha1, reused);
        synthesizeTone(Alpha3, reused);
        QVERIFY(reused == first);
        // Without this, a synthesizeTone that ignored its choice would pass the comparison above.
        QVERIFY(synthesized(MidAlpha) != synthesized(Alpha1));
    }
};

// Nothing here needs a window, so the guiless main runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestSynthesis)
#include "tst_synthesis.moc"
