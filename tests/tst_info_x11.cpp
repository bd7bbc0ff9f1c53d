// The version dialog and the description window under a real window manager (Xvfb + openbox):
// placement, frame, task-bar hint, stacking, activation, minimising, closing, and the faces the
// fonts resolve to. What the window manager did is read back from the X server itself.

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QProcess>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktop/Fonts.h"
#include "info/Unit2.h"
#include "info/Unit3.h"
#include "tests/support/QuietLog.h"

namespace {

// --- reading the X server ------------------------------------------------------------------------

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t *connection()
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow()
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
}

xcb_atom_t atom(const char *name)
{
    const auto cookie = xcb_intern_atom(connection(), 0, uint16_t(std::strlen(name)), name);
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection(), cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QList<uint32_t> property32(xcb_window_t window, const char *name, xcb_atom_t type)
{
    const auto cookie = xcb_get_property(connection(), 0, window, atom(name), type, 0, 4096);
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection(), cookie, nullptr));
    QList<uint32_t> values;
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
        for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
            values << data[i];
    }
    return values;
}

xcb_window_t windowOf(const QWidget *widget)
{
    return xcb_window_t(widget->winId());
}

bool hasAtom(const QWidget *widget, const char *property, const char *value)
{
    return property32(windowOf(widget), property, XCB_ATOM_ATOM).contains(atom(value));
}

// ICCCM WM_STATE, set by the window manager: absent once it has let go of a hidden window.
enum class WmState { Withdrawn = 0, Normal = 1, Iconic = 3 };

WmState wmState(const QWidget *widget)
{
    const QList<uint32_t> state = property32(windowOf(widget), "WM_STATE", atom("WM_STATE"));
    return state.isEmpty() ? WmState::Withdrawn : WmState(state.first());
}

// The client area on the screen, as the X server has it.
QRect clientOnScreen(const QWidget *widget)
{
    xcb_connection_t *c = connection();
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, windowOf(widget)), nullptr));
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, windowOf(widget), rootWindow(), 0, 0), nullptr));
    if (!geometry || !origin)
        return {};
    return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

