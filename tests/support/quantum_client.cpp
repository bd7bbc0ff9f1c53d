// quantum_client: another program on the desktop that asks PipeWire for a short quantum (a call, a
// game): a playback stream of true silence on the default output with node.latency = N samples at
// the graph's rate. PipeWire runs the whole graph at the smallest quantum its active streams ask for.
//
//   quantum_client --samples N
//
// stdout: one line, "ready node=ID quantum=N", once a cycle of the graph it plays in was N samples
// long. Errors go to stderr. SIGTERM or SIGINT ends it.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// State shared by the callbacks through their data pointer. The process callback runs on the
// graph's thread and the rest of the work on the main loop, hence the atomics; samples is fixed
// before the stream exists.
struct Client {
    std::uint32_t samples = 0;
    std::uint32_t rate = 0;
    pw_main_loop* mainLoop = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    spa_source* reached = nullptr; // signalled from the graph's thread
    int syncSeq = -1;
    int exitCode = 0;
    std::atomic<spa_io_position*> position{nullptr};
    std::atomic<bool> signalled{false};
};

// Leaves the exit code for main() to find: it ends the loop if one is running, and main() checks
// the code before going on to the next stage.
void fail(Client& client, const std::string& what)
{
    std::fprintf(stderr, "quantum_client: %s\n", what.c_str());
    client.exitCode = 1;
    pw_main_loop_quit(client.mainLoop);
}

// Runs on the graph's real-time thread, so it does not print or allocate; the news that the
// quantum was reached is handed to the main loop as an event.
void onProcess(void* data)
{
    auto& client = *static_cast<Client*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(client.stream);
    if (!buffer)
        return;
    spa_data& d = buffer->buffer->datas[0];
    // Where the graph names no amount, one quantum is filled. A request for 256 frames makes 512
    // bytes of 16-bit mono, held to what the buffer can take.
    const std::uint32_t frames = buffer->requested ? std::uint32_t(buffer->requested) : client.samples;
    const std::uint32_t size = std::min<std::uint32_t>(frames * sizeof(std::int16_t), d.maxsize);
    if (d.data)
        std::memset(d.data, 0, size);
    // The chunk tells the reader which bytes count, so it is filled in before the buffer is
    // queued.
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(std::int16_t);
    d.chunk->size = size;
    pw_stream_queue_buffer(client.stream, buffer);

    const spa_io_position* position = client.position.load();
    // The exchange comes last in the condition: it runs only once the length matches, and lets a
    // single cycle raise the event.
    if (position && position->clock.duration == client.samples && !client.signalled.exchange(true))
        pw_loop_signal_event(pw_main_loop_get_loop(client.mainLoop), client.reached);
}

// Runs on the main loop, where printing may block. The flush matters when stdout is a pipe, which
// would otherwise hold the line back.
void onReached(void* data, std::uint64_t)
{
    auto& client = *static_cast<Client*>(data);
    std::printf("ready node=%u quantum=%u\n", pw_stream_get_node_id(client.stream), client.samples);
    std::fflush(stdout);
}

void onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char* error)
{
    auto& client = *static_cast<Client*>(data);
    // A stream also begins as unconnected, so that state is a failure only when it is reached from
    // another one.
    if (state == PW_STREAM_STATE_ERROR)
        fail(client, std::string("the stream failed: ") + (error ? error : "no reason given"));
    else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)
        fail(client, "the daemon disconnected the stream");
}

void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size)
{
    auto& client = *static_cast<Client*>(data);
    // An area that is withdrawn or too small becomes null, which the process callback tests before
    // reading the clock.
    if (id == SPA_IO_Position)
        client.position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
}

// Value-initialised, so the events not set here stay null and are not delivered.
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
    auto& client = *static_cast<Client*>(data);
    // Text that is no number gives 0, which main() treats the same as a rate never told.
    if (const char* rate = info->props ? spa_dict_lookup(info->props, "default.clock.rate") : nullptr)
        client.rate = std::uint32_t(std::strtoul(rate, nullptr, 10));
}

void onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto& client = *static_cast<Client*>(data);
    // Only the answer to our own sync ends the loop.
    if (id == PW_ID_CORE && seq == client.syncSeq)
        pw_main_loop_quit(client.mainLoop);
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
{
    // Errors about objects other than the core are passed over here; the stream's own arrive as a
    // state change.
    if (id == PW_ID_CORE)
        fail(*static_cast<Client*>(data),
             std::string("the daemon reported an error: ") + (message ? message : spa_strerror(res)));
}

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = &onCoreInfo;
    events.done = &onCoreDone;
    events.error = &onCoreError;
    return events;
}();

// The loop delivers the signal as an ordinary callback, not in signal context. The exit code is
// left alone, so being told to stop is no failure.
void onSignal(void* data, int)
{
    pw_main_loop_quit(static_cast<Client*>(data)->mainLoop);
}

} // namespace

// The main loop runs twice: first until the daemon has answered with its clock rate, then, with
// the stream connected, until a signal or a failure.
int main(int argc, char** argv)
{
    Client client;
    // Text that is no number becomes 0 and ends in the usage message, like a missing argument.
    if (argc == 3 && std::strcmp(argv[1], "--samples") == 0)
        client.samples = std::uint32_t(std::strtoul(argv[2], nullptr, 10));
    if (client.samples == 0) {
        std::fprintf(stderr, "usage: quantum_client --samples N\n");
        return 2;
    }

    pw_init(&argc, &argv);
    client.mainLoop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(client.mainLoop);
    pw_loop_add_signal(loop, SIGTERM, &onSignal, &client);
    pw_loop_add_signal(loop, SIGINT, &onSignal, &client);
    // Made before the stream, whose process callback signals it.
    client.reached = pw_loop_add_event(loop, &onReached, &client);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    client.core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!client.core) {
        std::fprintf(stderr, "quantum_client: cannot connect to PipeWire: %s\n", std::strerror(errno));
        return 1;
    }
    pw_core_add_listener(client.core, &client.coreListener, &kCoreEvents, &client);
    // The daemon answers in order, so by the time this sync is done the core's info, and the rate
    // with it, has been heard.
    client.syncSeq = pw_core_sync(client.core, PW_ID_CORE, 0);
    pw_main_loop_run(client.mainLoop);
    if (client.exitCode == 0 && client.rate == 0)
        fail(client, "the daemon did not say its clock rate");

    if (client.exitCode == 0) {
        // A fraction of a second: 256 samples at 48000 Hz is "256/48000".
        const std::string latency = std::to_string(client.samples) + "/" + std::to_string(client.rate);
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Communication",
            PW_KEY_APP_NAME, "quantum_client", PW_KEY_NODE_NAME, "quantum_client", PW_KEY_NODE_LATENCY,
            latency.c_str(), nullptr);
        client.stream = pw_stream_new(client.core, "quantum_client", properties);
        if (!client.stream) {
            fail(client, "cannot make the stream");
        } else {
            // Listening starts before the connection, so that no state change or position area is
            // missed.
            pw_stream_add_listener(client.stream, &client.streamListener, &kStreamEvents, &client);
            std::uint8_t podBuffer[512];
            spa_pod_builder builder;
            spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_S16;
            info.rate = client.rate;
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            // The format points into podBuffer, which has to last until the connect call has
            // returned. A single format is offered, the one the process callback writes: 16-bit
            // mono at the graph's rate.
            const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            // MAP_BUFFERS gives the process callback a pointer it can write through; RT_PROCESS
            // has it called on the graph's thread.
            const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                               PW_STREAM_FLAG_RT_PROCESS);
            if (pw_stream_connect(client.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
                fail(client, "cannot connect the stream");
            else
                pw_main_loop_run(client.mainLoop);
        }
    }

    if (client.stream) {
        // Its disconnection is ours, not news.
        spa_hook_remove(&client.streamListener);
        // Destroying the stream ends its process callbacks, so it goes before the event source
        // they signal and before the core and loop it was built on.
        pw_stream_destroy(client.stream);
    }
    pw_core_disconnect(client.core);
    pw_context_destroy(context);
    pw_loop_destroy_source(loop, client.reached);
    pw_main_loop_destroy(client.mainLoop);
    pw_deinit();
    return client.exitCode;
}
