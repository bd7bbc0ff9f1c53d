#include "runtime/Timer.h"

#include "runtime/Application.h"
#include "sound/TickTime.h"

#include <algorithm>
#include <climits>
#include <cstdint>

TTimer::TTimer(QObject* owner) : QObject(owner)
{
    // One shot at a time, each aimed at its own point of the grid counted from the start, so that a
    // tick that runs late does not move the ones after it.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &TTimer::fire);
    update();
}

void TTimer::setEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    update();
    emit enabledChanged(enabled);
}

void TTimer::setInterval(unsigned milliseconds)
{
    if (milliseconds == interval_)
        return;
    interval_ = milliseconds;
    update();
}

void TTimer::setAdvance(unsigned milliseconds)
{
    if (milliseconds == advance_)
        return;
    advance_ = milliseconds;
    update();
}

void TTimer::setOnTimer(Handler handler)
{
    const bool had = bool(onTimer_);
    onTimer_ = std::move(handler);
    if (had != bool(onTimer_))
        update();
}

std::chrono::milliseconds TTimer::period() const
{
    return std::chrono::milliseconds(std::min<unsigned>(interval_, INT_MAX));
}

// Run early by the advance, but never by more than half an interval.
std::chrono::milliseconds TTimer::lead() const
{
    return std::min(std::chrono::milliseconds(advance_), period() / 2);
}

void TTimer::update()
{
    timer_.stop();
    if (!enabled_ || interval_ == 0 || !onTimer_)
        return;
    // A full interval from this moment; from inside a tick, from the instant that tick stands for, since
    // it may run early (by the advance) or late.
    const std::optional<tick::Tick> running = tick::current;
    origin_ = handling_ && running ? running->due : tick::Clock::now();
    ticks_ = 0;
    schedule();
}

void TTimer::schedule()
{
    const auto due = origin_ + (ticks_ + 1) * period();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - lead() - tick::Clock::now());
    timer_.start(int(std::clamp<std::int64_t>(wait.count(), 0, INT_MAX)));
}

void TTimer::fire()
{
    // The grid point this shot was for, or a later one if the program was held up for whole intervals.
    const auto now = tick::Clock::now();
    const auto behind = (now + lead() - origin_) / period();
    ticks_ = std::max<std::int64_t>(ticks_ + 1, behind);
    const tick::Tick tick{origin_ + ticks_ * period(), lead()};
    schedule();
    const tick::Scope scope(tick);
    const bool nested = handling_;
    handling_ = true;
    invokeHandler([this] { onTimer_(this); });
    handling_ = nested;
}
