#include "platform/Timer.h"

#include "platform/Application.h"
#include "platform/TickTime.h"

#include <algorithm>
#include <climits>
#include <cstdint>

TTimer::TTimer(QObject* owner) : QObject(owner)
{
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!onTimer_)
            return;
        // Qt keeps a repeating timer on its grid from the start (it skips a tick rather than drift), so
        // the tick that runs now was due at the grid point nearest to now.
        const auto now = tick::Clock::now();
        const auto period = std::chrono::milliseconds(timer_.interval());
        const auto n = std::max<std::int64_t>(1, (now - startedAt_ + period / 2) / period);
        const tick::DueScope due(startedAt_ + n * period);
        invokeHandler([this] { onTimer_(this); });
    });
    update();
}

void TTimer::setEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    update();
}

void TTimer::setInterval(unsigned milliseconds)
{
    if (milliseconds == interval_)
        return;
    interval_ = milliseconds;
    update();
}

void TTimer::setOnTimer(Handler handler)
{
    const bool had = bool(onTimer_);
    onTimer_ = std::move(handler);
    if (had != bool(onTimer_))
        update();
}

void TTimer::update()
{
    timer_.stop();
    if (enabled_ && interval_ != 0 && onTimer_) {
        startedAt_ = tick::Clock::now();
        timer_.start(int(std::min<unsigned>(interval_, INT_MAX)));
    }
}
