#pragma once

// Keeps the machine from suspending while the program plays: never the screen from blanking or
// locking. On Linux through the desktop portal's Inhibit (suspend only) where the portal grants it, and
// otherwise through logind's sleep inhibitor on the system bus (never both); a portal or logind that
// restarts is asked again. On Windows through the thread's execution state. Where none of them is there,
// holding it changes nothing and says nothing.
//
// Knows nothing of the program's windows: app/ takes it on play and lets it go on stop and at the end.

#include <QObject>
#include <QString>

class SleepLock : public QObject {
    Q_OBJECT

public:
    explicit SleepLock(QObject* parent = nullptr);
    ~SleepLock() override; // lets go of a lock still held

    // Both are idempotent and return at once; a service that answers slowly is never waited for.
    void acquire(const QString& reason);
    void release();

    // Whether the program asks for the lock now (not whether a service granted it).
    bool held() const { return held_; }

private:
    struct Backend;
    Backend* backend_ = nullptr;
    bool held_ = false;
};
