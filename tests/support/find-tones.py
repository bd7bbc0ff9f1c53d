#!/usr/bin/env python3
"""Waits until a sound server's capture holds the named tones, each byte for byte, in that order.

    find-tones.py [--within N] CAPTURE FROM EXPECTED NAME...

EXPECTED holds two seconds of each choice in table order (MidAlpha, Alpha3, Alpha1), as tone_check
writes them; the search starts at byte FROM of CAPTURE. Neither where a tone starts nor what lies
between tones is checked. With --within N each captured byte may differ from the tone's by up to N
(an audio path that converts the samples on the way), and how many did is printed; the tone is still
sought whole, and of the places next to each other where it fits, taken at the one it differs least
from. Exit code 0 when every tone was found within the time allowed.
"""
import re
import sys
import time

TONE = 16000
ORDER = ["MidAlpha", "Alpha3", "Alpha1"]
TIMEOUT = 30.0  # seconds: generous for wine on a busy machine


def pattern(tone, within):
    """Matches the tone's length of bytes, each within `within` of the tone's byte at its place."""
    classes = (b"[" + re.escape(bytes([max(0, b - within)])) + b"-" + re.escape(bytes([min(255, b + within)])) + b"]"
               for b in tone)
    return re.compile(b"".join(classes), re.DOTALL)


def main():
    args = sys.argv[1:]
    within = 0
    if args[:1] == ["--within"]:
        within, args = int(args[1]), args[2:]
    capture_path, start, expected_path, names = args[0], int(args[1]), args[2], args[3:]
    expected = open(expected_path, "rb").read()
    tones = {name: expected[i * TONE:(i + 1) * TONE] for i, name in enumerate(ORDER)}
    if within:
        patterns = {name: pattern(tone, within) for name, tone in tones.items()}

    def differing(name, capture, at):
        return sum(1 for a, b in zip(capture[at:at + TONE], tones[name]) if a != b)

    def mixed(name, capture, at):
        """How many synthesised values arrived as more than one value. A conversion of each sample on
        its own turns a value into the same value wherever it lies; a sample lost or doubled inside
        the tone shifts the rest, which one step off still fits, but turns one value into several."""
        arrived = {}
        for a, b in zip(capture[at:at + TONE], tones[name]):
            arrived.setdefault(b, set()).add(a)
        return sum(1 for values in arrived.values() if len(values) > 1)

    def find(name, capture, position):
        if not within:
            return capture.find(tones[name], position)
        match = patterns[name].search(capture, position)
        if not match:
            return -1
        # A tone that rises or falls one step a sample also lies within 1 of itself a sample earlier or
        # later: of the places next to each other where it fits, the one it differs least from is where
        # it lies (where it arrived exact, that place).
        at = best = match.start()
        fewest = differing(name, capture, at)
        while fewest and patterns[name].match(capture, at + 1):
            at += 1
            count = differing(name, capture, at)
            if count < fewest:
                best, fewest = at, count
        return best
    deadline = time.monotonic() + TIMEOUT
    position, found = start, []
    while True:
        capture = open(capture_path, "rb").read()
        while len(found) < len(names):
            at = find(names[len(found)], capture, position)
            if at < 0:
                break
            found.append(at)
            position = at + TONE
        if len(found) == len(names):
            if within:
                print("found " + ", ".join(f"{n} at byte {at} ({differing(n, capture, at)} of {TONE} bytes "
                                           f"differed, by at most {within}; {mixed(n, capture, at)} values "
                                           f"arrived as more than one)" for n, at in zip(names, found)))
            else:
                print("found " + ", ".join(f"{n} at byte {at}" for n, at in zip(names, found)))
            return 0
        if time.monotonic() > deadline:
            missing = names[len(found)]
            heard = sum(1 for b in capture[position:] if b != 0x80)
            whole = f"whole, each byte within {within}" if within else "whole"
            sys.stderr.write(f"{missing} (tone {len(found) + 1} of {len(names)}) never arrived {whole}; "
                             f"{len(capture) - position} bytes captured after the last tone found, "
                             f"{heard} of them not silence\n")
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
