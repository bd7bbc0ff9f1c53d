#pragma once

// A scenario that plays tones in real time and checks what the sound stack heard can be spoiled by the
// stack itself: on a busy machine the graph, or the tests' own output, may miss cycles. Users' servers
// run with real-time priority, as the test stacks do, but a virtual machine's processors are held up
// as a whole, which no priority inside it helps. A run whose failure had cycles of the stack missed
// around it (the output's, or another node's than the program's) says nothing of the program: it is run
// again, and printed. Any other failure is the program's, and fails at once; so does a run the stack
// spoiled every time, naming the stack.

#include "tests/support/SoundServer.h"

#include <QString>
#include <QTest>

// What one run found: nothing (passed), or what failed and when it was heard (CLOCK_MONOTONIC ns).
struct StackVerdict {
    QString failure;
    qint64 fromNs = 0;
    qint64 toNs = 0;

    bool passed() const { return failure.isEmpty(); }
    static StackVerdict pass() { return {}; }
    static StackVerdict fail(QString why, qint64 fromNs, qint64 toNs)
    {
        return {std::move(why), fromNs, toNs};
    }
    // A check of the scenario's own set-up failed and was recorded as it happened: nothing to judge.
    static StackVerdict aborted() { return {}; }
};

// Runs `attempt` (returning a StackVerdict) until it passes, it fails with no cycle missed around the
// failure, a check inside it failed on its own (QVERIFY), or `attempts` runs were each spoiled by the
// stack. Returns whether it passed.
template <typename Attempt>
bool passesOnStack(const SoundServer& server, const char* file, int line, Attempt&& attempt,
                   int attempts = 3)
{
    for (int n = 1;; ++n) {
        const StackVerdict verdict = attempt();
        if (QTest::currentTestFailed())
            return false;
        if (verdict.passed())
            return true;
        const QString why =
            verdict.failure + QStringLiteral("; ") + server.whoseFault(verdict.fromNs, verdict.toNs);
        if (!server.stackMissedCycles(verdict.fromNs, verdict.toNs)) {
            QTest::qFail(qPrintable(why), file, line);
            return false;
        }
        if (n == attempts) {
            QTest::qFail(qPrintable(QStringLiteral("the test stack, not the program, missed cycles in all "
                                                   "%1 runs; the last: %2")
                                        .arg(n)
                                        .arg(why)),
                         file, line);
            return false;
        }
        qInfo("run %d was spoiled by the test stack, so it is run again: %s", n, qPrintable(why));
    }
}

// The attempt (and how many runs at most) are the rest of the arguments, so that a lambda's commas need
// no parentheses.
#define QVERIFY_ON_STACK(server, ...)                                                                        \
    do {                                                                                                     \
        if (!passesOnStack((server), __FILE__, __LINE__, __VA_ARGS__))                                       \
            return;                                                                                          \
    } while (false)

// Inside an attempt: a check of the scenario's own set-up (a double that did not start, say), which
// fails the test as QVERIFY does and ends the attempt.
#define QVERIFY_IN_ATTEMPT(condition)                                                                        \
    do {                                                                                                     \
        if (!QTest::qVerify(static_cast<bool>(condition), #condition, "", __FILE__, __LINE__))               \
            return StackVerdict::aborted();                                                                  \
    } while (false)

#define QVERIFY2_IN_ATTEMPT(condition, message)                                                              \
    do {                                                                                                     \
        if (!QTest::qVerify(static_cast<bool>(condition), #condition, (message), __FILE__, __LINE__))        \
            return StackVerdict::aborted();                                                                  \
    } while (false)
