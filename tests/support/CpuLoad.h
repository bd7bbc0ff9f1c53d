#pragma once

// Keeps cores of the machine busy while it lives (stress-ng), so that a test or a benchmark sees what a
// user on a loaded laptop gets. Bounded in time even if the process that started it dies.

#include <QString>

#include <sys/types.h>

class CpuLoad {
public:
    // `workers` CPU workers; 0: one for each core.
    explicit CpuLoad(int seconds, int workers = 0);
    ~CpuLoad() { stop(); }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

    // Ends stress-ng and its workers.
    void stop();
    bool running() const;
    QString error() const { return error_; }

    // Ends every load still running; async-signal-safe, for a benchmark's Ctrl-C handler.
    static void endAllFromSignalHandler();

private:
    mutable pid_t pid_ = 0; // 0 once it has ended and been reaped
    QString error_;
};
