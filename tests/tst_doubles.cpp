// The test doubles of users' outputs and desktops on the PipeWire stacks do what they claim, seen by a
// stream of the test's own on PipeWire's API: slow_sink reports its latency to every stream linked to
// it, plays what a cycle hands over exactly that much later in its record, takes its wake-up time after
// a long pause, and drives its graph; the quantum client makes the graph run at its short quantum for
// as long as it plays. At the tone's rate (8 kHz) and a desktop's (48 kHz).

#include "sound/PipeWireWaveOut.h"
#include "tests/support/FaultScenarios.h"
#include "tests/support/QuietLog.h"
#include "tests/support/SoundServer.h"
#include "tests/support/StackAttempts.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <pulse/pulseaudio.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A playback stream on PipeWire's own API, linked to the default output: silence, or a signal handed
// over from the start of one cycle on. It notes the stream's time in every cycle.
class ProbeStream {
public:
    struct Cycle {
        qint64 nowNs = 0;     // pw_time.now: the graph clock's time of the cycle
        quint64 ticks = 0;
        qint64 delay = 0;     // pw_time.delay, in samples at `rate`
        quint32 rate = 0;
        quint64 quantum = 0;  // the cycle's length, from the graph's position
        quint64 count = 0;    // cycles seen so far
    };

    ProbeStream(const QString& remote, int rate, int latencySamples) : rate_(rate)
    {
        loop_ = pw_thread_loop_new("probe", nullptr);
        // As a player's, its data thread runs at a real-time priority: a busy machine does not make it
        // miss the cycles it is there to show.
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, pipeWireRealTimeConfiguration(), nullptr), 0);
        if (pw_thread_loop_start(loop_) < 0)
            return;
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, qPrintable(remote), nullptr), 0);
        if (core_) {
            const QByteArray latency = QByteArray::number(latencySamples) + '/' + QByteArray::number(rate);
            stream_ = pw_stream_new(core_, "probe",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                      PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, "probe",
                                                      PW_KEY_NODE_LATENCY, latency.constData(), nullptr));
        }
        if (stream_) {
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.io_changed = &ProbeStream::onIoChanged;
                e.process = &ProbeStream::onProcess;
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t podBuffer[512];
            spa_pod_builder builder;
            spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_S16;
            info.rate = quint32(rate);
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                               PW_STREAM_FLAG_RT_PROCESS);
            connected_ = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) == 0;
        }
        pw_thread_loop_unlock(loop_);
    }

    ~ProbeStream()
    {
        pw_thread_loop_stop(loop_);
        if (stream_) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
        }
        if (core_)
            pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    ProbeStream(const ProbeStream&) = delete;
    ProbeStream& operator=(const ProbeStream&) = delete;

    bool connected() const { return connected_; }

    void setActive(bool active)
    {
        pw_thread_loop_lock(loop_);
        pw_stream_set_active(stream_, active);
        pw_thread_loop_unlock(loop_);
    }

    // 8-bit unsigned samples as the program hands them over (widened to 16 bits), each held for
    // `hold` samples of the stream, from the start of the next cycle.
    void play(const QByteArray& bytes, int hold)
    {
        std::vector<std::int16_t> samples;
        samples.reserve(std::size_t(bytes.size()) * std::size_t(hold));
        for (const char byte : bytes)
            samples.insert(samples.end(), std::size_t(hold), std::int16_t((int(quint8(byte)) - 128) * 256));
        std::lock_guard lock(mutex_);
        signal_ = std::move(samples);
        played_ = 0;
        signalCycle_.reset();
    }

    Cycle last() const
    {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // The cycle whose buffer began with the signal's first sample.
    std::optional<Cycle> signalCycle() const
    {
        std::lock_guard lock(mutex_);
        return signalCycle_;
    }

    // The shortest and the longest cycle since markQuanta().
    void markQuanta()
    {
        std::lock_guard lock(mutex_);
        shortest_ = ~quint64(0);
        longest_ = 0;
    }
    std::pair<quint64, quint64> quantaSinceMark() const
    {
        std::lock_guard lock(mutex_);
        return {shortest_, longest_};
    }

    // The first cycle after `after` (a count of cycles) that `accept` takes, within the time.
    template <typename Accept>
    std::optional<Cycle> waitForCycle(quint64 after, Accept accept, int timeoutMs = 5000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        do {
            const Cycle cycle = last();
            if (cycle.count > after && accept(cycle))
                return cycle;
            QThread::msleep(5);
        } while (!deadline.hasExpired());
        return std::nullopt;
    }

private:
    static void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size)
    {
        auto* self = static_cast<ProbeStream*>(data);
        if (id == SPA_IO_Position)
            self->position_ = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
    }

    static void onProcess(void* data)
    {
        auto* self = static_cast<ProbeStream*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer)
            return;
        pw_time time{};
        pw_stream_get_time_n(self->stream_, &time, sizeof time);
        const spa_io_position* position = self->position_.load();
        spa_data& d = buffer->buffer->datas[0];
        const quint64 quantum = position ? position->clock.duration : 0;
        const std::size_t frames = std::min<std::size_t>(buffer->requested ? buffer->requested : quantum,
                                                         d.maxsize / sizeof(std::int16_t));
        auto* out = static_cast<std::int16_t*>(d.data);
        {
            std::lock_guard lock(self->mutex_);
            Cycle& cycle = self->last_;
            cycle.nowNs = time.now;
            cycle.ticks = time.ticks;
            cycle.delay = time.delay;
            cycle.rate = time.rate.denom;
            cycle.quantum = quantum;
            ++cycle.count;
            self->shortest_ = std::min(self->shortest_, quantum);
            self->longest_ = std::max(self->longest_, quantum);
            std::size_t i = 0;
            if (self->played_ < self->signal_.size()) {
                if (self->played_ == 0)
                    self->signalCycle_ = cycle;
                const std::size_t n = std::min(frames, self->signal_.size() - self->played_);
                std::memcpy(out, self->signal_.data() + self->played_, n * sizeof(std::int16_t));
                self->played_ += n;
                i = n;
            }
            std::fill(out + i, out + frames, std::int16_t(0));
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(std::int16_t);
        d.chunk->size = quint32(frames * sizeof(std::int16_t));
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    const int rate_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool connected_ = false;
    std::atomic<spa_io_position*> position_{nullptr};
    mutable std::mutex mutex_;
    Cycle last_;
    std::vector<std::int16_t> signal_;
    std::size_t played_ = 0;
    std::optional<Cycle> signalCycle_;
    quint64 shortest_ = ~quint64(0);
    quint64 longest_ = 0;
};

