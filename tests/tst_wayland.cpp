// The program on a Wayland desktop (weston, started by with-weston.sh): natively on Qt's Wayland
// plugin, where Qt draws the title bars and the compositor may not be crossed, and in a session that
// also has an X display, where the program must choose X11 by itself.
//
// The native run is this executable started again as the program (argument "program"): the real
// start-up and message loop with a scripted user, who opens both information windows, asks for every
// window to be maximised and made full-screen the way Qt's title bar asks (QWindow::setWindowStates),
// plays a tone and closes the main window when the test says so. A protocol error would end it with
// exit code 1 at the next round trip to the compositor.

#include "app/Forms.h"
#include "app/Program.h"
#include "runtime/Application.h"
#include "tests/support/ProgramWindow.h"
#include "tests/support/QuietLog.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneBytes.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Qt's Wayland plugin has Mesa's driver loaded for EGL, and it is unloaded again at exit; a leak report
// from inside it would then name no module, and no line of tests/lsan.supp could match it. Nothing in
// this test's processes is unloaded, so the report names the library it comes from.
extern "C" int dlclose(void*)
{
    return 0;
}

namespace {

// --- the program, scripted --------------------------------------------------------------------------

void report(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

[[noreturn]] void giveUp(const QString& why)
{
    report(QStringLiteral("FAILED %1").arg(why));
    std::fflush(stdout);
    _exit(3);
}

// Two round trips on a queue of our own: the first has the compositor read every request sent so far,
// the second comes back only after the configure events it scheduled for them have been sent.
void compositorRoundTrips()
{
    auto* display = static_cast<wl_display*>(
        QGuiApplication::platformNativeInterface()->nativeResourceForIntegration("wl_display"));
    if (!display)
        giveUp(QStringLiteral("no wl_display"));
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    static const wl_callback_listener listener = {[](void* done, wl_callback*, uint32_t) { *static_cast<bool*>(done) = true; }};
    for (int i = 0; i < 2; ++i) {
        bool done = false;
        wl_callback* callback = wl_display_sync(wrapper);
        wl_callback_add_listener(callback, &listener, &done);
        while (!done) {
            if (wl_display_dispatch_queue(display, queue) < 0)
                giveUp(QStringLiteral("the Wayland connection failed: %1").arg(QString::fromLocal8Bit(std::strerror(wl_display_get_error(display)))));
        }
        wl_callback_destroy(callback);
    }
    wl_proxy_wrapper_destroy(wrapper);
    wl_event_queue_destroy(queue);
}

// Until the compositor has answered, Qt has applied the answer and drawn the window once more.
void settle(QWidget* window)
{
    compositorRoundTrips();
    QCoreApplication::processEvents();
    window->repaint();
    compositorRoundTrips();
    QCoreApplication::processEvents();
}

QString sizeOf(const QWidget* window)
{
    return QStringLiteral("%1x%2").arg(window->width()).arg(window->height());
}

void waitExposed(QWidget* window, const char* name)
{
    if (!QTest::qWaitForWindowExposed(window, 10000))
        giveUp(QStringLiteral("%1 was not shown").arg(QLatin1String(name)));
}

void script()
{
    report(QStringLiteral("platform %1").arg(QGuiApplication::platformName()));
    waitExposed(Form1, "the main window");
    Form1->N2->trigger(); // 説明
    waitExposed(Form3, "the description window");
    Form1->N3->trigger(); // バージョン情報
    waitExposed(Form2, "the version dialog");

    const struct {
        const char* name;
        QWidget* window;
    } windows[] = {{"main", Form1}, {"version", Form2}, {"description", Form3}};
    for (const auto& [name, window] : windows) {
        for (const Qt::WindowState state : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
            const QString before = sizeOf(window);
            window->windowHandle()->setWindowStates(state); // what Qt's title bar does
            settle(window);
            report(QStringLiteral("%1 %2 %3 -> %4")
                       .arg(QLatin1String(name), state == Qt::WindowMaximized ? QStringLiteral("maximise")
                                                                              : QStringLiteral("full-screen"),
                            before, sizeOf(window)));
            window->windowHandle()->setWindowStates(Qt::WindowNoState);
            window->showNormal();
            settle(window);
        }
    }
    // Chosen again from the menu: shown, and in front where the compositor lets it be.
    Form1->N2->trigger();
    Form1->N3->trigger();
    settle(Form2);
    report(QStringLiteral("shown again %1 %2").arg(Form3->isVisible()).arg(Form2->isVisible()));

    Form1->RadioButton1->setChecked(true);
    Form1->Button1->click();
    report(QStringLiteral("playing %1").arg(Form1->Button1->text()));

    // The test closes the main window once it has heard the tone.
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, Form1);
    QObject::connect(input, &QSocketNotifier::activated, Form1, [input] {
        char line[64] = {};
        if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0 || std::strncmp(line, "close", 5) == 0) {
            input->setEnabled(false);
            Form1->close();
        }
    });
}

