#include "sound/PipeWireSurvey.h"

#include <pipewire/pipewire.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

// PipeWire's library logs to stderr (a refused connection, for one); the program prints nothing, so
// unless someone asked for its log, it keeps quiet.
void initialisePipeWire()
{
    static const bool done = [] {
        pw_init(nullptr, nullptr);
        if (!std::getenv("PIPEWIRE_DEBUG"))
            pw_log_set_level(SPA_LOG_LEVEL_NONE);
        return true;
    }();
    (void)done;
}

namespace {

using Clock = std::chrono::steady_clock;

// What one survey has read so far; on the survey's thread only.
struct Reading {
    int syncSeq = 0;
    bool complete = false; // the daemon has sent everything its registry held
    bool failed = false;   // the connection broke, or the daemon refused it
    bool audioSink = false;
};

bool isAudioSink(const char* mediaClass)
{
    return mediaClass && (std::strcmp(mediaClass, "Audio/Sink") == 0 || std::strcmp(mediaClass, "Audio/Duplex") == 0);
}

void onGlobal(void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    // A node's global properties carry its media class (impl-node.c), so no node need be bound.
    if (props && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 &&
        isAudioSink(spa_dict_lookup(props, PW_KEY_MEDIA_CLASS)))
        static_cast<Reading*>(data)->audioSink = true;
}

// The registry sends every global it holds before it answers a sync made after asking for it.
void onDone(void* data, std::uint32_t id, int seq)
{
    auto* reading = static_cast<Reading*>(data);
    if (id == PW_ID_CORE && seq == reading->syncSeq)
        reading->complete = true;
}

void onError(void* data, std::uint32_t id, int, int, const char*)
{
    if (id == PW_ID_CORE)
        static_cast<Reading*>(data)->failed = true;
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &onGlobal;
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &onDone;
    events.error = &onError;
    return events;
}();

} // namespace

PipeWireSurvey::~PipeWireSurvey()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        if (wake_)
            pw_loop_signal_event(loop_, wake_);
    }
    if (thread_.joinable())
        thread_.join();
}

void PipeWireSurvey::start()
{
    std::thread finished;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (running_ || stop_)
            return;
        running_ = true;
        finished = std::move(thread_);
    }
    // The last survey's thread has published its answer and only returns.
    if (finished.joinable())
        finished.join();
    // On the caller's thread, as the backend's own: the library's settings are the process's.
    initialisePipeWire();
    try {
        thread_ = std::thread(&PipeWireSurvey::run, this);
    } catch (const std::system_error&) {
        const std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        newest_ = Answer::NoAnswer;
    }
}

PipeWireSurvey::Answer PipeWireSurvey::answer(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait_for(lock, wait, [this] { return !running_; });
    return newest_;
}

// On the survey's thread: a connection of its own, the registry's contents, and nothing kept.
void PipeWireSurvey::run()
{
    const Clock::time_point deadline = Clock::now() + kDeadline;
    Answer answer = Answer::NoAnswer;
    pw_loop* loop = pw_loop_new(nullptr);
    spa_source* wake = loop ? pw_loop_add_event(loop, [](void*, std::uint64_t) {}, nullptr) : nullptr;
    bool stop = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        loop_ = loop;
        wake_ = wake;
        stop = stop_;
    }
    pw_context* context = nullptr;
    if (wake && !stop)
        context = pw_context_new(loop,
                                 pw_properties_new(PW_KEY_APP_NAME, "ヴェルミナ", PW_KEY_APP_ID, "verumina",
                                                   PW_KEY_APP_ICON_NAME, "verumina", nullptr),
                                 0);
    // Connecting is a local socket's connect(): it does not wait for the daemon.
    if (pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr) {
        Reading reading;
        spa_hook coreHook{};
        pw_core_add_listener(core, &coreHook, &kCoreEvents, &reading);
        if (pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0)) {
            spa_hook registryHook{};
            pw_registry_add_listener(registry, &registryHook, &kRegistryEvents, &reading);
            reading.syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
            pw_loop_enter(loop);
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (reading.complete || reading.failed || left.count() <= 0)
                    break;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (stop_)
                        break;
                }
                pw_loop_iterate(loop, int(left.count()));
            }
            pw_loop_leave(loop);
            if (reading.complete && !reading.failed)
                answer = reading.audioSink ? Answer::Audio : Answer::NoAudio;
            spa_hook_remove(&registryHook);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        spa_hook_remove(&coreHook);
        pw_core_disconnect(core);
    }
    if (context)
        pw_context_destroy(context);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        loop_ = nullptr;
        wake_ = nullptr;
    }
    if (wake)
        pw_loop_destroy_source(loop, wake);
    if (loop)
        pw_loop_destroy(loop);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        newest_ = answer;
        running_ = false;
    }
    finished_.notify_all();
}
