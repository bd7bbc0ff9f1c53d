// The windows as a screen reader and a keyboard-only user meet them on Windows, read in-process: wine
// has no UI Automation client to read them from outside (tests/tst_accessibility_x11.py does that on
// Linux, through AT-SPI). Accessibility is switched on the way a screen reader does it, by asking the
// main window for its UI Automation provider (WM_GETOBJECT); what Qt hands the platform is read through
// QAccessible: every control's name, role and state, the information windows' descriptions, the new
// caption of 再生/停止 and the name-change event that announces it. Keys are typed through SendInput, so
// they take Windows' own way (WM_KEYDOWN, WM_SYSKEYDOWN for F10) into Qt; hence this suite runs alone.

#include "app/Forms.h"
#include "runtime/Application.h"
#include "tests/support/RecordingWaveOut.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QEventLoop>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include <windows.h>

#include <memory>
#include <vector>

namespace {

// The object a UI Automation client asks a window for (UiaRootObjectId; its header does not build as
// C++ with this MinGW).
constexpr LPARAM kUiaRootObjectId = -25;

const QString kMainTitle = QStringLiteral(u"ヴェルミナ");
const QString kDescriptionTitle = QStringLiteral(u"ヴェルミナ\u3000説明");
const QString kVersionTitle = QStringLiteral(u"バ\u30FCジョン情報");
const QString kVersionText = QStringLiteral(u"ヴェルミナ\uFF0B\u03B1\u3000Ver.0.9.2");
const QStringList kTones = {QStringLiteral(u"ミッド\u03B1(10Hz)"), QStringLiteral(u"\u03B1\uFF13(12Hz)"),
                            QStringLiteral(u"\u03B1\uFF11(8Hz)")};
const QString kPlay = QStringLiteral(u"再生");
const QString kStop = QStringLiteral(u"停止");

QAccessibleInterface* accessible(QObject* object)
{
    return QAccessible::queryAccessibleInterface(object);
}

QAccessible::State stateOf(QObject* object)
{
    QAccessibleInterface* accessibleObject = accessible(object);
    return accessibleObject ? accessibleObject->state() : QAccessible::State();
}

// The first descendant with the role (and the name, where given), depth first, as a screen reader
// walks the tree.
QAccessibleInterface* find(QAccessibleInterface* root, QAccessible::Role role, const QString& name = {})
{
    for (int i = 0; root && i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        if (!child)
            continue;
        if (child->role() == role && (name.isNull() || child->text(QAccessible::Name) == name))
            return child;
        if (QAccessibleInterface* found = find(child, role, name))
            return found;
    }
    return nullptr;
}

QStringList childNames(QAccessibleInterface* parent, QAccessible::Role role)
{
    QStringList names;
    for (int i = 0; parent && i < parent->childCount(); ++i) {
        if (parent->child(i) && parent->child(i)->role() == role)
            names << parent->child(i)->text(QAccessible::Name);
    }
    return names;
}

void pressAction(QAccessibleInterface* accessibleObject)
{
    QAccessibleActionInterface* actions = accessibleObject->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
}

// One key pressed and let go, through the system's input queue, to the window in the foreground.
void typeKey(WORD key, bool extended = false)
{
    INPUT input[2] = {};
    for (INPUT& event : input) {
        event.type = INPUT_KEYBOARD;
        event.ki.wVk = key;
        event.ki.wScan = WORD(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
        event.ki.dwFlags = extended ? KEYEVENTF_EXTENDEDKEY : 0;
    }
    input[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    QCOMPARE(SendInput(2, input, sizeof(INPUT)), 2u);
}

// Every event Qt hands to the platform's accessibility, with the name its object had then.
struct Announcement {
    QAccessible::Event type;
    QObject* object;
    QString name;
};
std::vector<Announcement> announcements;

void record(QAccessibleEvent* event)
{
    QAccessibleInterface* accessibleObject = event->accessibleInterface();
    announcements.push_back({event->type(), event->object(), accessibleObject ? accessibleObject->text(QAccessible::Name) : QString()});
}

bool announced(QAccessible::Event type, QObject* object, const QString& name)
{
    for (const Announcement& a : announcements) {
        if (a.type == type && a.object == object && a.name == name)
            return true;
    }
    return false;
}

} // namespace

class TestAccessibilityWindows : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;
    std::unique_ptr<TForm1> form;
    QAccessible::UpdateHandler previousHandler = nullptr;

    void activate(QWidget* window)
    {
        window->activateWindow();
        const auto handle = reinterpret_cast<HWND>(window->winId());
        QTRY_VERIFY(GetForegroundWindow() == handle && window->isActiveWindow());
    }

    void keys(std::initializer_list<WORD> keys)
    {
        for (WORD key : keys)
            typeKey(key);
    }

    void assertToneChosen(int index)
    {
        QRadioButton* const tones[] = {form->RadioButton1, form->RadioButton2, form->RadioButton3};
        for (int i = 0; i < 3; ++i) {
            QTRY_COMPARE(bool(stateOf(tones[i]).checked), i == index);
            QTRY_COMPARE(bool(stateOf(tones[i]).focused), i == index);
        }
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("windows"));
        previousHandler = QAccessible::installUpdateHandler(record);
    }

