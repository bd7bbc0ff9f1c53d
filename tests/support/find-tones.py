#!/usr/bin/env python3
"""Waits until a sound server's capture holds the named tones, each byte for byte, in that order.

    find-tones.py CAPTURE FROM EXPECTED NAME...

EXPECTED holds two seconds of each choice in table order (MidAlpha, Alpha3, Alpha1), as tone_check
writes them; the search starts at byte FROM of CAPTURE. Neither where a tone starts nor what lies
between tones is checked. Exit code 0 when every tone was found within the time allowed.
"""
import sys
import time

TONE = 16000
ORDER = ["MidAlpha", "Alpha3", "Alpha1"]
TIMEOUT = 30.0  # seconds: generous for wine on a busy machine


def main():
    capture_path, start, expected_path, names = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    expected = open(expected_path, "rb").read()
    tones = {name: expected[i * TONE:(i + 1) * TONE] for i, name in enumerate(ORDER)}
    deadline = time.monotonic() + TIMEOUT
    position, found = start, []
    while True:
        capture = open(capture_path, "rb").read()
        while len(found) < len(names):
            at = capture.find(tones[names[len(found)]], position)
            if at < 0:
                break
            found.append(at)
            position = at + TONE
        if len(found) == len(names):
            print("found " + ", ".join(f"{n} at byte {at}" for n, at in zip(names, found)))
            return 0
        if time.monotonic() > deadline:
            missing = names[len(found)]
            heard = sum(1 for b in capture[position:] if b != 0x80)
            sys.stderr.write(f"{missing} (tone {len(found) + 1} of {len(names)}) never arrived whole; "
                             f"{len(capture) - position} bytes captured after the last tone found, "
                             f"{heard} of them not silence\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
