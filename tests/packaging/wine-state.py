#!/usr/bin/env python3
"""What a Windows installer left in a wine prefix, and what it installed.

    wine-state.py save STATE            every file under drive_c and every registry key and value of
                                        HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, into STATE (JSON)
    wine-state.py added BEFORE AFTER    prints what AFTER holds that BEFORE did not; exit code 1 if that
                                        is more than wine and Windows Installer make for themselves
    wine-state.py products STATE NAME   prints each entry under the installed apps named NAME, one line
                                        each: DisplayVersion, Publisher, the product code, and whether
                                        Windows Installer registered it "for all users"
    wine-state.py shortcut FILE         prints a shortcut's (.lnk) target, working folder, icon and
                                        description, one per line

WINEPREFIX names the prefix; the wine server must be running (registry exports go through it).
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

# Keys that Windows Installer makes for its own bookkeeping the first time anything is installed and
# leaves, empty, when the last product is removed; Windows has them from the start.
INSTALLER_ROOTS = [
    r"HKEY_LOCAL_MACHINE\Software\Classes\Installer",
    r"HKEY_LOCAL_MACHINE\Software\Classes\Installer\Features",
    r"HKEY_LOCAL_MACHINE\Software\Classes\Installer\Products",
    r"HKEY_LOCAL_MACHINE\Software\Classes\Installer\UpgradeCodes",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer\UpgradeCodes",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer\UserData",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Components",
    r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Products",
]
INSTALLER_FOLDERS = ["windows/Installer"]  # its cache of packages, emptied again
# wine's own: the display driver it registers for each new desktop it makes.
WINE_KEYS = [r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Video" + "\\"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def export(root):
    """The registry below root as {key: {value name: data}}, read from regedit's export."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "export.reg")
        # wine's regedit once failed an export in a full test run, with exit code 1 and no message; an
        # export only reads, so it is tried again.
        for _ in range(3):
            done = subprocess.run(["wine", "regedit", "/e", windows_path(out), root],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if done.returncode == 0 and os.path.exists(out):
                break
            time.sleep(1)
        else:
            sys.exit(f"wine regedit could not export {root} (exit code {done.returncode}): "
                     + done.stderr.decode(errors="replace"))
        with open(out, "rb") as f:
            text = f.read().decode("utf-16")
    keys, key, pending = {}, None, ""
    for line in text.splitlines():
        if pending:  # a value continued with a backslash
            line, pending = pending + line.strip(), ""
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            keys[key] = {}
        elif key and "=" in line:
            match = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
            if match:
                keys[key][match.group(1)] = match.group(2)
    return keys


def save(path):
    prefix = os.environ["WINEPREFIX"]
    drive = os.path.join(prefix, "drive_c")
    files = []
    for directory, subdirectories, names in os.walk(drive):
        for name in subdirectories + names:
            files.append(os.path.relpath(os.path.join(directory, name), drive))
    registry = {}
    for root in ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"):
        registry.update(export(root))
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"files": sorted(files), "registry": registry}, f, ensure_ascii=False)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def added(before_path, after_path):
    before, after = load(before_path), load(after_path)
    old_files = set(before["files"])
    new_files = [f for f in after["files"] if f not in old_files]
    left = [f for f in new_files if f not in INSTALLER_FOLDERS]
    old_keys = before["registry"]
    new_keys, new_values = [], []
    for key, values in after["registry"].items():
        if key not in old_keys:
            new_keys.append(key)
        for name, data in values.items():
            if old_keys.get(key, {}).get(name) != data:
                new_values.append((key, name, data))
    left += ["[%s]" % k for k in new_keys if not (k in INSTALLER_ROOTS and not after["registry"][k])]
    left += ["[%s] %s=%s" % v for v in new_values]
    left = [entry for entry in left if not any(entry.startswith("[" + key) for key in WINE_KEYS)]
    for entry in left:
        print(entry)
    return 1 if left else 0


def packed(guid):
    """A product code as Windows Installer writes it in its own keys."""
    parts = guid.strip("{}").split("-")
    head = "".join(part[::-1] for part in parts[:3])
    tail = "".join(pair[::-1] for part in parts[3:] for pair in (part[i:i + 2] for i in range(0, len(part), 2)))
    return head + tail


def products(path, name):
    registry = load(path)["registry"]
    uninstall = r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\"
    machine = (r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18"
               r"\Products" + "\\")
    quoted = '"%s"' % name
    for key, values in registry.items():
        if key.startswith(uninstall) and values.get('"DisplayName"') == quoted:
            code = key[len(uninstall):]
            print(values.get('"DisplayVersion"', "").strip('"'), values.get('"Publisher"', "").strip('"'), code,
                  "for all users" if machine + packed(code) in registry else "for this user")
    return 0


def shortcut(path):
    """The strings of a shell link (MS-SHLLINK): the target's local path and the string data."""
    data = open(path, "rb").read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    unicode = flags & 0x80
    at = 0x4C
    if flags & 0x01:  # an item list of the target
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = ""
    if flags & 0x02:  # where the target is
        size, _, info_flags, _, local_base = struct.unpack_from("<IIIII", data, at)
        if info_flags & 0x01:
            end = data.index(b"\0", at + local_base)
            target = data[at + local_base:end].decode("mbcs" if os.name == "nt" else "latin-1")
        at += size
    strings = {}
    for bit, name in [(0x04, "description"), (0x08, "relative path"), (0x10, "working folder"),
                      (0x20, "arguments"), (0x40, "icon")]:
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            width = 2 if unicode else 1
            raw = data[at:at + count * width]
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += count * width
    print("target:", target)
    print("working folder:", strings.get("working folder", ""))
    print("icon:", strings.get("icon", ""))
    print("description:", strings.get("description", ""))
    return 0


def main():
    command = sys.argv[1:2]
    if command == ["save"] and len(sys.argv) == 3:
        save(sys.argv[2])
        return 0
    if command == ["added"] and len(sys.argv) == 4:
        return added(sys.argv[2], sys.argv[3])
    if command == ["products"] and len(sys.argv) == 4:
        return products(sys.argv[2], sys.argv[3])
    if command == ["shortcut"] and len(sys.argv) == 3:
        return shortcut(sys.argv[2])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
