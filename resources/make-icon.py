#!/usr/bin/env python3
"""Draws the application icon and writes it twice: verumina.ico (one 32 x 32 entry, 4 bits per pixel
in the 16-colour VGA palette, with a 1-bit AND mask) for the windows, and verumina.png (the same
pixels, transparent where the mask is set) for the desktop's icon theme.

The picture: a Greek alpha over a slow sine wave on a round navy badge. Only the Python standard
library is used, so the icon can be redrawn on any machine that builds the program:

    resources/make-icon.py [output-directory]     (default: the directory of this script)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 32
SUPERSAMPLE = 6  # samples per pixel along each axis; a pixel takes the colour most of them have

# The 16-colour VGA palette in its usual order; index 0 (black) also fills the masked pixels.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, NAVY, SILVER, GREY, YELLOW, AQUA, WHITE = 0, 4, 7, 8, 11, 14, 15

CENTRE = 16.0
RADIUS = 15.6  # outer edge of the dark outline
RIM = 14.4  # outer edge of the bevelled rim
FACE = 12.9  # edge of the navy face


def polyline(points):
    return list(zip(points, points[1:]))


def segment_distance(px, py, seg):
    (ax, ay), (bx, by) = seg
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def alpha_glyph():
    """The alpha as strokes: a round bowl, and on its right a stem bent like "(" that touches the
    bowl at mid-height and runs out to the upper and lower right."""
    bowl = [(13.6 + 4.9 * math.cos(2 * math.pi * i / 96), 11.7 + 4.5 * math.sin(2 * math.pi * i / 96))
            for i in range(97)]
    stem = [(18.2 + 0.085 * (y - 11.7) ** 2, y) for y in [6.0 + i * 0.1 for i in range(117)]]
    return polyline(bowl) + polyline(stem)


ALPHA = alpha_glyph()
ALPHA_BOX = (min(min(a[0], b[0]) for a, b in ALPHA), max(max(a[0], b[0]) for a, b in ALPHA),
             min(min(a[1], b[1]) for a, b in ALPHA), max(max(a[1], b[1]) for a, b in ALPHA))
STROKE = 1.1  # half the width of the letter's and the wave's strokes


def near_alpha(x, y):
    left, right, top, bottom = ALPHA_BOX
    if not (left - STROKE < x < right + STROKE and top - STROKE < y < bottom + STROKE):
        return False  # spares the distance to every segment for most of the picture
    return min(segment_distance(x, y, s) for s in ALPHA) < STROKE


# The wave: two periods across the lower half of the face, like a tone on an oscilloscope.
WAVE_MIDDLE, WAVE_AMPLITUDE, WAVE_PERIOD, WAVE_START = 23.2, 2.2, 12.0, 4.0


def wave_distance(x, y):
    """Distance to the wave, from the vertical one divided by the slope's stretch."""
    phase = (x - WAVE_START) * 2.0 * math.pi / WAVE_PERIOD
    slope = WAVE_AMPLITUDE * 2.0 * math.pi / WAVE_PERIOD * math.cos(phase)
    return abs(y - WAVE_MIDDLE - WAVE_AMPLITUDE * math.sin(phase)) / math.sqrt(1.0 + slope * slope)


def sample(x, y):
    """Colour (r, g, b) of the picture at a point, or None outside the badge."""
    r = math.hypot(x - CENTRE, y - CENTRE)
    if r > RADIUS:
        return None
    if r > RIM:
        return PALETTE[BLACK]
    if r > FACE:
        # Light from the upper left: a bright upper rim and a shaded lower one.
        light = ((CENTRE - x) + (CENTRE - y)) / (r * math.sqrt(2.0))
        return PALETTE[WHITE if light > 0.55 else SILVER if light > -0.35 else GREY]
    if near_alpha(x, y):
        return PALETTE[YELLOW]
    if wave_distance(x, y) < STROKE:
        return PALETTE[AQUA]
    return PALETTE[NAVY]


def render():
    """Rows top to bottom of palette indices, None for a transparent pixel.

    No blending: a blend of two of these 16 colours rounds to a muddy third one (yellow on navy
    gives olive), so every pixel is drawn in a colour of the picture, as a pixel artist would."""
    rows = []
    n = SUPERSAMPLE
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            hits = []
            for sy in range(n):
                for sx in range(n):
                    c = sample(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    if c is not None:
                        hits.append(c)
            if len(hits) * 2 < n * n:
                row.append(None)
            else:
                row.append(max(range(len(PALETTE)), key=lambda i: hits.count(PALETTE[i])))
        rows.append(row)
    return rows


def ico_bytes(rows):
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # a BMP stores its bottom row first
        indices = [0 if i is None else i for i in row]
        for x in range(0, SIZE, 2):
            xor.append(indices[x] << 4 | indices[x + 1])
        bits = 0
        for i in row:
            bits = bits << 1 | (1 if i is None else 0)
        mask += struct.pack(">I", bits)  # 32 pixels: one row, already 4-byte aligned
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, len(xor) + len(mask), 0, 0,
                         16, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def png_bytes(rows):
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for i in row:
            raw += bytes((0, 0, 0, 0)) if i is None else bytes(PALETTE[i] + (255,))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rows = render()
    with open(os.path.join(out, "verumina.ico"), "wb") as f:
        f.write(ico_bytes(rows))
    with open(os.path.join(out, "verumina.png"), "wb") as f:
        f.write(png_bytes(rows))


if __name__ == "__main__":
    main()
