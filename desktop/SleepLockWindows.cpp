#include "desktop/SleepLock.h"

// Holds no lock yet on Windows: the thread's execution state comes here.

struct SleepLock::Backend {};

SleepLock::SleepLock(QObject* parent) : QObject(parent), backend_(new Backend) {}

SleepLock::~SleepLock()
{
    release();
    delete backend_;
}

void SleepLock::acquire(const QString&)
{
    held_ = true;
}

void SleepLock::release()
{
    held_ = false;
}
