// The built program as a user runs it: on an X server with a window manager, clicks sent from outside
// the process, and the sound read back from the test sound server's sink.

#include "tests/support/ToneBytes.h"
#include "tests/support/ProgramWindow.h"
#include "tests/support/QuietLog.h"
#include "tests/support/SoundServer.h"
#include "tone/Tone.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

// One running copy of the program and its main window.
class Program {
public:
    explicit Program(const SoundServer& sound, QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                     const QStringList& arguments = {})
    {
        env.insert(QStringLiteral("PULSE_SERVER"), sound.address());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(VERUMINA_BINARY), arguments);
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Waits until the main window is mapped, framed by the window manager and in its place, so that a
    // click lands where it is aimed.
    bool waitForWindow()
    {
        if (window.find(pid_t(process.processId()), 15000))
            return true;
        qWarning("no steady window: id '%s', geometry '%s', state %d, exit %d/%d", qPrintable(window.id),
                 qPrintable(window.geometry), int(process.state()), process.exitCode(), int(process.exitStatus()));
        return false;
    }

    bool waitForExit(int* code)
    {
        if (!process.waitForFinished(15000))
            return false;
        *code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return true;
    }

    QProcess process;
    ProgramWindow window;
};

// Onsets of tones in a u8 capture: a tone begins where silence (0x80) gives way to sound.
std::vector<qint64> toneOnsets(const QByteArray& capture)
{
    std::vector<qint64> onsets;
    qint64 i = 0;
    while (i < capture.size()) {
        if (quint8(capture[i]) != 0x80) {
            onsets.push_back(i);
            i += 16000; // a tone is 16000 samples; it contains 0x80 samples of its own
            continue;
        }
        ++i;
    }
    return onsets;
}

