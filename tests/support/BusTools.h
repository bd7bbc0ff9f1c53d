#pragma once

// D-Bus for the tests that look at what the desktop sees of the program: a bus of the test's own,
// a python3-dbusmock service on it, command-line clients and calls that are waited for while the
// event loop runs, so that a player in the test's own process answers them meanwhile.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <memory>

#include <signal.h>

// What a command printed (trimmed) and its exit code; -1 if it did not end in time.
struct ToolRun {
    QString out, err;
    int code = -1;
};

// Runs a command without blocking the event loop.
inline ToolRun runClient(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                       int timeoutMs = 15000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    if (process.state() != QProcess::NotRunning || process.error() == QProcess::UnknownError)
        loop.exec();
    ToolRun run;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::FailedToStart) {
        run.code = process.exitCode();
    }
    run.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    run.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return run;
}

inline ToolRun runClient(const QString& program, const QStringList& arguments, int timeoutMs = 15000)
{
    return runClient(program, arguments, QProcessEnvironment::systemEnvironment(), timeoutMs);
}

// A method call, its answer waited for while the event loop runs. An invalid message if none came.
inline QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs = 10000)
{
    QDBusPendingCall pending = QDBusConnection(bus).asyncCall(call, timeoutMs);
    const QDeadlineTimer deadline(timeoutMs + 1000);
    while (!pending.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    // Whatever the bus delivered before the answer (signals) has been posted by now: handle it too.
    QCoreApplication::processEvents();
    return pending.isFinished() ? pending.reply() : QDBusMessage();
}

inline QDBusMessage busDaemonCall(const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(arguments);
    return call;
}

// Whether `name` has an owner on the bus, as the bus answers.
inline bool nameHasOwner(const QDBusConnection& bus, const QString& name)
{
    const QDBusMessage reply = callAndWait(bus, busDaemonCall(QStringLiteral("NameHasOwner"), {name}));
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

// The process that owns `name` on the bus, as the bus answers; -1 where none does.
inline qint64 nameOwnerPid(const QDBusConnection& bus, const QString& name)
{
    const QDBusMessage reply =
        callAndWait(bus, busDaemonCall(QStringLiteral("GetConnectionUnixProcessID"), {name}));
    return reply.type() == QDBusMessage::ReplyMessage ? qint64(reply.arguments().value(0).toUInt()) : -1;
}

// A D-Bus daemon of the test's own (with the session bus's open policy), at an address in a
// directory of its own. Ended by its PID when the object goes.
class PrivateBus {
public:
    bool start()
    {
        if (!dir_.isValid())
            return false;
        address_ = QStringLiteral("unix:path=%1/bus").arg(dir_.path());
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--address=") + address_});
        if (!daemon_.waitForStarted(10000))
            return false;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && daemon_.state() == QProcess::Running) {
            if (QFile::exists(dir_.filePath(QStringLiteral("bus"))))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    ~PrivateBus()
    {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    QString address_;
    QProcess daemon_;
};

// A python3-dbusmock service: a template of dbusmock's own (such as "logind") or a file of ours, on
// the session bus or on the system bus as the environment names them, with the template's parameters
// (JSON) where given. Ended by its PID.
class MockService {
public:
    bool start(const QString& busName, const QString& bus, const QString& templateName,
               const QDBusConnection& watch, const QString& parameters = QString())
    {
        busName_ = busName;
        bus_ = bus;
        template_ = templateName;
        parameters_ = parameters;
        watch_ = watch;
        return start();
    }
    // Ends the service, and starts it again as it was started: its name leaves the bus and comes back.
    bool restart()
    {
        stop();
        return start();
    }
    // Returns once the bus has seen the process go, and with it the name: a process that has ended can
    // still own its name for a moment, until the bus reads the end of its connection.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        const qint64 pid = process_.processId();
        process_.kill();
        process_.waitForFinished(5000);
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && nameOwnerPid(watch_, busName_) == pid)
            QTest::qWait(5);
    }
    ~MockService() { stop(); }
    // SIGSTOP: the service takes calls and answers none of them until thawed.
    void freeze() { ::kill(pid_t(process_.processId()), SIGSTOP); }
    void thaw() { ::kill(pid_t(process_.processId()), SIGCONT); }
    QString log() const
    {
        QFile file(log_.fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    bool start()
    {
        if (!log_.isOpen() && !log_.open())
            return false;
        process_.setStandardOutputFile(log_.fileName(), QIODevice::Append);
        process_.setStandardErrorFile(log_.fileName(), QIODevice::Append);
        QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--") + bus_,
                              QStringLiteral("--template"), template_};
        if (!parameters_.isEmpty())
            arguments << QStringLiteral("--parameters") << parameters_;
        process_.start(QStringLiteral("/usr/bin/python3"), arguments);
        if (!process_.waitForStarted(10000))
            return false;
        // Up once the name is this process's: not the one of a process that ended just before.
        const qint64 pid = process_.processId();
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && process_.state() == QProcess::Running) {
            if (nameOwnerPid(watch_, busName_) == pid)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    QString busName_, bus_, template_, parameters_;
    QDBusConnection watch_ = QDBusConnection(QString());
    QTemporaryFile log_;
    QProcess process_;
};