// A playback stream through libpulse (pipewire-pulse) on the default output, playing silence, with
// the server's timing info kept up to date.
class PulseProbe {
public:
    PulseProbe(const QString& server, int rate) : rate_(rate)
    {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "probe");
        pa_context_set_state_callback(context_, &PulseProbe::onContextState, this);
        pa_context_connect(context_, qPrintable(server), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(loop_);
    }
    ~PulseProbe()
    {
        pa_threaded_mainloop_stop(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    PulseProbe(const PulseProbe&) = delete;
    PulseProbe& operator=(const PulseProbe&) = delete;

    // The output's latency as the server last reported it to the stream (sink_usec), once it plays.
    std::optional<pa_usec_t> sinkLatency()
    {
        pa_threaded_mainloop_lock(loop_);
        std::optional<pa_usec_t> latency;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            const pa_timing_info* info = pa_stream_get_timing_info(stream_);
            if (info && info->playing)
                latency = info->sink_usec;
            if (pa_operation* update = pa_stream_update_timing_info(stream_, nullptr, nullptr))
                pa_operation_unref(update);
        }
        pa_threaded_mainloop_unlock(loop_);
        return latency;
    }

private:
    static void onContextState(pa_context* context, void* data)
    {
        auto* self = static_cast<PulseProbe*>(data);
        if (pa_context_get_state(context) != PA_CONTEXT_READY || self->stream_)
            return;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, quint32(self->rate_), 1};
        self->stream_ = pa_stream_new(context, "probe", &spec, nullptr);
        pa_stream_set_write_callback(self->stream_, &PulseProbe::onWrite, self);
        pa_stream_connect_playback(self->stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
    }
    static void onWrite(pa_stream* stream, std::size_t bytes, void*)
    {
        void* data = nullptr;
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data)
            return;
        std::memset(data, 0, bytes);
        pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    const int rate_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

// Two seconds of samples no two neighbours alike, as the program's tone is 16000 bytes; the first is
// not silence, so that its onset shows.
QByteArray testSignal()
{
    QByteArray bytes(16000, '\0');
    quint32 state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char((state >> 16) & 0xff);
    }
    bytes[0] = char(0x20);
    return bytes;
}

// Where the slow sink's record holds what was heard at `ns` (CLOCK_MONOTONIC).
qint64 recordOffset(const SoundServer& server, qint64 ns)
{
    return ((ns - server.slowSinkStartNs()) * 8000 + 500'000'000) / 1'000'000'000;
}

// The slow sink's last "start" line: when the graph started it, and when its first cycle came.
std::optional<std::pair<qint64, qint64>> lastStart(const SoundServer& server)
{
    const QStringList events = server.slowSinkEvents();
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        const QStringList fields = it->split(QLatin1Char(' '));
        if (fields.size() == 3 && fields[0] == QLatin1String("start"))
            return std::make_pair(fields[1].toLongLong(), fields[2].toLongLong());
    }
    return std::nullopt;
}

