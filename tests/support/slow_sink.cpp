// slow_sink: an output device for the PipeWire test stacks that behaves as users' outputs do and the
// null sink does not: it reports a latency and really plays that much later, it takes time to run
// again after a long pause, and it is the driver of its graph, cycling at the quantum the graph asks
// for. What it "plays" goes to a file in real time.
//
//   slow_sink --name NAME --latency-ms L --wake-ms W --suspend-after-ms S --file FILE
//             [--file-rate 8000] [--events FILE]
//
// FILE: 8-bit unsigned mono at --file-rate; byte offset / file rate = seconds since the line on stdout
// (its start= is that moment on CLOCK_MONOTONIC). A cycle that starts at clock time T plays its first
// sample at T + L: that is where its samples land. 0x80 wherever nothing played. At a graph rate that
// is a multiple of the file rate every n-th sample is kept; at the file's rate the bytes are exactly
// what the streams mixed (16-bit samples, high byte, offset to unsigned).
// --events: one line per change, "start ACTIVATED_NS FIRST_CYCLE_NS", "pause NS", "quantum SAMPLES NS"
// (CLOCK_MONOTONIC nanoseconds); and one per cycle it missed or ran late, as a device's xrun: "missed
// CYCLE_NS NOW_NS" (the graph had not finished the cycle that began at CYCLE_NS when the next one was
// due), "late CYCLE_NS BY_NS" (its timer fired that long after the cycle's time), "unscheduled NS
// SAMPLES" (the graph ran a cycle its timer had not started; its samples are not recorded).
// stdout: one line, "ready node=ID start=NS rate=GRAPH_RATE", once the session manager has configured
// it and streams can be linked to it. Errors go to stderr. SIGTERM or SIGINT ends it.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// The file, written by a thread of its own so that the graph's thread never waits on the disk. Samples
// for the future wait in a ring indexed by file offset; the file grows to "now" (less a margin, for
// cycles whose samples come after their own time) every few milliseconds, silence where nothing played.
class Recorder {
public:
    using EventLine = std::array<char, 96>;

    Recorder(int fd, std::uint32_t fileRate, std::int64_t startNs, std::int64_t marginNs, int eventsFd)
        : fd_(fd), eventsFd_(eventsFd), fileRate_(fileRate), startNs_(startNs), marginNs_(marginNs),
          ring_(std::size_t(fileRate) * 64, 0x80)
    {
        late_.reserve(64);
        events_.reserve(64);
        writer_ = std::thread([this] { run(); });
    }
    ~Recorder()
    {
        stop_ = true;
        writer_.join();
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::int64_t offsetAt(std::int64_t ns) const
    {
        // Rounded to the nearest sample, so that times a sample apart land a byte apart.
        return ((ns - startNs_) * std::int64_t(fileRate_) + kNsPerSec / 2) / kNsPerSec;
    }
    std::int64_t ringSpan() const { return std::int64_t(ring_.size()) / 2; }

    // From the graph's thread.
    void put(std::int64_t offset, const std::uint8_t* bytes, std::size_t n)
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t at = offset + std::int64_t(i);
            if (at < 0 || at >= front_ + ringSpan())
                continue;
            ring_[std::size_t(at) % ring_.size()] = bytes[i];
        }
        if (offset < front_ && late_.size() < late_.capacity())
            late_.emplace_back(offset, std::min<std::int64_t>(offset + std::int64_t(n), front_));
    }
    void event(const char* text)
    {
        if (eventsFd_ < 0)
            return;
        std::lock_guard lock(mutex_);
        // No allocation on the graph's thread: lines of a fixed size, in room reserved beforehand.
        if (events_.size() < events_.capacity()) {
            EventLine& line = events_.emplace_back();
            std::snprintf(line.data(), line.size(), "%s", text);
        }
    }

