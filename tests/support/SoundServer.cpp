#include "tests/support/SoundServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>

SoundServer& SoundServer::shared()
{
    static SoundServer server;
    static const bool started = [] {
        const QString dir = qEnvironmentVariable("VERUMINA_SOUND_DIR");
        if (!dir.isEmpty()) {
            server.dir_ = dir;
            server.owned_ = false;
            return true;
        }
        return server.start();
    }();
    Q_UNUSED(started);
    return server;
}

SoundServer::SoundServer(QString kind) : kind_(std::move(kind)), dir_(temp_.path()) {}

SoundServer::~SoundServer()
{
    if (owned_)
        stop();
}

bool SoundServer::run(const QString& command, QByteArray* output, QByteArray* errors) const
{
    QProcess process;
    // What the caller does not keep goes to the test's own output.
    if (output && errors)
        process.setProcessChannelMode(QProcess::SeparateChannels);
    else if (output)
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else if (errors)
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    else
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(VERUMINA_SOUND_SERVER_SCRIPT), {command, dir_, kind_});
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    return ok;
}

bool SoundServer::start()
{
    QByteArray errors;
    const bool ok = run(QStringLiteral("start"), nullptr, &errors);
    startError_ = ok ? QString() : QString::fromLocal8Bit(errors).trimmed();
    if (!ok && startError_.isEmpty())
        startError_ = QStringLiteral("soundserver.sh start %1 failed without a word").arg(kind_);
    return ok;
}

int SoundServer::playbackStreams() const
{
    QByteArray output;
    if (!run(QStringLiteral("streams"), &output))
        return -1;
    bool ok = false;
    const int count = output.trimmed().toInt(&ok);
    return ok ? count : -1;
}

void SoundServer::stop()
{
    run(QStringLiteral("stop"));
}

void SoundServer::killServer()
{
    if (const qint64 pid = pidOf(QStringLiteral("server")))
        ::kill(pid_t(pid), SIGKILL);
    run(QStringLiteral("kill-server"));
}

void SoundServer::freeze()
{
    if (const qint64 pid = pidOf(QStringLiteral("server")))
        ::kill(pid_t(pid), SIGSTOP);
}

void SoundServer::thaw()
{
    if (const qint64 pid = pidOf(QStringLiteral("server")))
        ::kill(pid_t(pid), SIGCONT);
}

qint64 SoundServer::pidOf(const QString& name) const
{
    QFile file(dir_ + QLatin1Char('/') + name + QStringLiteral(".pid"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

QString SoundServer::log() const
{
    QFile file(dir_ + QStringLiteral("/server.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

qint64 SoundServer::captured() const
{
    return QFile(dir_ + QStringLiteral("/capture.raw")).size();
}

QByteArray SoundServer::capture(qint64 from, qint64 length) const
{
    QFile file(dir_ + QStringLiteral("/capture.raw"));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return {};
    return file.read(length);
}

bool SoundServer::waitForSize(qint64 size, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (captured() < size) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

std::optional<qint64> SoundServer::waitForSound(qint64 from, qint64 length, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    qint64 scanned = from;
    std::optional<qint64> start;
    while (!deadline.hasExpired()) {
        if (!start) {
            const QByteArray chunk = capture(scanned, captured() - scanned);
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                if (quint8(chunk[i]) != 0x80) {
                    start = scanned + i;
                    break;
                }
            }
            if (!start)
                scanned += chunk.size();
        }
        if (start && captured() >= *start + length)
            return start;
        QThread::msleep(10);
    }
    return std::nullopt;
}

void useSoundServer(const SoundServer& server)
{
    qputenv("PULSE_SERVER", server.address().toUtf8());
}
