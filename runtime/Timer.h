#pragma once

// A window timer with the semantics the tick relies on: a new timer waits 1000 ms; assigning Enabled or
// Interval the value it already has changes nothing; any other assignment stops the timer and, if it
// is then enabled, starts a full interval from that moment. Ticks come on the GUI thread, precisely:
// Qt's default coarse timers may be 5 % off, which over a few 4.1 s periods is audible.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject* owner = nullptr);

    bool Enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    unsigned Interval() const { return interval_; }
    void setInterval(unsigned milliseconds);
    // Runs each tick this much before it is due (at most half an interval), for a handler that needs
    // the time to make something happen right on the due instant. The handler learns that instant from
    // tick::current (sound/TickTime.h).
    unsigned Advance() const { return advance_; }
    void setAdvance(unsigned milliseconds);

    // The tick handler; it gets the timer as the sender. An exception it throws goes to the
    // application's exception handler and the timer keeps running. Without one the timer stays idle.
    using Handler = std::function<void(QObject* sender)>;
    void setOnTimer(Handler handler);

    // Milliseconds until the next tick, or -1 when no tick is due.
    int remainingTime() const { return timer_.isActive() ? timer_.remainingTime() : -1; }

signals:
    // Enabled has been given a new value (for those who follow whether the window plays).
    void enabledChanged(bool enabled);

private:
    void update();
    void schedule();
    void fire();
    std::chrono::milliseconds period() const;
    std::chrono::milliseconds lead() const;

    QTimer timer_;
    std::chrono::steady_clock::time_point origin_; // where the running timer's grid starts
    std::int64_t ticks_ = 0;                        // ticks run since then
    bool handling_ = false;
    Handler onTimer_;
    bool enabled_ = true;
    unsigned interval_ = 1000;
    unsigned advance_ = 0;
};