// The X selection that dbus-launch owns on a display for as long as the session bus it autolaunched
// there runs: "" if it cannot be named, "none" if nobody owns it, else "owned".
QString autolaunchedBusOnDisplay()
{
    QByteArray machineId;
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly) && !(machineId = file.readAll().trimmed()).isEmpty())
            break;
    }
    const passwd* user = getpwuid(getuid());
    if (machineId.isEmpty() || !user)
        return {};
    const QByteArray name = "_DBUS_SESSION_BUS_SELECTION_" + QByteArray(user->pw_name) + "_" + machineId;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QString answer;
    if (!xcb_connection_has_error(c)) {
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr);
        xcb_get_selection_owner_reply_t* owner =
            atom ? xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr) : nullptr;
        if (owner)
            answer = owner->owner == XCB_NONE ? QStringLiteral("none") : QStringLiteral("owned");
        std::free(owner);
        std::free(atom);
    }
    xcb_disconnect(c);
    return answer;
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void initTestCase()
    {
        QVERIFY2(SoundServer::shared().captured() > 0, "the test sound server is not running");
    }

    void playsEvery4100msAndStopsOnClose()
    {
        SoundServer& sound = SoundServer::shared();
        Program program(sound);
        QVERIFY(program.waitForWindow());
        program.window.chooseRadio(1);

        const qint64 pressedAt = sound.captured();
        program.window.pressPlayStop();
        // Ten tones: the first one second after the press, then one every 4.1 s.
        const int tones = 10;
        // Room for the press to reach the program and for the server's latency.
        const qint64 lastOnsetBound = pressedAt + 8000 + (tones - 1) * 32800 + 16000 + 4000;
        QVERIFY(sound.waitForSize(lastOnsetBound, 60000));
        const QByteArray heard = sound.capture(pressedAt, lastOnsetBound - pressedAt);
        const std::vector<qint64> onsets = toneOnsets(heard);
        QVERIFY2(onsets.size() >= size_t(tones), qPrintable(QString::number(onsets.size())));

        const QByteArray tone = toneBytes(FrequencyChoice::MidAlpha);
        for (int t = 0; t < tones; ++t)
            QVERIFY2(heard.mid(onsets[t], 16000) == tone, qPrintable(QStringLiteral("tone %1 differs").arg(t)));
        const double firstMs = onsets[0] / 8.0;
        double worst = 0;
        for (int t = 1; t < tones; ++t)
            worst = std::max(worst, std::abs((onsets[t] - onsets[t - 1]) / 8.0 - 4100.0));
        qInfo("first tone %.1f ms after the press was seen; worst deviation of %d tone-to-tone intervals from "
              "4100 ms: %.3f ms",
              firstMs, tones - 1, worst);
        // Bounds wide enough for a busy two-core machine, where xdotool, the program and the server share
        // the cores with other tests, yet far from what a wrong timer gives: a tick at the press, a first
        // interval of 4100 ms, or a coarse timer snapping every tick about 100 ms off.
        QVERIFY(firstMs > 900 && firstMs < 1400);
        QVERIFY(worst < 50);

        // Close by the close key while the next tone sounds: it stops at once, the program ends with 0.
        const qint64 nextOnset = pressedAt + onsets[tones - 1] + 32800;
        QVERIFY(sound.waitForSize(nextOnset + 2400, 8000));
        QElapsedTimer sinceOnset;
        sinceOnset.start();
        program.window.closeByKey();
        int code = -1;
        QVERIFY(program.waitForExit(&code));
        QCOMPARE(code, 0);
        const qint64 closedAfter = sinceOnset.elapsed();
        QVERIFY(sound.waitForSize(nextOnset + 16000 + 800, 8000));
        const QByteArray last = sound.capture(nextOnset - 800, 16000 + 1600);
        const std::vector<qint64> lastOnsets = toneOnsets(last);
        QCOMPARE(lastOnsets.size(), 1u);
        qsizetype played = 0;
        while (played < 16000 && last[lastOnsets[0] + played] == tone[played])
            ++played;
        QVERIFY(played < 16000);
        QCOMPARE(last.mid(lastOnsets[0] + played).count(char(0x80)), last.size() - lastOnsets[0] - played);
        qInfo("the closed tone played %lld ms; the program ended %lld ms after the close key", qint64(played / 8),
              closedAfter);
        // At least 300 ms had sounded when the key went; nothing may sound after the program has gone.
        QVERIFY(played / 8 <= 300 + 60 + closedAfter);
    }

    // Where the desktop has set up no session bus, the program starts none: libdbus would autolaunch
    // one on the display for Qt's accessibility layer, and the start would wait for it.
    void startsNoSessionBusOfItsOwn()
    {
        QTemporaryDir runtimeDir; // a user runtime directory with no bus in it
        QVERIFY(runtimeDir.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
        if (autolaunchedBusOnDisplay().isEmpty())
            QSKIP("no machine id: libdbus cannot autolaunch here");
        QCOMPARE(autolaunchedBusOnDisplay(), QStringLiteral("none"));
        Program program(SoundServer::shared(), env);
        QVERIFY(program.waitForWindow());
        QCOMPARE(autolaunchedBusOnDisplay(), QStringLiteral("none"));
        program.window.closeByKey();
        int code = -1;
        QVERIFY(program.waitForExit(&code));
        QCOMPARE(code, 0);
    }

    // Started with arguments it does not know, which it ignores.
    void closingWithBothInformationWindowsOpen()
    {
        Program program(SoundServer::shared(), QProcessEnvironment::systemEnvironment(),
                        {QStringLiteral("--no-such-option"), QStringLiteral("-x"), QStringLiteral("some-file")});
        QVERIFY(program.waitForWindow());
        const auto pid = pid_t(program.process.processId());
        // "説明", then "バージョン情報"; each window shown before the main window is activated again for
        // the next.
        QVERIFY(program.window.openSettingsItem(1));
        QVERIFY(program.window.waitForWindowNamed(pid, QStringLiteral("^ヴェルミナ　説明$"), 10000));
        QVERIFY(program.window.openSettingsItem(2));
        QVERIFY(program.window.waitForWindowNamed(pid, QStringLiteral("^バージョン情報$"), 10000));
        program.window.closeByKey();
        int code = -1;
        QVERIFY(program.waitForExit(&code));
        QCOMPARE(code, 0);
    }

    // The usage text and the version on a console: printed, exit code 0, no window, and no display
    // needed at all.
    void helpAndVersionWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("whole"); // the whole output, else its first line
        const QString usage = QStringLiteral("Usage: verumina [--help | --version]\n");
        const QString version = QStringLiteral("ヴェルミナ " VERUMINA_VERSION "\n");
        QTest::newRow("--help") << QStringList{"--help"} << usage << false;
        QTest::newRow("-h") << QStringList{"-h"} << usage << false;
        QTest::newRow("--version") << QStringList{"--version"} << version << true;
        QTest::newRow("-v") << QStringList{"-v"} << version << true;
        QTest::newRow("after an unknown argument") << QStringList{"--no-such-option", "--version"} << version << true;
        QTest::newRow("the first of the two") << QStringList{"--version", "--help"} << version << true;
    }
    void helpAndVersionWithoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QFETCH(bool, whole);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VERUMINA_BINARY), arguments);
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QCOMPARE(whole ? out : out.left(expected.size()), expected);
    }

    void hundredStartsAndClosesWhileATonePlays()
    {
        SoundServer& sound = SoundServer::shared();
        for (int run = 0; run < 100; ++run) {
            Program program(sound);
            QVERIFY2(program.waitForWindow(), qPrintable(QStringLiteral("run %1: no window").arg(run)));
            const qint64 pressedAt = sound.captured();
            program.window.pressPlayStop();
            // The first tone is due a second after the press; where a start on a loaded machine leaves it
            // out (a tone is never played late), the second follows 4.1 s after it.
            QVERIFY2(sound.waitForSound(pressedAt, 800, 10000), qPrintable(QStringLiteral("run %1: no tone").arg(run)));
            if (run % 2)
                QVERIFY2(program.window.closeByMenu(), qPrintable(QStringLiteral("run %1: the menu did not open").arg(run)));
            else
                program.window.closeByKey();
            int code = -1;
            QVERIFY2(program.waitForExit(&code), qPrintable(QStringLiteral("run %1: did not end").arg(run)));
            QVERIFY2(code == 0, qPrintable(QStringLiteral("run %1: exit code %2").arg(run).arg(code)));
        }
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program_x11.moc"
