#include "tests/support/CpuLoad.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>

extern char** environ;

namespace {

// The process groups of the loads running, for endAllFromSignalHandler().
constexpr int kMaxLoads = 8;
volatile std::sig_atomic_t runningGroups[kMaxLoads] = {};

void remember(pid_t group, bool add)
{
    for (auto& slot : runningGroups) {
        if (add ? slot == 0 : slot == group) {
            slot = add ? group : 0;
            return;
        }
    }
}

} // namespace

// posix_spawn rather than QProcess, for the reason given in SoundServer.cpp (ThreadSanitizer). stress-ng
// leads a process group of its own, so that it and its workers end together. Ended before its time,
// it warns that it finished prematurely even with --quiet: what it prints goes nowhere.
CpuLoad::CpuLoad(int seconds, int workers)
{
    const QByteArray count = QByteArray::number(workers), timeout = QByteArray::number(seconds) + 's';
    const char* argv[] = {"stress-ng", "--cpu", count.constData(), "--timeout", timeout.constData(), "--quiet", nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    const int e = posix_spawnp(&pid_, argv[0], &quiet, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    posix_spawnattr_destroy(&attr);
    if (e) {
        pid_ = 0;
        error_ = QStringLiteral("stress-ng could not be started (%1); is it installed?").arg(e);
        return;
    }
    remember(pid_, true);
    QThread::msleep(200); // its workers are running by then
    if (!running())
        error_ = QStringLiteral("stress-ng ended at once");
}

void CpuLoad::stop()
{
    if (!running())
        return;
    const pid_t group = pid_;
    remember(group, false);
    ::kill(-group, SIGTERM);
    const QDeadlineTimer grace(3000);
    while (running() && !grace.hasExpired())
        QThread::msleep(10);
    // Whatever did not end by then, the leader or workers that outlived it.
    ::kill(-group, SIGKILL);
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }
}

bool CpuLoad::running() const
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    remember(pid_, false);
    pid_ = 0;
    return false;
}

void CpuLoad::endAllFromSignalHandler()
{
    for (const auto& group : runningGroups) {
        if (group > 0)
            ::kill(-pid_t(group), SIGKILL);
    }
}
