#pragma once

// A window timer with the semantics the tick relies on: a new timer waits 1000 ms; assigning Enabled or
// Interval the value it already has changes nothing; any other assignment stops the timer and, if it
// is then enabled, starts a full interval from that moment. Ticks come on the GUI thread, precisely:
// Qt's default coarse timers may be 5 % off, which over a few 4.1 s periods is audible.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject* owner = nullptr);

    bool Enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    unsigned Interval() const { return interval_; }
    void setInterval(unsigned milliseconds);

    // The tick handler; it gets the timer as the sender. An exception it throws goes to the
    // application's exception handler and the timer keeps running. Without one the timer stays idle.
    using Handler = std::function<void(QObject* sender)>;
    void setOnTimer(Handler handler);

    // Milliseconds until the next tick, or -1 when no tick is due.
    int remainingTime() const { return timer_.isActive() ? timer_.remainingTime() : -1; }

private:
    void update();

    QTimer timer_;
    std::chrono::steady_clock::time_point startedAt_; // when the running timer was started
    Handler onTimer_;
    bool enabled_ = true;
    unsigned interval_ = 1000;
};