private:
    void run()
    {
        std::vector<std::uint8_t> out, lateBytes;
        std::vector<std::pair<std::int64_t, std::int64_t>> late;
        std::vector<EventLine> events;
        for (bool last = false; !last;) {
            last = stop_;
            const std::int64_t target = offsetAt(monotonicNs() - marginNs_);
            std::int64_t from = 0;
            out.clear();
            lateBytes.clear();
            late.clear();
            events.clear();
            {
                std::lock_guard lock(mutex_);
                from = front_;
                for (std::int64_t at = front_; at < target; ++at) {
                    std::uint8_t& byte = ring_[std::size_t(at) % ring_.size()];
                    out.push_back(byte);
                    byte = 0x80;
                }
                front_ = std::max(front_, target);
                late.swap(late_);
                late_.reserve(64);
                for (const auto& [begin, end] : late) {
                    for (std::int64_t at = std::max<std::int64_t>(begin, 0); at < end; ++at) {
                        std::uint8_t& byte = ring_[std::size_t(at) % ring_.size()];
                        lateBytes.push_back(byte);
                        byte = 0x80;
                    }
                }
                events.swap(events_);
                events_.reserve(64);
            }
            if (!out.empty() && pwrite(fd_, out.data(), out.size(), from) != ssize_t(out.size()))
                std::fprintf(stderr, "slow_sink: writing the file failed: %s\n", std::strerror(errno));
            std::size_t used = 0;
            for (const auto& [begin, end] : late) {
                const std::int64_t first = std::max<std::int64_t>(begin, 0);
                if (end <= first)
                    continue;
                const std::size_t n = std::size_t(end - first);
                if (pwrite(fd_, lateBytes.data() + used, n, first) != ssize_t(n))
                    std::fprintf(stderr, "slow_sink: writing the file failed: %s\n", std::strerror(errno));
                used += n;
                std::fprintf(stderr, "slow_sink: %zu samples came after the file had passed their time\n", n);
            }
            for (const EventLine& line : events) {
                const std::size_t length = std::strlen(line.data());
                if (write(eventsFd_, line.data(), length) != ssize_t(length))
                    std::fprintf(stderr, "slow_sink: writing the events failed: %s\n", std::strerror(errno));
            }
            if (!last)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const int fd_;
    const int eventsFd_;
    const std::uint32_t fileRate_;
    const std::int64_t startNs_;
    const std::int64_t marginNs_;
    std::mutex mutex_;
    std::vector<std::uint8_t> ring_;
    std::int64_t front_ = 0; // bytes in the file
    std::vector<std::pair<std::int64_t, std::int64_t>> late_;
    std::vector<EventLine> events_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

struct Options {
    std::string name;
    std::int64_t latencyMs = 0;
    std::int64_t wakeMs = 0;
    std::int64_t suspendAfterMs = 0;
    std::string file;
    std::string events;
    std::uint32_t fileRate = 8000;
};

struct Sink {
    Options options;
    std::int64_t startNs = 0;
    std::uint32_t rate = 0; // the graph's, from the daemon's settings
    std::unique_ptr<Recorder> recorder;

    pw_main_loop* mainLoop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_loop* dataLoop = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    spa_hook coreListener{};
    spa_hook streamListener{};
    int syncSeq = -1;
    int exitCode = 0;
    bool announced = false;

    std::atomic<spa_io_clock*> clock{nullptr};
    std::atomic<spa_io_position*> position{nullptr};

    // The graph's thread only (the timer and process() both run there).
    spa_source* timer = nullptr;
    bool running = false;
    std::int64_t pausedSinceNs = 0;
    std::uint64_t nextPosition = 0;   // the clock's position at the next cycle: it only moves while cycling
    std::int64_t runStartNs = 0;      // the first cycle of this run of cycles
    std::uint64_t runStartPosition = 0;
    std::int64_t runFileOffset = 0;   // where that cycle's first sample lands
    std::uint64_t cyclePosition = 0;  // the current cycle's
    std::uint64_t cycleDuration = 0;
    bool cyclePending = false;        // triggered, process() not yet seen
    std::uint64_t lastQuantum = 0;
    bool warnedNotDriving = false;
    std::vector<std::uint8_t> bytes;  // one cycle's samples for the file
};

std::int64_t cycleTime(const Sink& sink, std::uint64_t position)
{
    return sink.runStartNs + std::int64_t(position - sink.runStartPosition) * kNsPerSec / std::int64_t(sink.rate);
}

void armTimer(Sink& sink, std::int64_t ns)
{
    timespec value{};
    value.tv_sec = ns / kNsPerSec;
    value.tv_nsec = ns % kNsPerSec;
    pw_loop_update_timer(sink.dataLoop, sink.timer, &value, nullptr, true);
}

void disarmTimer(Sink& sink)
{
    timespec zero{};
    pw_loop_update_timer(sink.dataLoop, sink.timer, &zero, nullptr, false);
}

void recordEvent(Sink& sink, const char* format, std::int64_t a, std::int64_t b = -1)
{
    char line[96];
    if (b < 0)
        std::snprintf(line, sizeof line, format, (long long)a);
    else
        std::snprintf(line, sizeof line, format, (long long)a, (long long)b);
    sink.recorder->event(line);
}

void onTimer(void* data, std::uint64_t)
{
    auto& sink = *static_cast<Sink*>(data);
    if (!sink.running)
        return;
    spa_io_position* position = sink.position.load();
    spa_io_clock* clock = sink.clock.load();
    std::uint64_t duration = position ? position->clock.duration : 0;
    if (duration == 0)
        duration = 1024;
    const std::int64_t now = cycleTime(sink, sink.nextPosition);
    // Its own misses, so that a test can tell a hole the output made from one the streams handed it.
    const std::int64_t woke = monotonicNs();
    if (sink.cyclePending)
        recordEvent(sink, "missed %lld %lld\n", cycleTime(sink, sink.cyclePosition), woke);
    const std::int64_t lateNs = woke - now;
    if (lateNs > std::int64_t(duration) * kNsPerSec / std::int64_t(sink.rate) / 4)
        recordEvent(sink, "late %lld %lld\n", now, lateNs);
    if (clock) {
        clock->nsec = std::uint64_t(now);
        clock->position = sink.nextPosition;
        clock->duration = duration;
        clock->delay = 0;
        clock->rate_diff = 1.0;
        clock->next_nsec = std::uint64_t(cycleTime(sink, sink.nextPosition + duration));
    }
    sink.cyclePosition = sink.nextPosition;
    sink.cycleDuration = duration;
    sink.cyclePending = true;
    // If process() never comes (the graph missed the cycle), the next one follows this one's length.
    sink.nextPosition += duration;
    armTimer(sink, cycleTime(sink, sink.nextPosition));
    // Linked into another device's graph it would only ask that driver for cycles at its own times.
    if (pw_stream_is_driving(sink.stream)) {
        pw_stream_trigger_process(sink.stream);
    } else if (!sink.warnedNotDriving) {
        sink.warnedNotDriving = true;
        std::fprintf(stderr, "slow_sink: another node drives its graph; its record does not follow that graph's cycles\n");
    }
}

void onProcess(void* data)
{
    auto& sink = *static_cast<Sink*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(sink.stream);
    if (!buffer)
        return;
    spa_io_position* position = sink.position.load();
    // The graph may have set this cycle's length after the timer read it (a new quantum starts at a
    // cycle's start): the next cycle follows the one that ran.
    const std::uint64_t duration = position && position->clock.duration ? position->clock.duration : sink.cycleDuration;
    // A cycle the graph ran that its timer did not start: what it carries has no place on the record's
    // clock and is left out, so that is a cycle the output lost.
    if (!sink.cyclePending && sink.running)
        recordEvent(sink, "unscheduled %lld %lld\n", monotonicNs(), std::int64_t(duration));
    if (sink.cyclePending && sink.running) {
        if (duration != sink.cycleDuration) {
            sink.nextPosition = sink.cyclePosition + duration;
            armTimer(sink, cycleTime(sink, sink.nextPosition));
        }
        if (duration != sink.lastQuantum) {
            recordEvent(sink, "quantum %lld %lld\n", std::int64_t(duration), cycleTime(sink, sink.cyclePosition));
            sink.lastQuantum = duration;
        }
        sink.cyclePending = false;

        const spa_data& d = buffer->buffer->datas[0];
        if (d.data && d.chunk) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const auto* samples = reinterpret_cast<const std::int16_t*>(static_cast<const std::uint8_t*>(d.data) + offset);
            const std::uint64_t n = std::min<std::uint64_t>(size / sizeof(std::int16_t), duration);
            const std::uint64_t fileRate = sink.options.fileRate;
            const std::uint64_t first = sink.cyclePosition - sink.runStartPosition;
            // A sample goes to the file where its time first reaches a new file sample.
            std::int64_t at = -1;
            sink.bytes.clear();
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t k = first + i;
                const std::uint64_t index = k * fileRate / sink.rate;
                if (k != 0 && index == (k - 1) * fileRate / sink.rate)
                    continue;
                if (at < 0)
                    at = sink.runFileOffset + std::int64_t(index);
                if (sink.bytes.size() < sink.bytes.capacity())
                    sink.bytes.push_back(std::uint8_t((samples[i] >> 8) + 128));
            }
            if (at >= 0)
                sink.recorder->put(at, sink.bytes.data(), sink.bytes.size());
        }
    }
    pw_stream_queue_buffer(sink.stream, buffer);
}

