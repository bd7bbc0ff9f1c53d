// The sleep lock on Windows: the execution state of the thread that owns the lock. ES_SYSTEM_REQUIRED
// keeps the machine from sleeping while it is held; ES_DISPLAY_REQUIRED is left out, so the screen
// still blanks and locks. Windows keeps the state per thread and drops it when the thread ends, so it
// is always set and cleared on the owner's thread (the GUI thread).

#include "desktop/SleepLock.h"

#include <QMetaObject>
#include <QThread>

#include <windows.h>

namespace {

void setExecutionState(bool held)
{
    SetThreadExecutionState(held ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
}

} // namespace

SleepLock::SleepLock(QObject* parent)
    : QObject(parent)
{
}

SleepLock::~SleepLock()
{
    // A QObject is destroyed on its own thread, so this clears the state where it was set.
    release();
}

void SleepLock::acquire(const QString& reason)
{
    Q_UNUSED(reason); // Windows keeps no reason for a thread's execution state
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, reason] { acquire(reason); }, Qt::QueuedConnection);
        return;
    }
    if (held_)
        return;
    held_ = true;
    setExecutionState(true);
}

void SleepLock::release()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { release(); }, Qt::QueuedConnection);
        return;
    }
    if (!held_)
        return;
    held_ = false;
    setExecutionState(false);
}