int runScriptedProgram(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.formCreated = [](QWidget*) {
        if (Form1 && Form2 && Form3)
            QTimer::singleShot(0, Form1, script);
    };
    return runProgram(application);
}

// --- the tests ---------------------------------------------------------------------------------------

QString self;

} // namespace

class TestWayland : public QObject {
    Q_OBJECT

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"), "run by with-weston.sh");
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run by with-x11.sh");
        QVERIFY2(SoundServer::shared().captured() > 0, "the test sound server is not running");
    }

    void nativeWaylandSurvivesEveryWindowRequest()
    {
        SoundServer& sound = SoundServer::shared();
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("WESTON_RUNTIME_DIR"));
        env.insert(QStringLiteral("PULSE_SERVER"), sound.address());
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::SeparateChannels);
        const qint64 before = sound.captured();
        program.start(self, {QStringLiteral("program")});
        QVERIFY(program.waitForStarted());

        QStringList lines;
        QElapsedTimer timer;
        timer.start();
        while (!lines.contains(QStringLiteral("playing 停止")) && program.state() == QProcess::Running &&
               timer.elapsed() < 60000) {
            program.waitForReadyRead(200);
            while (program.canReadLine())
                lines << QString::fromUtf8(program.readLine()).trimmed();
        }
        const QString seen = lines.join(QLatin1Char('\n'));
        QVERIFY2(lines.contains(QStringLiteral("playing 停止")),
                 qPrintable(seen + QLatin1Char('\n') + QString::fromLocal8Bit(program.readAllStandardError())));
        QVERIFY2(lines.contains(QStringLiteral("platform wayland")), qPrintable(seen));

        // The fixed windows keep their size; the description window may grow, and is back afterwards.
        const QRegularExpression request(QStringLiteral("^(\\w+) (maximise|full-screen) (\\S+) -> (\\S+)$"));
        int requests = 0;
        for (const QString& line : lines) {
            const QRegularExpressionMatch m = request.match(line);
            if (!m.hasMatch())
                continue;
            ++requests;
            if (m.captured(1) != QLatin1String("description"))
                QVERIFY2(m.captured(3) == m.captured(4), qPrintable(line));
        }
        QCOMPARE(requests, 6);
        QVERIFY2(lines.contains(QStringLiteral("shown again 1 1")), qPrintable(seen));

        // The first tone, byte for byte, on the sound server.
        const std::optional<qint64> onset = sound.waitForSound(before, 16000, 15000);
        QVERIFY(onset);
        QCOMPARE(sound.capture(*onset, 16000), toneBytes(FrequencyChoice::MidAlpha));

        program.write("close\n");
        QVERIFY(program.waitForFinished(15000));
        const QByteArray errors = program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, errors.constData());
        QVERIFY2(errors.isEmpty(), errors.constData());
    }

    // A Wayland session with XWayland: both displays there, nothing chosen.
    void prefersX11WhereBothAreThere()
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("WESTON_RUNTIME_DIR"));
        env.insert(QStringLiteral("PULSE_SERVER"), SoundServer::shared().address());
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(VERUMINA_BINARY), {});
        QVERIFY(program.waitForStarted());

        QString window;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(window = xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(program.processId()),
                                "--name", "^ヴェルミナ$"})).isEmpty() ||
                program.state() != QProcess::Running,
            20000);
        QVERIFY2(!window.isEmpty(), "no window on the X display");
        xdotool({"windowactivate", "--sync", window});
        xdotool({"key", "alt+F4"});
        QVERIFY(program.waitForFinished(15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QByteArray output = program.readAll();
        QVERIFY2(output.isEmpty(), output.constData());
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "program") == 0) {
        int programArgc = 1;
        return runScriptedProgram(programArgc, argv);
    }
    QCoreApplication application(argc, argv);
    self = QCoreApplication::applicationFilePath();
    TestWayland test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland.moc"