std::optional<qint64> lastPause(const SoundServer& server)
{
    // The last change of state, past the cycles it missed or ran late.
    const QStringList events = server.slowSinkEvents();
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->startsWith(QLatin1String("missed ")) || it->startsWith(QLatin1String("late ")) ||
            it->startsWith(QLatin1String("unscheduled ")))
            continue;
        if (it->startsWith(QLatin1String("pause ")))
            return it->mid(6).toLongLong();
        break;
    }
    return std::nullopt;
}

} // namespace

class TestDoubles : public QObject {
    Q_OBJECT

    std::map<int, std::unique_ptr<SoundServer>> stacks_;
    SoundServer* server_ = nullptr;

    // The stack at `rate`, started on first use.
    SoundServer* stack(int rate)
    {
        std::unique_ptr<SoundServer>& stack = stacks_[rate];
        if (!stack) {
            stack = std::make_unique<SoundServer>(QStringLiteral("pipewire"), rate);
            if (!stack->start()) {
                qWarning("%s", qPrintable(stack->startError()));
                stack.reset();
                return nullptr;
            }
        }
        return stack.get();
    }

    QString remote() const { return server_->directory() + QStringLiteral("/pipewire-0"); }

    void addRates()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("8000 Hz") << 8000;
        QTest::newRow("48000 Hz") << 48000;
    }

    // The signal played from one cycle on comes out of the slow sink's record exactly, where that
    // cycle's time and delay say, with silence before it.
    StackVerdict playedAt(const ProbeStream::Cycle& cycle, const QByteArray& signal)
    {
        QVERIFY_IN_ATTEMPT(cycle.rate > 0);
        const qint64 heardNs = cycle.nowNs + cycle.delay * 1'000'000'000 / cycle.rate;
        const qint64 expected = recordOffset(*server_, heardNs);
        QVERIFY2_IN_ATTEMPT(server_->waitForSize(expected + signal.size() + 800, 10000),
                            "the record did not grow");
        const QByteArray heard = server_->capture(expected - 800, signal.size() + 1600);
        qsizetype onset = 0;
        while (onset < heard.size() && quint8(heard[onset]) == 0x80)
            ++onset;
        const auto wrong = [&](const QString& why) {
            return StackVerdict::fail(why, cycle.nowNs - 100'000'000, heardNs + signal.size() * 125'000);
        };
        // At 48 kHz the clock's nanoseconds are rounded, and a record's byte is a sixth of a cycle's
        // samples: its onset may fall a byte either way.
        const qint64 slack = cycle.rate == 8000 ? 0 : 1;
        if (qAbs(onset - 800) > slack)
            return wrong(QStringLiteral("the signal began %1 bytes from where its cycle said (offset %2)")
                             .arg(onset - 800)
                             .arg(expected));
        if (heard.mid(onset, signal.size()) != signal)
            return wrong(QStringLiteral("the signal was not heard as played: ") +
                         QString::fromUtf8(faults::describeDifference(heard.mid(onset), signal)));
        const QByteArray after = heard.mid(onset + signal.size(), 400);
        if (after != QByteArray(after.size(), char(0x80)))
            return wrong(QStringLiteral("sound after the signal"));
        return StackVerdict::pass();
    }

private slots:
    void initTestCase()
    {
        pw_init(nullptr, nullptr);
        auto first = std::make_unique<SoundServer>(QStringLiteral("pipewire"), 8000);
        if (!first->start())
            QSKIP(qPrintable(QStringLiteral("PipeWire could not be started here: ") + first->startError()));
        stacks_[8000] = std::move(first);
    }

    void init()
    {
        failOnUnexpectedWarnings();
        QFETCH(int, rate);
        server_ = stack(rate);
        QVERIFY2(server_, "the PipeWire stack did not start");
        useSoundServer(*server_);
    }

    void cleanup()
    {
        if (!server_)
            return;
        server_->stopQuantumClient();
        if (server_->usingSlowSink()) {
            QVERIFY(server_->stopSlowSink());
            // It says nothing unless something went wrong.
            QVERIFY2(server_->slowSinkLog().isEmpty(), qPrintable(server_->slowSinkLog()));
        }
        server_ = nullptr;
    }

    void cleanupTestCase()
    {
        stacks_.clear();
        pw_deinit();
    }

    // pw_time.delay is the output's latency: none on the null sink, the slow sink's own on it.
    void delayIsTheOutputsLatency_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("latencyMs"); // -1: the null sink
        for (const int rate : {8000, 48000}) {
            for (const int latency : {-1, 30, 200}) {
                const QByteArray name = QByteArray::number(rate) + " Hz, " +
                                        (latency < 0 ? QByteArray("null sink") : QByteArray::number(latency) + " ms");
                QTest::newRow(name.constData()) << rate << latency;
            }
        }
    }

    void delayIsTheOutputsLatency()
    {
        QFETCH(int, rate);
        QFETCH(int, latencyMs);
        if (latencyMs >= 0)
            QVERIFY(server_->useSlowSink(latencyMs));
        ProbeStream probe(remote(), rate, rate / 10);
        QVERIFY(probe.connected());
        const qint64 expected = qint64(qMax(latencyMs, 0)) * rate / 1000;
        // The latency reaches the stream's port once it is linked; the first cycles may run before.
        const auto cycle = probe.waitForCycle(0, [&](const ProbeStream::Cycle& c) { return c.delay == expected; });
        const ProbeStream::Cycle seen = probe.last();
        QVERIFY2(cycle, qPrintable(QStringLiteral("the stream's delay is %1 samples at %2 Hz after %3 cycles, not %4")
                                       .arg(seen.delay)
                                       .arg(seen.rate)
                                       .arg(seen.count)
                                       .arg(expected)));
        QCOMPARE(cycle->rate, quint32(rate));
    }

    // Through pipewire-pulse the output's latency reaches a libpulse stream's timing info.
    void pulseLatencyIsTheOutputsLatency_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("latencyMs"); // -1: the null sink
        for (const int rate : {8000, 48000}) {
            QTest::addRow("%d Hz, null sink", rate) << rate << -1;
            QTest::addRow("%d Hz, 200 ms", rate) << rate << 200;
        }
    }

    void pulseLatencyIsTheOutputsLatency()
    {
        QFETCH(int, rate);
        QFETCH(int, latencyMs);
        if (latencyMs >= 0)
            QVERIFY(server_->useSlowSink(latencyMs));
        PulseProbe probe(server_->address(), rate);
        const pa_usec_t expected = pa_usec_t(qMax(latencyMs, 0)) * 1000;
        std::optional<pa_usec_t> latency;
        QDeadlineTimer deadline(5000);
        while (!((latency = probe.sinkLatency()) && *latency == expected) && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY2(latency, "the stream did not play");
        QCOMPARE(*latency, expected);
    }

    // What a cycle hands over is heard its delay later: in the slow sink's record there, byte for byte.
    void playsItsLatencyLate_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("latencyMs");
        for (const int rate : {8000, 48000}) {
            for (const int latency : {30, 200})
                QTest::addRow("%d Hz, %d ms", rate, latency) << rate << latency;
        }
    }

    void playsItsLatencyLate()
    {
        QFETCH(int, rate);
        QFETCH(int, latencyMs);
        QVERIFY(server_->useSlowSink(latencyMs));
        QVERIFY_ON_STACK(*server_, [&] {
            ProbeStream probe(remote(), rate, rate / 10);
            QVERIFY_IN_ATTEMPT(probe.connected());
            const qint64 expected = qint64(latencyMs) * rate / 1000;
            QVERIFY_IN_ATTEMPT(
                probe.waitForCycle(0, [&](const ProbeStream::Cycle& c) { return c.delay == expected; }));
            const QByteArray signal = testSignal();
            probe.play(signal, rate / 8000);
            QDeadlineTimer deadline(5000);
            while (!probe.signalCycle() && !deadline.hasExpired())
                QThread::msleep(5);
            const std::optional<ProbeStream::Cycle> cycle = probe.signalCycle();
            QVERIFY2_IN_ATTEMPT(cycle, "no cycle took the signal");
            QVERIFY2_IN_ATTEMPT(cycle->delay == expected,
                                qPrintable(QStringLiteral("delay %1, not %2").arg(cycle->delay).arg(expected)));
            return playedAt(*cycle, signal);
        });
    }

    // After a pause of at least its suspend time the slow sink's first cycle comes its wake-up time
    // after the graph started it; after a shorter one at once. Either way what the first cycle takes
    // is heard at that cycle's time and delay.
    void wakesSlowlyAfterALongPause_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("wakes");
        for (const int rate : {8000, 48000}) {
            QTest::addRow("%d Hz, paused 1.2 s", rate) << rate << 1200 << true;
            QTest::addRow("%d Hz, paused 0.2 s", rate) << rate << 200 << false;
        }
    }

    void wakesSlowlyAfterALongPause()
    {
        QFETCH(int, rate);
        QFETCH(int, pauseMs);
        QFETCH(bool, wakes);
        constexpr int kLatencyMs = 200, kWakeMs = 300, kSuspendAfterMs = 1000;
        QVERIFY(server_->useSlowSink(kLatencyMs, kWakeMs, kSuspendAfterMs));
        QVERIFY_ON_STACK(*server_, [&] {
            ProbeStream probe(remote(), rate, rate / 10);
            QVERIFY_IN_ATTEMPT(probe.connected());
            const qint64 expectedDelay = qint64(kLatencyMs) * rate / 1000;
            QVERIFY_IN_ATTEMPT(
                probe.waitForCycle(0, [&](const ProbeStream::Cycle& c) { return c.delay == expectedDelay; }));

            // The only stream goes inactive: the graph pauses the output.
            const ProbeStream::Cycle lastBefore = probe.last();
            probe.setActive(false);
            QDeadlineTimer deadline(5000);
            while (!lastPause(*server_) && !deadline.hasExpired())
                QThread::msleep(5);
            const std::optional<qint64> paused = lastPause(*server_);
            QVERIFY2_IN_ATTEMPT(paused, "the slow sink was not paused");
            // The pause itself is the scenario: it lasts this long, then the stream comes back.
            const qint64 resumeNs = *paused + qint64(pauseMs) * 1'000'000;
            while (monotonicNs() < resumeNs)
                QThread::msleep(5);
            const QByteArray signal = testSignal().left(4000);
            probe.play(signal, rate / 8000);
            const quint64 before = probe.last().count;
            const qint64 activatedNs = monotonicNs();
            probe.setActive(true);

            const auto first = probe.waitForCycle(before, [](const ProbeStream::Cycle&) { return true; });
            QVERIFY2_IN_ATTEMPT(first, "no cycle after the stream came back");
            // Its events reach the file a few milliseconds after they happen.
            deadline.setRemainingTime(5000);
            std::optional<std::pair<qint64, qint64>> start;
            while (!(start = lastStart(*server_), start && start->first >= activatedNs) &&
                   !deadline.hasExpired())
                QThread::msleep(5);
            QVERIFY2_IN_ATTEMPT(start && start->first >= activatedNs,
                                qPrintable(QStringLiteral("the slow sink did not start again: ") +
                                           server_->slowSinkEvents().join(QLatin1Char('|'))));
            const auto [startedNs, firstCycleNs] = *start;
            QVERIFY2_IN_ATTEMPT(firstCycleNs - startedNs == (wakes ? qint64(kWakeMs) * 1'000'000 : 0),
                                qPrintable(QStringLiteral("its first cycle came %1 ns after it started")
                                               .arg(firstCycleNs - startedNs)));
            // The stream takes part from the output's first cycle, or from one soon after (the graph may
            // start the output before the stream).
            QVERIFY_IN_ATTEMPT(first->nowNs >= firstCycleNs);
            if (wakes)
                QVERIFY_IN_ATTEMPT(first->nowNs - activatedNs >= qint64(kWakeMs) * 1'000'000);
            // Its clock went on where it stopped, as a device's does, though the time went on without it:
            // the few cycles the graph ran before it paused the output, no more.
            const quint64 ticksPassed = first->ticks - lastBefore.ticks;
            QVERIFY2_IN_ATTEMPT(ticksPassed > 0 && ticksPassed <= 4 * lastBefore.quantum,
                                qPrintable(QStringLiteral("the clock went on %1 samples over a pause; a cycle is %2")
                                               .arg(ticksPassed)
                                               .arg(lastBefore.quantum)));
            const std::optional<ProbeStream::Cycle> cycle = probe.signalCycle();
            QVERIFY_IN_ATTEMPT(cycle);
            QVERIFY_IN_ATTEMPT(cycle->nowNs == first->nowNs);
            return playedAt(*cycle, signal);
        });
    }

    // The graph runs at the quantum client's short quantum while it plays, and at the longer one its
    // other stream asks for once it stops: on the slow sink (its driver) and on the null sink.
    void quantumClientSetsTheQuantum_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("slow");
        for (const int rate : {8000, 48000}) {
            QTest::addRow("%d Hz, slow sink", rate) << rate << true;
            QTest::addRow("%d Hz, null sink", rate) << rate << false;
        }
    }

    void quantumClientSetsTheQuantum()
    {
        QFETCH(int, rate);
        QFETCH(bool, slow);
        if (slow)
            QVERIFY(server_->useSlowSink(20));
        constexpr quint64 kLong = 1024, kShort = 64;
        ProbeStream probe(remote(), rate, int(kLong));
        QVERIFY(probe.connected());
        auto withQuantum = [](quint64 quantum) {
            return [quantum](const ProbeStream::Cycle& c) { return c.quantum == quantum; };
        };
        QVERIFY2(probe.waitForCycle(0, withQuantum(kLong)),
                 qPrintable(QStringLiteral("the quantum is %1, not %2").arg(probe.last().quantum).arg(kLong)));

        QVERIFY(server_->startQuantumClient(int(kShort)));
        QVERIFY2(probe.waitForCycle(probe.last().count, withQuantum(kShort)),
                 qPrintable(QStringLiteral("the quantum is %1, not %2").arg(probe.last().quantum).arg(kShort)));
        // Every cycle from then on, while the client plays.
        probe.markQuanta();
        const quint64 from = probe.last().count;
        QVERIFY(probe.waitForCycle(from + 20, [](const ProbeStream::Cycle&) { return true; }));
        const auto [shortest, longest] = probe.quantaSinceMark();
        QCOMPARE(shortest, kShort);
        QCOMPARE(longest, kShort);
        if (slow) {
            const QStringList events = server_->slowSinkEvents();
            QVERIFY2(events.filter(QRegularExpression(QStringLiteral("^quantum %1 ").arg(kShort))).size() > 0,
                     qPrintable(events.join(QLatin1Char('|'))));
        }

        QVERIFY(server_->stopQuantumClient());
        QVERIFY2(probe.waitForCycle(probe.last().count, withQuantum(kLong)),
                 qPrintable(QStringLiteral("the quantum is %1, not %2").arg(probe.last().quantum).arg(kLong)));
    }
};

QTEST_GUILESS_MAIN(TestDoubles)
#include "tst_doubles.moc"
