#!/usr/bin/env python3
"""Draws the application icon and writes it at every size the desktop asks for:

- verumina.ico: one 32 x 32 entry, 4 bits per pixel in the 16-colour VGA palette, with a 1-bit AND
  mask, the image the windows carry;
- icons/verumina-32.png: the same pixels, transparent where the mask is set;
- icons/verumina-N.png for N = 16, 24, 48, 64, 128, 256: the same picture drawn at that size with
  smooth edges, for the icon theme, software centres and screens scaled 1.5x or 2x;
- icons/verumina.svg: the same picture as shapes, for the icon theme's scalable size.

The picture: a Greek alpha over a slow sine wave on a round navy badge. Only the Python standard
library is used, so the icon can be redrawn on any machine that builds the program:

    resources/make-icon.py [output-directory]     (default: the directory of this script)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 32  # the picture's own units; the 16-colour image is drawn one unit to a pixel
SUPERSAMPLE = 6  # samples per pixel along each axis; a pixel takes the colour most of them have
PNG_SIZES = (16, 24, 32, 48, 64, 128, 256)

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


def alpha_grid():
    """The letter's segments by the unit cell they may touch: a point looks only at its cell's few
    segments instead of all of them, which matters at 256 pixels."""
    grid = {}
    for seg in ALPHA:
        (ax, ay), (bx, by) = seg
        for cx in range(math.floor(min(ax, bx) - STROKE), math.floor(max(ax, bx) + STROKE) + 1):
            for cy in range(math.floor(min(ay, by) - STROKE), math.floor(max(ay, by) + STROKE) + 1):
                grid.setdefault((cx, cy), []).append(seg)
    return grid


ALPHA_GRID = alpha_grid()


def near_alpha(x, y):
    return any(segment_distance(x, y, s) < STROKE
               for s in ALPHA_GRID.get((math.floor(x), math.floor(y)), ()))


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


def render_smooth(size):
    """Rows of (r, g, b, a) at `size` pixels: each pixel the mean of the colours its samples hit,
    and as opaque as the share of its samples on the badge."""
    n = 4 if size > SIZE else SUPERSAMPLE
    scale = SIZE / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = sample((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale)
                    if c is not None:
                        r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / hits), round(g / hits), round(b / hits), round(255 * hits / (n * n))))
        rows.append(row)
    return rows


def palette_rgba(rows):
    return [[(0, 0, 0, 0) if i is None else PALETTE[i] + (255,) for i in row] for row in rows]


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
    """An 8-bit RGBA PNG of rows of (r, g, b, a)."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for pixel in row:
            raw += bytes(pixel)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def hex_colour(index):
    return "#%02x%02x%02x" % PALETTE[index]


def svg_text():
    """The picture as shapes, in the same units, drawn in the same order as sample() decides."""
    def sector(half_angle, radius):
        # The rim is lit from the upper left: 225 degrees with y pointing down.
        a0, a1 = math.radians(225 - half_angle), math.radians(225 + half_angle)
        x0, y0 = CENTRE + radius * math.cos(a0), CENTRE + radius * math.sin(a0)
        x1, y1 = CENTRE + radius * math.cos(a1), CENTRE + radius * math.sin(a1)
        large = 1 if 2 * half_angle > 180 else 0
        return (f"M{CENTRE:g} {CENTRE:g}L{x0:.3f} {y0:.3f}"
                f"A{radius:g} {radius:g} 0 {large} 1 {x1:.3f} {y1:.3f}Z")

    def points(pts):
        return " ".join(f"{x:.3f},{y:.3f}" for x, y in pts)

    left = CENTRE - FACE
    wave = []
    for i in range(0, 209):
        x = left + i * (2 * FACE) / 208
        phase = (x - WAVE_START) * 2.0 * math.pi / WAVE_PERIOD
        wave.append((x, WAVE_MIDDLE + WAVE_AMPLITUDE * math.sin(phase)))
    stem = [(18.2 + 0.085 * (y - 11.7) ** 2, y) for y in [6.0 + i * 0.1 for i in range(117)]]
    stroke = f'stroke-width="{2 * STROKE:g}" fill="none"'
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">
  <title>verumina</title>
  <defs>
    <clipPath id="face"><circle cx="{CENTRE:g}" cy="{CENTRE:g}" r="{FACE:g}"/></clipPath>
  </defs>
  <circle cx="{CENTRE:g}" cy="{CENTRE:g}" r="{RADIUS:g}" fill="{hex_colour(BLACK)}"/>
  <circle cx="{CENTRE:g}" cy="{CENTRE:g}" r="{RIM:g}" fill="{hex_colour(GREY)}"/>
  <path d="{sector(math.degrees(math.acos(-0.35)), RIM)}" fill="{hex_colour(SILVER)}"/>
  <path d="{sector(math.degrees(math.acos(0.55)), RIM)}" fill="{hex_colour(WHITE)}"/>
  <circle cx="{CENTRE:g}" cy="{CENTRE:g}" r="{FACE:g}" fill="{hex_colour(NAVY)}"/>
  <polyline points="{points(wave)}" stroke="{hex_colour(AQUA)}" {stroke} clip-path="url(#face)"/>
  <g stroke="{hex_colour(YELLOW)}" {stroke} stroke-linecap="round" stroke-linejoin="round">
    <ellipse cx="13.6" cy="11.7" rx="4.9" ry="4.5"/>
    <polyline points="{points(stem)}"/>
  </g>
</svg>
"""


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    icons = os.path.join(out, "icons")
    os.makedirs(icons, exist_ok=True)
    rows = render()
    with open(os.path.join(out, "verumina.ico"), "wb") as f:
        f.write(ico_bytes(rows))
    for size in PNG_SIZES:
        pixels = palette_rgba(rows) if size == SIZE else render_smooth(size)
        with open(os.path.join(icons, f"verumina-{size}.png"), "wb") as f:
            f.write(png_bytes(pixels))
    with open(os.path.join(icons, "verumina.svg"), "w", encoding="utf-8") as f:
        f.write(svg_text())


if __name__ == "__main__":
    main()