int startCycling(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data)
{
    auto& sink = *static_cast<Sink*>(data);
    if (sink.running)
        return 0;
    const std::int64_t now = monotonicNs();
    // A device that sat paused long enough was suspended, and takes its time to run again.
    const bool suspended = now - sink.pausedSinceNs >= sink.options.suspendAfterMs * 1'000'000;
    const std::int64_t first = now + (suspended ? sink.options.wakeMs * 1'000'000 : 0);
    sink.runStartNs = first;
    sink.runStartPosition = sink.nextPosition;
    sink.runFileOffset = sink.recorder->offsetAt(first + sink.options.latencyMs * 1'000'000);
    sink.cyclePending = false;
    sink.running = true;
    recordEvent(sink, "start %lld %lld\n", now, first);
    armTimer(sink, first);
    return 0;
}

int stopCycling(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data)
{
    auto& sink = *static_cast<Sink*>(data);
    if (!sink.running)
        return 0;
    sink.running = false;
    sink.pausedSinceNs = monotonicNs();
    disarmTimer(sink);
    recordEvent(sink, "pause %lld\n", sink.pausedSinceNs);
    return 0;
}

int addTimer(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data)
{
    auto& sink = *static_cast<Sink*>(data);
    sink.timer = pw_loop_add_timer(sink.dataLoop, &onTimer, &sink);
    return sink.timer ? 0 : -errno;
}

