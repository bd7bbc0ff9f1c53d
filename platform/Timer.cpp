#include "platform/Timer.h"

#include "platform/Application.h"

#include <algorithm>
#include <climits>

TTimer::TTimer(QObject* owner) : QObject(owner)
{
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (onTimer_)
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
    if (enabled_ && interval_ != 0 && onTimer_)
        timer_.start(int(std::min<unsigned>(interval_, INT_MAX)));
}
