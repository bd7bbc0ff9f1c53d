/*
 * Polls one sink's state over a single asynchronous libpulse connection and tallies the answers.
 * libpulse runs its callbacks on the mainloop's own thread, and the sampling thread sleeps in
 * pa_threaded_mainloop_wait until one of them signals. Context and operations are touched only
 * under the mainloop lock once that thread runs.
 */
#include "bench/SinkStates.h"

#include "bench/BenchSupport.h"

#include <pulse/pulseaudio.h>

namespace bench {

namespace {

struct Reading {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    int state = PA_SINK_INVALID_STATE;
};

// Called once with the sink's info and again with `eol` set; on an error only the latter comes, so
// `state` stays invalid and counts as unanswered.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* r = static_cast<Reading*>(data);
    if (info)
        r->state = info->state;
    if (eol) {
        r->done = true;
        pa_threaded_mainloop_signal(r->loop, 0);
    }
}

} // namespace

SinkShare sampleSinkStates(const QString& address, const QString& sink, double forMs, double everyMs)
{
    SinkShare share;
    share.everyMs = everyMs;
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bench_program sink states");
    pa_context_set_state_callback(
        context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop);
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    const QByteArray server = address.toLocal8Bit();
    bool ready = pa_context_connect(context, server.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            ready = false;
        else
            pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);

    const QByteArray name = sink.toUtf8();
    const double start = nowMs();
    // Times are steps from `start`, so slow answers don't add up to drift: 8200 ms at 100 ms gives
    // 82 readings. `everyMs` must be above 0 or the loop never ends.
    for (double at = start; at < start + forMs; at += everyMs) {
        sleepUntilMs(at);
        Reading r;
        r.loop = loop;
        if (ready) {
            pa_threaded_mainloop_lock(loop);
            if (pa_operation* op = pa_context_get_sink_info_by_name(context, name.constData(), onSinkInfo, &r)) {
                // A lost connection cancels the operation without onSinkInfo, so `done` alone
                // could wait forever; the context's state callback provides the wake-up.
                while (!r.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                    pa_threaded_mainloop_wait(loop);
                pa_operation_unref(op);
            }
            pa_threaded_mainloop_unlock(loop);
        }
        switch (r.state) {
        case PA_SINK_RUNNING: ++share.running; break;
        case PA_SINK_IDLE: ++share.idle; break;
        case PA_SINK_SUSPENDED: ++share.suspended; break;
        default: ++share.unanswered; break;
        }
    }

    pa_threaded_mainloop_lock(loop);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
    // Stopping joins the mainloop thread, which needs the lock to finish, so the lock is released
    // first.
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return share;
}

} // namespace bench
