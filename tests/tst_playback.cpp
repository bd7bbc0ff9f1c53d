// The tick and the release against a recording device: which calls, in which order, with which values.

#include "tests/support/ToneBytes.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"
#include "tone/Playback.h"

#include <QTest>

#include <cstdlib>
#include <stdexcept>

namespace {

// Stands in for the object a tick asks for the chosen frequency and tells its next interval. Both
// answers can be changed between ticks: an empty choice makes the tick do nothing, and
// intervalThrows makes it fail partway.
struct FakeHost : ToneHost {
    std::optional<FrequencyChoice> choice = FrequencyChoice::Alpha3;
    std::vector<unsigned> intervals;
    bool intervalThrows = false;

    std::optional<FrequencyChoice> selectedFrequency() const override { return choice; }
    void setTickInterval(unsigned ms) override
    {
        // Throwing before the push means a failed call leaves no entry in intervals.
        if (intervalThrows)
            throw std::runtime_error("no timer");
        intervals.push_back(ms);
    }
};

// Heap accounting shared by the counting allocator below and the recorded device calls.
RecordingWaveOut* device = nullptr;
// Signed, so a buffer released twice would show as a negative count instead of wrapping. Refused
// allocations are not counted.
int liveBuffers = 0;
bool failAllocation = false;
std::size_t lastCount = 0, lastSize = 0;

void* countingAllocate(std::size_t count, std::size_t size)
{
    // Noted before the refusal below, so even a failed request leaves its sizes here.
    lastCount = count;
    lastSize = size;
    if (failAllocation)
        return nullptr;
    ++liveBuffers;
    return std::calloc(count, size);
}

void countingRelease(void* block)
{
    // A null block changes no count and logs no "free", which is why the release after a failed
    // allocation shows only the three device calls.
    if (!block)
        return;
    --liveBuffers;
    // The release goes into the same list as the device calls, so one comparison of names also
    // proves that the memory is freed after the close. This needs device to be set, which init()
    // does.
    device->calls.emplace_back().name = QStringLiteral("free");
    std::free(block);
}

const ToneMemory countingMemory{&countingAllocate, &countingRelease};


} // namespace

// Each test builds its own Playback as a local over the shared wave and host. It is destroyed when
// the test body ends, while wave still exists to record the calls its destructor makes.
class TestPlayback : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;
    FakeHost host;

