#include "tests/support/CpuLoad.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QThread>

extern char** environ;

// posix_spawn rather than QProcess, for the reason given in SoundServer.cpp (ThreadSanitizer).
CpuLoad::CpuLoad(int seconds)
{
    const QByteArray timeout = QByteArray::number(seconds) + 's';
    const char* argv[] = {"stress-ng", "--cpu", "0", "--timeout", timeout.constData(), "--quiet", nullptr};
    if (const int e = posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ)) {
        pid_ = 0;
        error_ = QStringLiteral("stress-ng could not be started (%1); is it installed?").arg(e);
        return;
    }
    QThread::msleep(200); // its workers are running by then
    if (!running())
        error_ = QStringLiteral("stress-ng ended at once");
}

CpuLoad::~CpuLoad()
{
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

bool CpuLoad::running() const
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    pid_ = 0;
    return false;
}