int removeTimer(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data)
{
    auto& sink = *static_cast<Sink*>(data);
    sink.running = false;
    if (sink.timer)
        pw_loop_destroy_source(sink.dataLoop, sink.timer);
    sink.timer = nullptr;
    return 0;
}

void fail(Sink& sink, const char* what)
{
    std::fprintf(stderr, "slow_sink: %s\n", what);
    sink.exitCode = 1;
    pw_main_loop_quit(sink.mainLoop);
}

// What the streams linked to it see as their delay: the latency of the device's input side, which
// the adapter in front of the stream publishes on the ports the graph links to.
void reportLatency(Sink& sink)
{
    std::uint8_t podBuffer[256];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_latency_info info{};
    info.direction = SPA_DIRECTION_INPUT;
    info.min_ns = info.max_ns = std::uint64_t(sink.options.latencyMs) * 1'000'000;
    const spa_pod* params[] = {spa_latency_build(&builder, SPA_PARAM_Latency, &info)};
    if (pw_stream_update_params(sink.stream, params, 1) < 0)
        fail(sink, "the stream refused its latency");
}

void onGlobal(void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    auto& sink = *static_cast<Sink*>(data);
    if (sink.announced || !props || std::strcmp(type, PW_TYPE_INTERFACE_Port) != 0)
        return;
    const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
    const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
    const std::uint32_t id = pw_stream_get_node_id(sink.stream);
    if (!node || !direction || std::strtoul(node, nullptr, 10) != id || std::strcmp(direction, "in") != 0)
        return;
    // The session manager configured the device's ports: streams can be linked to it from now on.
    sink.announced = true;
    std::printf("ready node=%u start=%lld rate=%u\n", id, (long long)sink.startNs, sink.rate);
    std::fflush(stdout);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &onGlobal;
    return events;
}();