private slots:
    // Qt Test runs this before every test function and every data row. The previous Playback is
    // gone by then, so its last release cannot disturb the zeroed count.
    void init()
    {
        failOnUnexpectedWarnings();
        wave = RecordingWaveOut{};
        host = FakeHost{};
        device = &wave;
        liveBuffers = 0;
        failAllocation = false;
    }

    void firstTick_data()
    {
        addEveryChoice();
    }

    void firstTick()
    {
        QFETCH(FrequencyChoice, choice);
        host.choice = choice;
        Playback playback(wave, countingMemory);
        playback.Timer1Timer(host);

        QCOMPARE(wave.names(), (QStringList{"open", "prepare", "write"}));
        QCOMPARE(host.intervals, std::vector<unsigned>{4100});
        // 8000 items of 2 bytes make the 16000 bytes expected in dwBufferLength below. At 8000
        // bytes a second that is 2 s of sound, well inside the 4100 ms interval.
        QCOMPARE(lastCount, 8000u);
        QCOMPARE(lastSize, 2u);

        const WaveCall& open = wave.calls[0];
        QCOMPARE(open.handle, nullptr); // a fresh stream starts with an empty handle
        QCOMPARE(open.deviceId, WAVE_MAPPER);
        QCOMPARE(open.callback, 0u);
        QCOMPARE(open.instance, 0u);
        QCOMPARE(open.flags, CALLBACK_NULL);
        QCOMPARE(open.format.wFormatTag, 1);
        QCOMPARE(open.format.nSamplesPerSec, 8000u);
        QCOMPARE(open.format.nAvgBytesPerSec, 8000u);
        QCOMPARE(open.format.nBlockAlign, 1);

        const HWAVEOUT handle = playback.heldStream()->device;
        QVERIFY(handle);
        for (int i : {1, 2}) {
            const WaveCall& call = wave.calls[i];
            QCOMPARE(call.handle, handle);
            QCOMPARE(call.size, UINT(sizeof(WAVEHDR))); // the record's own size: 32 here, 48 on 64-bit Windows
            // The header's address matters, not just its contents: waveOut keeps using the WAVEHDR
            // it was given until the block is done, so it must live in the held stream and stay
            // put.
            QCOMPARE(call.header, &playback.heldStream()->header);
            QCOMPARE(call.headerCopy.dwBufferLength, 16000u);
            // WHDR_BEGINLOOP (4) plus WHDR_ENDLOOP (8): the single block is a whole loop, and
            // dwLoops of 1 plays it once.
            QCOMPARE(call.headerCopy.dwFlags, 12u);
            QCOMPARE(call.headerCopy.dwLoops, 1u);
            QCOMPARE(call.headerCopy.dwBytesRecorded, 0u);
            QCOMPARE(call.headerCopy.dwUser, 0u);
            // Cast to void pointers so that QCOMPARE compares addresses; it would compare char
            // pointers as strings.
            QCOMPARE(reinterpret_cast<const void*>(call.headerCopy.lpData),
                     reinterpret_cast<const void*>(playback.heldStream()->buffer->data()));
        }
        QCOMPARE(wave.calls[2].data, toneBytes(choice));
    }

    void laterTicksReleaseThePreviousStream()
    {
        Playback playback(wave, countingMemory);
        // Neighbours differ, also from the last back to the first, so a tick that replayed the
        // previous tone would fail the data check in every round.
        const FrequencyChoice order[] = {FrequencyChoice::Alpha3, FrequencyChoice::MidAlpha,
                                         FrequencyChoice::Alpha1, FrequencyChoice::MidAlpha};
        for (int round = 0; round < 25; ++round) {
            host.choice = order[round % 4];
            const ToneStream* before = playback.heldStream();
            // Copied before the tick, which releases the old stream. Afterwards oldHeader is only
            // compared as an address, never read.
            const HWAVEOUT oldHandle = before ? before->device : nullptr;
            const WAVEHDR* oldHeader = before ? &before->header : nullptr;
            wave.clear();

            playback.Timer1Timer(host);

            QCOMPARE(wave.openStreams, 1);
            QCOMPARE(liveBuffers, 1);
            if (round == 0) {
                QCOMPARE(wave.names(), (QStringList{"open", "prepare", "write"}));
                continue;
            }
            // The order is the rule: waveOut refuses to unprepare or close while a block is still
            // queued, so reset comes first, and the memory may go only once the device is done
            // with it.
            QCOMPARE(wave.names(),
                     (QStringList{"reset", "unprepare", "close", "free", "open", "prepare", "write"}));
            for (int i : {0, 1, 2})
                QCOMPARE(wave.calls[i].handle, oldHandle);
            QCOMPARE(wave.calls[1].header, oldHeader);
            QCOMPARE(wave.calls[1].size, UINT(sizeof(WAVEHDR)));
            QCOMPARE(wave.calls[6].data, toneBytes(order[round % 4])); // the new choice plays
        }
        // The interval is set again by each of the 25 ticks, not just the first.
        QCOMPARE(host.intervals, std::vector<unsigned>(25, 4100));
    }

    void releaseOrderAndIdempotence()
    {
        Playback playback(wave, countingMemory);
        playback.releaseToneStream(); // nothing held: nothing happens
        QVERIFY(wave.calls.empty());

        playback.Timer1Timer(host);
        const HWAVEOUT handle = playback.heldStream()->device;
        wave.clear();
        playback.releaseToneStream();
        QCOMPARE(wave.names(), (QStringList{"reset", "unprepare", "close", "free"}));
        QCOMPARE(wave.calls[0].handle, handle);
        QCOMPARE(playback.heldStream(), nullptr);
        QCOMPARE(liveBuffers, 0);
        QCOMPARE(wave.openStreams, 0);

        wave.clear();
        playback.releaseToneStream();
        QVERIFY(wave.calls.empty());
    }

    void tickWithoutChoiceDoesNothing()
    {
        Playback playback(wave, countingMemory);
        host.choice = std::nullopt;
        playback.Timer1Timer(host);
        QVERIFY(wave.calls.empty());
        QVERIFY(host.intervals.empty());

        host.choice = FrequencyChoice::Alpha1;
        playback.Timer1Timer(host);
        wave.clear();
        host.choice = std::nullopt;
        playback.Timer1Timer(host); // the held stream is left alone as well
        QVERIFY(wave.calls.empty());
        QVERIFY(playback.heldStream());
        // Only the tick that had a choice set the interval, so the choice is checked before
        // anything else happens.
        QCOMPARE(host.intervals.size(), 1u);
    }

    void failedOpenStillFillsAndFreesTheBuffer()
    {
        // Stays set for the whole test, so the second tick's open fails too.
        wave.failOpen = true;
        Playback playback(wave, countingMemory);
        playback.Timer1Timer(host);
        QCOMPARE(wave.names(), (QStringList{"open", "prepare", "write"}));
        QCOMPARE(wave.calls[1].handle, nullptr);
        QCOMPARE(wave.calls[2].data, toneBytes(host.choice.value()));
        QVERIFY(playback.heldStream());
        QCOMPARE(liveBuffers, 1);

        wave.clear();
        playback.Timer1Timer(host);
        // A null handle does not shorten the release: the same four calls are made, and the buffer
        // is freed instead of piling up with each failed open.
        QCOMPARE(wave.names(),
                 (QStringList{"reset", "unprepare", "close", "free", "open", "prepare", "write"}));
        QCOMPARE(liveBuffers, 1);
        wave.clear();
        playback.releaseToneStream();
        QCOMPARE(wave.names(), (QStringList{"reset", "unprepare", "close", "free"}));
        QCOMPARE(liveBuffers, 0);
    }

    void failedAllocationPlaysNothing()
    {
        Playback playback(wave, countingMemory);
        failAllocation = true;
        playback.Timer1Timer(host);
        // The device is opened before the buffer is requested, so a refusal leaves an open stream
        // with nothing prepared or written. It stays held so that the next tick can close it.
        QCOMPARE(wave.names(), QStringList{"open"});
        QVERIFY(playback.heldStream());

        failAllocation = false;
        wave.clear();
        playback.Timer1Timer(host); // the stream is released as usual and the next tone plays
        QCOMPARE(wave.names(), (QStringList{"reset", "unprepare", "close", "open", "prepare", "write"}));
        QCOMPARE(wave.openStreams, 1);
        QCOMPARE(liveBuffers, 1);
    }

    void intervalFailureEndsTheTickBeforeRelease()
    {
        Playback playback(wave, countingMemory);
        playback.Timer1Timer(host);
        wave.clear();
        host.intervalThrows = true;
        // The interval is set before the old stream is touched, so an exception here leaves that
        // stream held and the device without a single call.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, playback.Timer1Timer(host));
        QVERIFY(wave.calls.empty());
        QVERIFY(playback.heldStream());
    }

    void destructionReleasesTheHeldStream()
    {
        {
            Playback playback(wave, countingMemory);
            playback.Timer1Timer(host);
            // Drops the tick's own calls, so what remains after the scope closes comes from the
            // destructor alone.
            wave.clear();
        }
        QCOMPARE(wave.names(), (QStringList{"reset", "unprepare", "close", "free"}));
        QCOMPARE(liveBuffers, 0);
    }
};

QTEST_GUILESS_MAIN(TestPlayback)
#include "tst_playback.moc"
