#pragma once

// Keeps every core of the machine busy while it lives (stress-ng, one CPU worker per core), so that a test
// sees what a user on a loaded laptop gets. Bounded in time even if the test process dies.

#include <QString>

#include <sys/types.h>

class CpuLoad {
public:
    explicit CpuLoad(int seconds);
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

    bool running() const;
    QString error() const { return error_; }

private:
    mutable pid_t pid_ = 0; // 0 once it has ended and been reaped
    QString error_;
};