// The frame around it, from the extents the window manager publishes (left, right, top, bottom).
QRect frameOnScreen(const QWidget *widget)
{
    const QList<uint32_t> extents = property32(windowOf(widget), "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    if (extents.size() != 4)
        return {};
    return clientOnScreen(widget).adjusted(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
}

xcb_window_t activeWindow()
{
    const QList<uint32_t> active = property32(rootWindow(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    return active.isEmpty() ? xcb_window_t(XCB_WINDOW_NONE) : active.first();
}

// Index in the window manager's bottom-to-top stacking list; -1 if it is not there.
qsizetype stackingIndex(const QWidget *widget)
{
    return property32(rootWindow(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW).indexOf(windowOf(widget));
}

// A request to the window manager the way a pager or a window decoration makes it.
void sendToWindowManager(const QWidget *widget, const char *message, std::array<uint32_t, 5> data)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = windowOf(widget);
    event.type = atom(message);
    for (size_t i = 0; i < data.size(); ++i)
        event.data.data32[i] = data[i];
    xcb_send_event(connection(), 0, rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(connection());
}

// Where the user drags a window to: its frame's top-left corner, and for a sizeable window the
// client size the user dragged the frame to.
void dragWindow(const QWidget *widget, QPoint frameTopLeft, QSize client = {})
{
    constexpr uint32_t northWestGravity = 1, x = 1u << 8, y = 1u << 9, width = 1u << 10, height = 1u << 11;
    constexpr uint32_t fromUser = 2u << 12;
    uint32_t flags = northWestGravity | x | y | fromUser;
    if (client.isValid())
        flags |= width | height;
    sendToWindowManager(widget, "_NET_MOVERESIZE_WINDOW",
                        {flags, uint32_t(frameTopLeft.x()), uint32_t(frameTopLeft.y()),
                         uint32_t(client.width()), uint32_t(client.height())});
}

struct SizeHints {
    QSize minimum, maximum;
};

// WM_NORMAL_HINTS: flags, x, y, width, height, then min width/height and max width/height.
SizeHints normalHints(const QWidget *widget)
{
    const QList<uint32_t> hints = property32(windowOf(widget), "WM_NORMAL_HINTS", atom("WM_SIZE_HINTS"));
    if (hints.size() < 9)
        return {};
    constexpr uint32_t minSize = 1u << 4, maxSize = 1u << 5;
    SizeHints result;
    if (hints[0] & minSize)
        result.minimum = QSize(int(hints[5]), int(hints[6]));
    if (hints[0] & maxSize)
        result.maximum = QSize(int(hints[7]), int(hints[8]));
    return result;
}

// --- the windows under test ----------------------------------------------------------------------

// A stand-in for the main window, the windows' parent, with the secondary windows created the way
// start-up creates them.
struct Application {
    QWidget main;
    QPointer<TForm2> dialog = new TForm2(&main);
    QPointer<TForm3> description = new TForm3(&main);

    Application()
    {
        main.setWindowTitle(QStringLiteral("main"));
        main.setGeometry(40, 40, 300, 200);
    }

    QWidget *form(const QString &which) const
    {
        return which == QLatin1String("version") ? static_cast<QWidget *>(dialog.data()) : description.data();
    }

    static void show(QWidget *form)
    {
        if (auto *d = qobject_cast<TForm2 *>(form))
            d->Show();
        else
            static_cast<TForm3 *>(form)->Show();
    }
};

// Mapped and decorated by the window manager.
bool waitManaged(QWidget *window)
{
    return QTest::qWaitFor([&] { return wmState(window) == WmState::Normal && frameOnScreen(window).isValid(); },
                           10000);
}

bool showManaged(QWidget *window)
{
    Application::show(window);
    return waitManaged(window) && QTest::qWaitFor([&] { return window->isActiveWindow(); }, 10000);
}

bool hideWithdrawn(QWidget *window)
{
    window->close();
    return !window->isVisible() && QTest::qWaitFor([&] { return wmState(window) == WmState::Withdrawn; }, 10000);
}

// An unrelated window of the same application that can cover the others and take the focus.
struct Witness : QWidget {
    Witness()
    {
        setWindowTitle(QStringLiteral("witness"));
        setGeometry(300, 100, 900, 500);
    }
    bool bringForward()
    {
        show();
        raise();
        activateWindow();
        return QTest::qWaitFor([&] { return isActiveWindow() && activeWindow() == windowOf(this); }, 10000);
    }
};

} // namespace

class TestInfoX11 : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { failOnUnexpectedWarnings(); }
    void placedAtFirstShowing_data();
    void placedAtFirstShowing();
    void framesAndCaptionButtons_data();
    void framesAndCaptionButtons();
    void offTheTaskbar_data();
    void offTheTaskbar();
    void comesBackWhereLeft_data();
    void comesBackWhereLeft();
    void showInFrontAndActive_data();
    void showInFrontAndActive();
    void minimisedStaysMinimised_data();
    void minimisedStaysMinimised();
    void minimisesWithTheMainWindow_data();
    void minimisesWithTheMainWindow();
    void closingOnlyHides_data();
    void closingOnlyHides();
    void fontsResolveToProportionalJapaneseFaces_data();
    void fontsResolveToProportionalJapaneseFaces();
};

void TestInfoX11::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(connection());
    QVERIFY2(!property32(rootWindow(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).isEmpty(),
             "no window manager");
    installFontSubstitutes(); // as start-up does, before any window is made
}

// One row for each information window, by the name Application::form() knows it by.
static void addBothWindows()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("version dialog") << "version";
    QTest::newRow("description window") << "description";
}

void TestInfoX11::placedAtFirstShowing_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QPoint>("frameTopLeft");
    QTest::addColumn<QSize>("client");
    QTest::newRow("version dialog") << "version" << QPoint(494, 177) << QSize(244, 130);
    // openbox's frame is thinner than the 4-pixel border and 19-pixel caption bar the layout was
    // made for; the text box keeps its laid-out 521 by 232, so the text wraps as it was set.
    QTest::newRow("description window") << "description" << QPoint(605, 141) << QSize(521, 232);
}

void TestInfoX11::placedAtFirstShowing()
{
    QFETCH(QString, which);
    QFETCH(QPoint, frameTopLeft);
    QFETCH(QSize, client);
    Application app;
    app.main.show();
    QVERIFY(waitManaged(&app.main));
    QWidget *form = app.form(which);
    QVERIFY(!form->isVisible());

    QVERIFY(showManaged(form));
    QCOMPARE(frameOnScreen(form).topLeft(), frameTopLeft);
    QCOMPARE(clientOnScreen(form).size(), client);
    QVERIFY(!form->isMinimized() && !form->isMaximized());
    // It belongs to the main window: the window manager keeps it with it.
    QCOMPARE(property32(windowOf(form), "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW),
             QList<uint32_t>{windowOf(&app.main)});
}

void TestInfoX11::framesAndCaptionButtons_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("sizeable");
    QTest::newRow("version dialog") << "version" << false;
    QTest::newRow("description window") << "description" << true;
}

void TestInfoX11::framesAndCaptionButtons()
{
    QFETCH(QString, which);
    QFETCH(bool, sizeable);
    Application app;
    app.main.show();
    QWidget *form = app.form(which);
    QVERIFY(showManaged(form));

    // What the window manager allows, as it publishes it.
    const char *const always[] = {"_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE"};
    for (const char *action : always)
        QVERIFY2(hasAtom(form, "_NET_WM_ALLOWED_ACTIONS", action), action);
    const char *const onlySizeable[] = {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                        "_NET_WM_ACTION_MAXIMIZE_VERT"};
    for (const char *action : onlySizeable)
        QVERIFY2(hasAtom(form, "_NET_WM_ALLOWED_ACTIONS", action) == sizeable, action);

    const SizeHints hints = normalHints(form);
    if (sizeable) {
        QVERIFY(!hints.maximum.isValid() || hints.maximum.width() > 4000);
    } else {
        QCOMPARE(hints.minimum, QSize(244, 130));
        QCOMPARE(hints.maximum, QSize(244, 130));
    }

    if (sizeable) {
        // Maximised, the text box fills the maximised client area.
        sendToWindowManager(form, "_NET_WM_STATE",
                            {1, atom("_NET_WM_STATE_MAXIMIZED_HORZ"), atom("_NET_WM_STATE_MAXIMIZED_VERT"), 2, 0});
        QTRY_VERIFY_WITH_TIMEOUT(form->isMaximized(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(clientOnScreen(form).width() > 1000, 10000);
        auto *description = static_cast<TForm3 *>(form);
        QTRY_COMPARE_WITH_TIMEOUT(description->Memo1->size(), clientOnScreen(form).size(), 10000);
    }
}

void TestInfoX11::offTheTaskbar_data()
{
    addBothWindows();
}

void TestInfoX11::offTheTaskbar()
{
    QFETCH(QString, which);
    Application app;
    app.main.show();
    QVERIFY(waitManaged(&app.main));
    QWidget *form = app.form(which);

    QVERIFY(showManaged(form));
    QVERIFY(hasAtom(form, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
    QVERIFY(hasAtom(form, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"));
    // The main window keeps its button.
    QVERIFY(!hasAtom(&app.main, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));

    // openbox deletes the state of a window it lets go of; the next showing must set it again.
    QVERIFY(hideWithdrawn(form));
    QVERIFY(showManaged(form));
    QVERIFY(hasAtom(form, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
    QVERIFY(hasAtom(form, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"));
}

void TestInfoX11::comesBackWhereLeft_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QPoint>("frameTopLeft");
    QTest::addColumn<QSize>("client");
    QTest::newRow("version dialog") << "version" << QPoint(150, 600) << QSize(244, 130);
    QTest::newRow("description window") << "description" << QPoint(210, 330) << QSize(380, 170);
}

void TestInfoX11::comesBackWhereLeft()
{
    QFETCH(QString, which);
    QFETCH(QPoint, frameTopLeft);
    QFETCH(QSize, client);
    Application app;
    app.main.show();
    QWidget *form = app.form(which);
    QVERIFY(showManaged(form));

    const bool sizeable = which == QLatin1String("description");
    dragWindow(form, frameTopLeft, sizeable ? client : QSize());
    QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(form).topLeft(), frameTopLeft, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(clientOnScreen(form).size(), client, 10000);
    // The program learns of the move from the window manager's notice, as after a drag.
    QTRY_COMPARE_WITH_TIMEOUT(form->frameGeometry().topLeft(), frameTopLeft, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(form->size(), client, 10000);

    QVERIFY(hideWithdrawn(form));
    QVERIFY(showManaged(form));
    QCOMPARE(frameOnScreen(form).topLeft(), frameTopLeft);
    QCOMPARE(clientOnScreen(form).size(), client);
}

void TestInfoX11::showInFrontAndActive_data()
{
    addBothWindows();
}

void TestInfoX11::showInFrontAndActive()
{
    QFETCH(QString, which);
    Application app;
    app.main.show();
    QVERIFY(waitManaged(&app.main));
    QWidget *form = app.form(which);

    // Chosen twice from the menu: one window, in front and active.
    Application::show(form);
    Application::show(form);
    QVERIFY(waitManaged(form));
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), windowOf(form), 10000);
    // Qt learns of it from the focus event that follows, which a busy machine may deliver later.
    QTRY_VERIFY_WITH_TIMEOUT(form->isActiveWindow(), 10000);
    QCOMPARE(property32(rootWindow(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW).count(windowOf(form)), 1);
    QList<QWidget *> shown;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            shown << window;
    }
    QCOMPARE(shown.size(), 2); // the main window and this one
    QVERIFY(shown.contains(form));

    // Covered by another window and no longer active, it comes to the front again.
    Witness witness;
    QVERIFY(witness.bringForward());
    QTRY_VERIFY_WITH_TIMEOUT(stackingIndex(&witness) > stackingIndex(form), 10000);
    Application::show(form);
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), windowOf(form), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(stackingIndex(form) > stackingIndex(&witness), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(form->isActiveWindow(), 10000);
    QVERIFY(form->isVisible());
}

void TestInfoX11::minimisedStaysMinimised_data()
{
    addBothWindows();
}

void TestInfoX11::minimisedStaysMinimised()
{
    QFETCH(QString, which);
    Application app;
    app.main.show();
    QVERIFY(waitManaged(&app.main));
    QWidget *form = app.form(which);
    QVERIFY(showManaged(form));

    // The user minimises it (the minimise box asks the window manager just as this does).
    form->showMinimized();
    QTRY_COMPARE_WITH_TIMEOUT(wmState(form), WmState::Iconic, 10000);

    Application::show(form);
    // Anything the window manager made of that request is done before it activates a window
    // asked for later.
    Witness witness;
    QVERIFY(witness.bringForward());
    QCOMPARE(wmState(form), WmState::Iconic);
    QVERIFY(form->isMinimized());
    QVERIFY(form->isVisible());
}

void TestInfoX11::minimisesWithTheMainWindow_data()
{
    addBothWindows();
}

void TestInfoX11::minimisesWithTheMainWindow()
{
    QFETCH(QString, which);
    Application app;
    app.main.show();
    QVERIFY(waitManaged(&app.main));
    QWidget *form = app.form(which);
    QVERIFY(showManaged(form));

    app.main.showMinimized();
    QTRY_COMPARE_WITH_TIMEOUT(wmState(&app.main), WmState::Iconic, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(wmState(form), WmState::Iconic, 10000);

    app.main.showNormal();
    QTRY_COMPARE_WITH_TIMEOUT(wmState(&app.main), WmState::Normal, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(wmState(form), WmState::Normal, 10000);
    QVERIFY(form->isVisible());
}

void TestInfoX11::closingOnlyHides_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("how");
    QTest::newRow("version dialog, close box") << "version" << "close box";
    QTest::newRow("version dialog, Alt+F4") << "version" << "Alt+F4";
    QTest::newRow("description window, close box") << "description" << "close box";
    QTest::newRow("description window, Alt+F4") << "description" << "Alt+F4";
}

void TestInfoX11::closingOnlyHides()
{
    QFETCH(QString, which);
    QFETCH(QString, how);
    Application app;
    app.main.show();
    QVERIFY(waitManaged(&app.main));
    QPointer<QWidget> form = app.form(which);
    QVERIFY(showManaged(form));
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), windowOf(form), 10000);

    if (how == QLatin1String("close box")) {
        // What the close box does: the window manager asks the window to close.
        sendToWindowManager(form, "_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, 2, 0, 0, 0});
    } else {
        // openbox binds Alt+F4 to closing the active window.
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")}), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form.isNull());
    QVERIFY(app.main.isVisible());

    QVERIFY(showManaged(form));
}

void TestInfoX11::fontsResolveToProportionalJapaneseFaces_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QStringList>("faces");
    const QStringList sans{QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")};
    const QStringList serif{QStringLiteral("IPAPMincho"), QStringLiteral("Noto Serif CJK JP")};
    QTest::newRow("version dialog") << "version dialog" << sans;
    QTest::newRow("Label2") << "Label2" << serif;
    QTest::newRow("Button1") << "Button1" << sans;
    QTest::newRow("Memo1") << "Memo1" << sans;
}

void TestInfoX11::fontsResolveToProportionalJapaneseFaces()
{
    QFETCH(QString, widget);
    QFETCH(QStringList, faces);
    Application app;
    const QMap<QString, QWidget *> widgets{
        {"version dialog", app.dialog}, {"Label2", app.dialog->Label2},
        {"Button1", app.dialog->Button1}, {"Memo1", app.description->Memo1}};
    const QFont font = widgets.value(widget)->font();
    const QFontInfo resolved(font);
    QVERIFY2(faces.contains(resolved.family()), qPrintable(resolved.family()));
    QVERIFY(!resolved.fixedPitch());
    QCOMPARE(resolved.pixelSize(), 12);
    // Proportional in fact: a narrow letter takes less room than a wide one.
    const QFontMetrics metrics(font);
    QVERIFY(metrics.horizontalAdvance(QLatin1Char('i')) < metrics.horizontalAdvance(QLatin1Char('W')));
}

QTEST_MAIN(TestInfoX11)
#include "tst_info_x11.moc"