// Made once the node has its id: every port already there is announced again.
void watchPorts(Sink& sink)
{
    sink.registry = pw_core_get_registry(sink.core, PW_VERSION_REGISTRY, 0);
    if (!sink.registry) {
        fail(sink, "cannot watch the daemon's objects");
        return;
    }
    pw_registry_add_listener(sink.registry, &sink.registryListener, &kRegistryEvents, &sink);
}

void onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char* error)
{
    auto& sink = *static_cast<Sink*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::string message = std::string("the stream failed: ") + (error ? error : "no reason given");
        fail(sink, message.c_str());
        return;
    }
    if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
        fail(sink, "the daemon disconnected the stream");
        return;
    }
    if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_CONNECTING) {
        reportLatency(sink);
        watchPorts(sink);
    }
    if (state == PW_STREAM_STATE_STREAMING)
        pw_loop_invoke(sink.dataLoop, &startCycling, 0, nullptr, 0, true, &sink);
    else if (old == PW_STREAM_STATE_STREAMING)
        pw_loop_invoke(sink.dataLoop, &stopCycling, 0, nullptr, 0, true, &sink);
}

void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size)
{
    auto& sink = *static_cast<Sink*>(data);
    if (id == SPA_IO_Clock)
        sink.clock = size >= sizeof(spa_io_clock) ? static_cast<spa_io_clock*>(area) : nullptr;
    else if (id == SPA_IO_Position)
        sink.position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &onStreamState;
    events.io_changed = &onIoChanged;
    events.process = &onProcess;
    return events;
}();

void onCoreInfo(void* data, const pw_core_info* info)
{
    auto& sink = *static_cast<Sink*>(data);
    if (!info->props)
        return;
    if (const char* rate = spa_dict_lookup(info->props, "default.clock.rate"))
        sink.rate = std::uint32_t(std::strtoul(rate, nullptr, 10));
}

void onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto& sink = *static_cast<Sink*>(data);
    if (id == PW_ID_CORE && seq == sink.syncSeq)
        pw_main_loop_quit(sink.mainLoop);
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
{
    auto& sink = *static_cast<Sink*>(data);
    if (id == PW_ID_CORE) {
        std::string text = std::string("the daemon reported an error: ") + (message ? message : spa_strerror(res));
        fail(sink, text.c_str());
    }
}

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = &onCoreInfo;
    events.done = &onCoreDone;
    events.error = &onCoreError;
    return events;
}();

void onSignal(void* data, int)
{
    pw_main_loop_quit(static_cast<Sink*>(data)->mainLoop);
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        char* end = nullptr;
        const long long number = std::strtoll(value, &end, 10);
        const bool numeric = end && *end == '\0' && number >= 0;
        if (arg == "--name")
            options.name = value;
        else if (arg == "--file")
            options.file = value;
        else if (arg == "--events")
            options.events = value;
        else if (arg == "--latency-ms" && numeric)
            options.latencyMs = number;
        else if (arg == "--wake-ms" && numeric)
            options.wakeMs = number;
        else if (arg == "--suspend-after-ms" && numeric)
            options.suspendAfterMs = number;
        else if (arg == "--file-rate" && numeric && number > 0)
            options.fileRate = std::uint32_t(number);
        else
            return false;
    }
    // The ring holds 32 s ahead of the file.
    return !options.name.empty() && !options.file.empty() && options.latencyMs <= 20'000;
}

} // namespace

