#!/usr/bin/python3
"""The built program as a screen reader and a keyboard-only user meet it.

Runs on an X server with a window manager (tests/support/with-x11.sh) inside a D-Bus session of its
own (tests/support/with-session-bus.sh), where the accessibility bus starts on demand. The program is read through
AT-SPI (pyatspi) the way Orca reads it, keys are typed with xdotool (XTEST, as from a keyboard), and
the tone is read back from a private sound server.

    tst_accessibility_x11.py BINARY THEME      THEME: the Qt platform theme to run under
                                                (generic or gnome)
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import pyatspi
from gi.repository import GLib

BINARY = None
THEME = None
SOUND_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support', 'soundserver.sh')

MAIN_TITLE = 'ヴェルミナ'
DESCRIPTION_TITLE = 'ヴェルミナ\u3000説明'
VERSION_TITLE = 'バ\u30FCジョン情報'
VERSION_TEXT = 'ヴェルミナ\uFF0B\u03B1\u3000Ver.0.9.2'
TONES = ['ミッド\u03B1(10Hz)', '\u03B1\uFF13(12Hz)', '\u03B1\uFF11(8Hz)']
PLAY, STOP = '再生', '停止'


def pump(seconds=0.0):
    """Lets AT-SPI events arrive for a while."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)