    void cleanupTestCase() { QAccessible::installUpdateHandler(previousHandler); }

    void init()
    {
        wave = RecordingWaveOut{};
        form = std::make_unique<TForm1>(nullptr, &wave);
        Form2 = new TForm2(form.get());
        Form3 = new TForm3(form.get());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // A screen reader asks the window for its UI Automation provider, which switches Qt's
        // accessibility on.
        const auto handle = reinterpret_cast<HWND>(form->winId());
        QVERIFY(SendMessageW(handle, WM_GETOBJECT, 0, kUiaRootObjectId) != 0);
        QTRY_VERIFY(QAccessible::isActive());
        activate(form.get());
        QTRY_VERIFY(stateOf(form->Button1).focused);
        announcements.clear();
    }

    void cleanup()
    {
        form.reset(); // the information windows go with it
        Form2 = nullptr;
        Form3 = nullptr;
    }

    void mainWindow()
    {
        QAccessibleInterface* window = accessible(form.get());
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name), kMainTitle);

        QAccessibleInterface* button = find(window, QAccessible::PushButton);
        QVERIFY(button);
        QCOMPARE(button->text(QAccessible::Name), kPlay);
        QVERIFY(button->state().focusable);
        QVERIFY(button->state().focused);

        // The tones are a group with a name, in their order, the middle one chosen.
        QAccessibleInterface* group = accessible(form->ClientArea);
        QCOMPARE(group->role(), QAccessible::Client);
        QCOMPARE(group->text(QAccessible::Name), QStringLiteral(u"周波数"));
        QCOMPARE(childNames(group, QAccessible::RadioButton), kTones);
        QRadioButton* const tones[] = {form->RadioButton1, form->RadioButton2, form->RadioButton3};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(accessible(tones[i])->parent(), group);
            QCOMPARE(bool(stateOf(tones[i]).checked), i == 1);
            QVERIFY(stateOf(tones[i]).checkable);
        }

        QAccessibleInterface* menuBar = find(window, QAccessible::MenuBar);
        QVERIFY(menuBar);
        QVERIFY(find(menuBar, QAccessible::MenuItem, QStringLiteral(u"設定")));
        QCOMPARE(childNames(accessible(form->N1), QAccessible::MenuItem),
                 (QStringList{QStringLiteral(u"説明"), kVersionTitle, QStringLiteral(u"終了")}));
        QCOMPARE(accessible(form->N1)->role(), QAccessible::PopupMenu);
    }

    void informationWindows()
    {
        pressAction(find(accessible(form->N1), QAccessible::MenuItem, QStringLiteral(u"説明")));
        QAccessibleInterface* description = accessible(Form3);
        QTRY_VERIFY(description->state().active);
        // A dialog whose description is the text, read with its title when it opens.
        QCOMPARE(description->role(), QAccessible::Dialog);
        QCOMPARE(description->text(QAccessible::Name), kDescriptionTitle);
        QAccessibleInterface* memo = find(description, QAccessible::EditableText);
        QVERIFY(memo);
        QCOMPARE(memo->text(QAccessible::Name), QStringLiteral(u"説明"));
        QAccessibleTextInterface* text = memo->textInterface();
        QVERIFY(text);
        const QString content = text->text(0, text->characterCount());
        QCOMPARE(content.split(QLatin1Char('\n')).size(), 18);
        QVERIFY(content.startsWith(QStringLiteral(u"ドイツの精神科医")));
        QCOMPARE(description->text(QAccessible::Description), content);
        // Read-only, multi-line, focused, the caret after the last line and nothing selected.
        QTRY_VERIFY(memo->state().focused);
        QVERIFY(memo->state().multiLine);
        QVERIFY(memo->state().readOnly);
        QVERIFY(!memo->state().editable);
        QCOMPARE(text->cursorPosition(), text->characterCount());
        QCOMPARE(text->selectionCount(), 0);

        pressAction(find(accessible(form->N1), QAccessible::MenuItem, kVersionTitle));
        QAccessibleInterface* version = accessible(Form2);
        QTRY_VERIFY(version->state().active);
        QCOMPARE(version->role(), QAccessible::Dialog);
        QCOMPARE(version->text(QAccessible::Name), kVersionTitle);
        QCOMPARE(version->text(QAccessible::Description), kVersionText);
        QAccessibleInterface* ok = find(version, QAccessible::PushButton, QStringLiteral("OK"));
        QVERIFY(ok);
        QTRY_VERIFY(ok->state().focused);
    }

    void pressThroughTheAccessibleAction()
    {
        // The action clicks the button as a user does, once its pressed look has been shown.
        QAccessibleInterface* button = accessible(form->Button1);
        pressAction(button);
        QTRY_COMPARE(button->text(QAccessible::Name), kStop);
        QVERIFY(form->Timer1->Enabled());
        // The change is announced with the new caption itself, which is what a screen reader speaks.
        QVERIFY(announced(QAccessible::NameChanged, form->Button1, kStop));

        pressAction(button);
        QTRY_COMPARE(button->text(QAccessible::Name), kPlay);
        QVERIFY(!form->Timer1->Enabled());
        QVERIFY(announced(QAccessible::NameChanged, form->Button1, kPlay));
    }

    void enterAndSpacePressTheFocusedButton()
    {
        struct Key {
            WORD key;
            bool extended;
            const char* name;
        };
        QString caption = kPlay;
        for (const Key& key : {Key{VK_RETURN, false, "Enter"}, Key{VK_SPACE, false, "Space"},
                               Key{VK_RETURN, true, "Enter on the keypad"}, Key{VK_RETURN, false, "Enter"}}) {
            caption = caption == kPlay ? kStop : kPlay;
            typeKey(key.key, key.extended);
            QTRY_VERIFY2(accessible(form->Button1)->text(QAccessible::Name) == caption, key.name);
            QVERIFY2(announced(QAccessible::NameChanged, form->Button1, caption), key.name);
            QVERIFY2(stateOf(form->Button1).focused, key.name);
        }
    }

    void arrowKeysMoveRoundTheTones()
    {
        typeKey(VK_TAB); // from 再生 to the chosen tone
        assertToneChosen(1);
        const std::pair<WORD, int> steps[] = {{VK_RIGHT, 2}, {VK_RIGHT, 0}, {VK_DOWN, 1}, {VK_DOWN, 2}, {VK_DOWN, 0},
                                              {VK_LEFT, 2},  {VK_UP, 1},    {VK_UP, 0},   {VK_LEFT, 2}};
        for (const auto& [key, index] : steps) {
            typeKey(key);
            assertToneChosen(index);
        }
    }

    void f10ThenArrowsAndEnterReachEveryMenuItem_data()
    {
        QTest::addColumn<int>("downs");
        QTest::addColumn<QString>("window");
        QTest::newRow("説明") << 1 << "description";
        QTest::newRow("バージョン情報") << 2 << "version";
        QTest::newRow("終了") << 3 << "";
    }

    void f10ThenArrowsAndEnterReachEveryMenuItem()
    {
        QFETCH(int, downs);
        QFETCH(QString, window);
        typeKey(VK_F10);
        for (int i = 0; i < downs; ++i)
            typeKey(VK_DOWN);
        if (window.isEmpty()) {
            // 終了 ends the program: the main window closes and the event loop is told to end with 0.
            QEventLoop loop;
            QTimer::singleShot(15000, &loop, [&loop] { loop.exit(1); });
            typeKey(VK_RETURN);
            QCOMPARE(loop.exec(), 0);
            QVERIFY(!form->isVisible());
            return;
        }
        typeKey(VK_RETURN);
        QWidget* const opened = window == QLatin1String("description") ? static_cast<QWidget*>(Form3)
                                                                        : static_cast<QWidget*>(Form2);
        QTRY_VERIFY(stateOf(opened).active);
        QVERIFY(opened->isVisible());
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.Initialize();
    TestAccessibilityWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_accessibility_windows.moc"