int main(int argc, char** argv)
{
    Sink sink;
    if (!parse(argc, argv, sink.options)) {
        std::fprintf(stderr, "usage: slow_sink --name NAME --latency-ms L --wake-ms W --suspend-after-ms S "
                             "--file FILE [--file-rate 8000] [--events FILE]\n");
        return 2;
    }
    const int fd = open(sink.options.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "slow_sink: cannot open %s: %s\n", sink.options.file.c_str(), std::strerror(errno));
        return 1;
    }
    int eventsFd = -1;
    if (!sink.options.events.empty()) {
        eventsFd = open(sink.options.events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (eventsFd < 0) {
            std::fprintf(stderr, "slow_sink: cannot open %s: %s\n", sink.options.events.c_str(), std::strerror(errno));
            return 1;
        }
    }

    pw_init(&argc, &argv);
    sink.mainLoop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(sink.mainLoop);
    pw_loop_add_signal(loop, SIGTERM, &onSignal, &sink);
    pw_loop_add_signal(loop, SIGINT, &onSignal, &sink);
    sink.context = pw_context_new(loop, nullptr, 0);
    sink.core = sink.context ? pw_context_connect(sink.context, nullptr, 0) : nullptr;
    if (!sink.core) {
        std::fprintf(stderr, "slow_sink: cannot connect to PipeWire: %s\n", std::strerror(errno));
        return 1;
    }
    pw_core_add_listener(sink.core, &sink.coreListener, &kCoreEvents, &sink);
    sink.syncSeq = pw_core_sync(sink.core, PW_ID_CORE, 0);
    pw_main_loop_run(sink.mainLoop);
    if (sink.exitCode == 0 && sink.rate == 0)
        fail(sink, "the daemon did not say its clock rate");

    if (sink.exitCode == 0) {
        sink.startNs = monotonicNs();
        sink.pausedSinceNs = sink.startNs;
        sink.bytes.reserve(8192);
        // Samples of a cycle come a few milliseconds after its start; without a latency that is after
        // their place in the file, so the file stays that far behind.
        const std::int64_t marginNs = std::max<std::int64_t>(10, 40 - sink.options.latencyMs) * 1'000'000;
        sink.recorder = std::make_unique<Recorder>(fd, sink.options.fileRate, sink.startNs, marginNs, eventsFd);
        sink.dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(sink.context));
        if (pw_loop_invoke(sink.dataLoop, &addTimer, 0, nullptr, 0, true, &sink) < 0 || !sink.timer)
            fail(sink, "cannot make a timer on the data loop");
    }
    if (sink.exitCode == 0) {
        const std::string description = "Slow output (" + std::to_string(sink.options.latencyMs) + " ms)";
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS, "Audio/Sink",
            PW_KEY_NODE_NAME, sink.options.name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
            PW_KEY_PRIORITY_DRIVER, "2000", nullptr);
        sink.stream = pw_stream_new(sink.core, sink.options.name.c_str(), properties);
        if (!sink.stream) {
            fail(sink, "cannot make the stream");
        } else {
            pw_stream_add_listener(sink.stream, &sink.streamListener, &kStreamEvents, &sink);
            std::uint8_t podBuffer[512];
            spa_pod_builder builder;
            spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_S16;
            info.rate = sink.rate;
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                               PW_STREAM_FLAG_DRIVER);
            // Not autoconnected: a device is what streams are linked to, not a stream linked to one.
            if (pw_stream_connect(sink.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
                fail(sink, "cannot connect the stream");
            else
                pw_main_loop_run(sink.mainLoop);
        }
    }

    if (sink.timer)
        pw_loop_invoke(sink.dataLoop, &removeTimer, 0, nullptr, 0, true, &sink);
    if (sink.registry) {
        spa_hook_remove(&sink.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(sink.registry));
    }
    if (sink.stream) {
        // Its disconnection is ours, not news.
        spa_hook_remove(&sink.streamListener);
        pw_stream_destroy(sink.stream);
    }
    if (sink.core)
        pw_core_disconnect(sink.core);
    if (sink.context)
        pw_context_destroy(sink.context);
    pw_main_loop_destroy(sink.mainLoop);
    sink.recorder.reset();
    close(fd);
    if (eventsFd >= 0)
        close(eventsFd);
    pw_deinit();
    return sink.exitCode;
}