def wait_for(condition, timeout=8.0, what='condition'):
    """Polls until condition() returns something true; returns it, or fails the test."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        pump()
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # an object that went away while we looked
            last_error = error
        time.sleep(0.05)
    raise AssertionError('timed out waiting for %s (%s)' % (what, last_error))


def fresh(obj):
    obj.clearCache()
    return obj


def has_state(obj, state):
    return fresh(obj).getState().contains(state)


def children(obj):
    return [obj.getChildAtIndex(i) for i in range(fresh(obj).childCount)]


def find(root, role, name=None):
    for child in children(root):
        if child is None:
            continue
        if child.getRole() == role and (name is None or child.name == name):
            return child
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def xdotool(*arguments):
    return subprocess.run(['xdotool'] + list(arguments), capture_output=True, text=True,
                          timeout=20).stdout.strip()


class SoundCapture:
    """The sound server named by VERUMINA_SOUND_DIR, or one of our own."""

    def __init__(self):
        self.directory = os.environ.get('VERUMINA_SOUND_DIR')
        self.owned = not self.directory
        if self.owned:
            self.directory = tempfile.mkdtemp(prefix='verumina-a11y-sound.')
            subprocess.run([SOUND_SCRIPT, 'start', self.directory], check=True)

    def stop(self):
        if self.owned:
            subprocess.run([SOUND_SCRIPT, 'stop', self.directory])
            shutil.rmtree(self.directory, ignore_errors=True)

    @property
    def address(self):
        return 'unix:%s/native' % self.directory

    def size(self):
        return os.path.getsize(os.path.join(self.directory, 'capture.raw'))

    def read(self, start, length):
        with open(os.path.join(self.directory, 'capture.raw'), 'rb') as capture:
            capture.seek(start)
            return capture.read(length)


class Program:
    """One running copy of the program, found on the accessibility bus by its process id."""

    def __init__(self, sound, log_path):
        environment = dict(os.environ)
        environment.update({
            'PULSE_SERVER': sound.address,
            'QT_LINUX_ACCESSIBILITY_ALWAYS_ON': '1',
            'QT_QPA_PLATFORMTHEME': THEME,
            'QT_LOGGING_RULES': 'qt.qpa.theme.debug=true',
        })
        self.log_path = log_path
        self.log = open(log_path, 'w')
        self.process = subprocess.Popen([BINARY], env=environment, stdout=self.log, stderr=self.log)
        self.app = wait_for(self._application, 20, 'the program on the accessibility bus')
        self.frame = wait_for(lambda: self.window(MAIN_TITLE), 10, 'the main window')
        self.button = wait_for(lambda: find(self.frame, pyatspi.ROLE_PUSH_BUTTON), what='the play button')
        wait_for(lambda: has_state(self.button, pyatspi.STATE_FOCUSED), what='the focus on the play button')
        self.x_window = wait_for(lambda: xdotool('search', '--all', '--onlyvisible', '--pid',
                                                 str(self.process.pid), '--name', '^%s$' % MAIN_TITLE),
                                 what='the main window on the X server').split('\n')[0]

    def _application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == self.process.pid and app.childCount:
                return app
        return None

    def window(self, title):
        for child in children(self.app):
            if child is not None and child.name == title:
                return child
        return None

    def tones(self):
        return [child for child in children(self.button.parent) if child.getRole() == pyatspi.ROLE_RADIO_BUTTON]

    def activate(self):
        xdotool('windowactivate', '--sync', self.x_window)
        wait_for(lambda: has_state(self.frame, pyatspi.STATE_ACTIVE), what='the main window active')

    def keys(self, *keys):
        for key in keys:
            xdotool('key', key)
            pump(0.05)

    def theme_log(self):
        self.log.flush()
        with open(self.log_path, encoding='utf-8', errors='replace') as log:
            return log.read()

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.log.close()


def zero_crossings(samples):
    signs = [byte >= 0x80 for byte in samples]
    return sum(1 for a, b in zip(signs, signs[1:]) if a != b)


class TestAccessibility(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.sound = SoundCapture()
        cls.names = []  # (object name at the time, the name the event carried)
        pyatspi.Registry.registerEventListener(cls._name_changed, 'object:property-change:accessible-name')

    @classmethod
    def tearDownClass(cls):
        pyatspi.Registry.deregisterEventListener(cls._name_changed, 'object:property-change:accessible-name')
        cls.sound.stop()

    @classmethod
    def _name_changed(cls, event):
        cls.names.append((event.source.getRole(), event.any_data))

    def setUp(self):
        self.log_dir = tempfile.mkdtemp(prefix='verumina-a11y.')
        self.program = Program(self.sound, os.path.join(self.log_dir, 'program.log'))
        # The theme asked for is the one Qt runs with: both have their own idea of what Enter does.
        self.assertIn('Successfully created platform theme "%s"' % THEME, self.program.theme_log())

    def tearDown(self):
        self.program.end()
        if self.program.process.returncode not in (0, -signal.SIGKILL):
            # It ended by itself, and not cleanly: what it printed (a sanitizer's report) says why.
            with open(self.program.log_path, encoding='utf-8', errors='replace') as log:
                sys.stderr.write(log.read())
        shutil.rmtree(self.log_dir, ignore_errors=True)

    def assertToneChosen(self, index):
        def chosen():
            tones = self.program.tones()
            checked = [has_state(tone, pyatspi.STATE_CHECKED) for tone in tones]
            focused = [has_state(tone, pyatspi.STATE_FOCUSED) for tone in tones]
            expected = [i == index for i in range(3)]
            return checked == expected and focused == expected
        wait_for(chosen, what='%s checked and focused' % TONES[index])

    def test_main_window(self):
        program = self.program
        self.assertEqual(program.frame.getRole(), pyatspi.ROLE_FRAME)
        self.assertEqual(program.button.name, PLAY)
        self.assertTrue(has_state(program.button, pyatspi.STATE_FOCUSABLE))
        # The tones are a group with a name, in their order, the middle one chosen.
        tones = program.tones()
        group = tones[0].parent
        self.assertEqual((group.getRole(), group.name), (pyatspi.ROLE_FILLER, '周波数'))
        self.assertEqual([tone.parent for tone in tones], [group] * 3)
        self.assertEqual([tone.name for tone in tones], TONES)
        self.assertEqual([has_state(tone, pyatspi.STATE_CHECKED) for tone in tones], [False, True, False])
        menu = find(program.frame, pyatspi.ROLE_MENU_BAR)
        self.assertIsNotNone(find(menu, pyatspi.ROLE_MENU_ITEM, '設定'))
        self.assertEqual([item.name for item in children(find(menu, pyatspi.ROLE_POPUP_MENU))],
                         ['説明', VERSION_TITLE, '終了'])

    def open_by_menu(self, item):
        """Chooses an item of 設定 through its accessible action, as a screen reader's user can."""
        menu = find(find(self.program.frame, pyatspi.ROLE_MENU_BAR), pyatspi.ROLE_POPUP_MENU)
        entry = find(menu, pyatspi.ROLE_MENU_ITEM, item)
        action = entry.queryAction()
        action.doAction(0)

    def test_information_windows(self):
        program = self.program
        self.open_by_menu('説明')
        description = wait_for(lambda: program.window(DESCRIPTION_TITLE), what='the description window')
        wait_for(lambda: has_state(description, pyatspi.STATE_ACTIVE), what='the description window active')
        # A dialog whose description is the text, read with its title when it opens.
        self.assertEqual(description.getRole(), pyatspi.ROLE_DIALOG)
        memo = find(description, pyatspi.ROLE_TEXT)
        self.assertEqual(memo.name, '説明')
        text = memo.queryText()
        content = text.getText(0, -1)
        self.assertEqual(len(content.split('\n')), 18)
        self.assertTrue(content.startswith('ドイツの精神科医'))
        self.assertEqual(description.description, content)
        # Read-only, multi-line, focused, the caret after the last line and nothing selected.
        wait_for(lambda: has_state(memo, pyatspi.STATE_FOCUSED), what='the focus in the text box')
        self.assertTrue(has_state(memo, pyatspi.STATE_MULTI_LINE))
        self.assertFalse(has_state(memo, pyatspi.STATE_EDITABLE))
        self.assertEqual(text.caretOffset, text.characterCount)
        self.assertEqual(text.getNSelections(), 0)

        self.open_by_menu(VERSION_TITLE)
        version = wait_for(lambda: program.window(VERSION_TITLE), what='the version dialog')
        wait_for(lambda: has_state(version, pyatspi.STATE_ACTIVE), what='the version dialog active')
        self.assertEqual(version.getRole(), pyatspi.ROLE_DIALOG)
        self.assertEqual(version.description, VERSION_TEXT)
        ok = find(version, pyatspi.ROLE_PUSH_BUTTON, 'OK')
        wait_for(lambda: has_state(ok, pyatspi.STATE_FOCUSED), what='the focus on OK')

    def test_F10_then_arrows_and_Return_reach_every_menu_item(self):
        program = self.program
        for downs, title in [(1, DESCRIPTION_TITLE), (2, VERSION_TITLE)]:
            with self.subTest(item=title):
                program.activate()
                program.keys('F10', *['Down'] * downs, 'Return')
                window = wait_for(lambda: program.window(title), what=title)
                wait_for(lambda: has_state(window, pyatspi.STATE_ACTIVE), what='%s active' % title)
        program.activate()
        program.keys('F10', 'Down', 'Down', 'Down', 'Return')  # 終了
        self.assertEqual(program.process.wait(15), 0)

    def test_press_through_the_accessible_action(self):
        program = self.program
        action = program.button.queryAction()
        press = [action.getName(i) for i in range(action.nActions)].index('Press')
        del self.names[:]
        pressed_at = self.sound.size()

        action.doAction(press)
        wait_for(lambda: fresh(program.button).name == STOP, what='the caption 停止')
        # The change is announced with the new caption itself, which is what a screen reader speaks.
        wait_for(lambda: (pyatspi.ROLE_PUSH_BUTTON, STOP) in self.names, what='an event naming 停止')

        # The chosen tone (12 Hz, α３) reaches the sound server a second after the press.
        def onset():
            captured = self.sound.read(pressed_at, self.sound.size() - pressed_at)
            start = next((i for i, byte in enumerate(captured) if byte != 0x80), None)
            return start is not None and len(captured) >= start + 16000 and pressed_at + start
        start = wait_for(onset, 10, 'the tone on the sound server')
        self.assertIn(zero_crossings(self.sound.read(start, 16000)), range(46, 51))

        action.doAction(press)
        wait_for(lambda: fresh(program.button).name == PLAY, what='the caption 再生')
        wait_for(lambda: (pyatspi.ROLE_PUSH_BUTTON, PLAY) in self.names, what='an event naming 再生')

    def test_enter_and_space_press_the_focused_button(self):
        program = self.program
        program.activate()
        caption = PLAY
        for key in ['Return', 'space', 'KP_Enter', 'Return']:
            with self.subTest(key=key):
                caption = STOP if caption == PLAY else PLAY
                program.keys(key)
                wait_for(lambda: fresh(program.button).name == caption, what='%s after %s' % (caption, key))
                self.assertTrue(has_state(program.button, pyatspi.STATE_FOCUSED))

    def test_arrow_keys_move_round_the_tones(self):
        program = self.program
        program.activate()
        program.keys('Tab')  # from 再生 to the chosen tone
        self.assertToneChosen(1)
        for key, index in [('Right', 2), ('Right', 0), ('Down', 1), ('Down', 2), ('Down', 0),
                           ('Left', 2), ('Up', 1), ('Up', 0), ('Left', 2)]:
            with self.subTest(key=key, to=TONES[index]):
                program.keys(key)
                self.assertToneChosen(index)


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BINARY, THEME = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
