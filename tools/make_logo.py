#!/usr/bin/env python3
"""Draws the Tarnwick logo, a yellow lightning bolt on a transparent
background, and writes it as resources/logo.png.

Only the standard library is used, so the artwork can be regenerated on any
machine with Python 3. The output holds exactly the chunks IHDR, one IDAT and
IEND: no text, gamma or time chunks, so the bytes depend on nothing but this
script and zlib's output for level 9.

Usage: python3 tools/make_logo.py [output path]
"""

import math
import os
import struct
import sys
import zlib

SIZE = 256
# Subsamples per pixel along each axis; 4x4 gives smooth enough edges.
SUB = 4

# The bolt, clockwise from the top-left corner, in pixel coordinates.
BOLT = [
    (104.0, 10.0),
    (192.0, 10.0),
    (146.0, 98.0),
    (210.0, 98.0),
    (78.0, 248.0),
    (110.0, 144.0),
    (46.0, 144.0),
]

OUTLINE_WIDTH = 9.0
OUTLINE = (176, 104, 0)
# The fill runs from a light yellow at the top to a deep one at the bottom.
FILL_TOP = (255, 236, 110)
FILL_BOTTOM = (255, 186, 0)
# A soft glint along the bolt's upper-left edges.
HIGHLIGHT = (255, 250, 214)
HIGHLIGHT_WIDTH = 14.0


def edges(poly):
    return [(poly[i], poly[(i + 1) % len(poly)]) for i in range(len(poly))]


def inside(x, y, poly_edges):
    # Even-odd rule; the bolt does not cross itself, so that is enough.
    result = False
    for (x0, y0), (x1, y1) in poly_edges:
        if (y0 > y) != (y1 > y):
            if x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                result = not result
    return result


def segment_distance(x, y, a, b):
    (x0, y0), (x1, y1) = a, b
    dx, dy = x1 - x0, y1 - y0
    t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def shade(x, y, poly_edges, lit_edges):
    """Colour and coverage (0 or 1) of one subsample."""
    edge_distance = min(segment_distance(x, y, a, b) for a, b in poly_edges)
    is_inside = inside(x, y, poly_edges)
    # The outline straddles the edge, so the bolt keeps its size.
    if edge_distance <= OUTLINE_WIDTH / 2:
        return OUTLINE, 1.0
    if not is_inside:
        return (0, 0, 0), 0.0
    colour = mix(FILL_TOP, FILL_BOTTOM, y / SIZE)
    lit = min(segment_distance(x, y, a, b) for a, b in lit_edges)
    if lit < HIGHLIGHT_WIDTH:
        colour = mix(colour, HIGHLIGHT, 0.55 * (1.0 - lit / HIGHLIGHT_WIDTH))
    return colour, 1.0


def render():
    poly_edges = edges(BOLT)
    # The edges facing up and to the left catch the light.
    lit_edges = [poly_edges[0], poly_edges[5], poly_edges[6]]
    margin = OUTLINE_WIDTH
    min_x = min(p[0] for p in BOLT) - margin
    max_x = max(p[0] for p in BOLT) + margin
    min_y = min(p[1] for p in BOLT) - margin
    max_y = max(p[1] for p in BOLT) + margin

    rows = []
    for py in range(SIZE):
        row = bytearray(b"\x00")  # filter type None
        for px in range(SIZE):
            if not (min_x <= px + 1 and px <= max_x and min_y <= py + 1 and py <= max_y):
                row += b"\x00\x00\x00\x00"
                continue
            # Accumulate premultiplied colour, then divide by coverage.
            r = g = b = a = 0.0
            for sy in range(SUB):
                for sx in range(SUB):
                    colour, cover = shade(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB,
                                          poly_edges, lit_edges)
                    r += colour[0] * cover
                    g += colour[1] * cover
                    b += colour[2] * cover
                    a += cover
            if a == 0.0:
                row += b"\x00\x00\x00\x00"
            else:
                row += bytes((round(r / a), round(g / a), round(b / a),
                              round(255 * a / (SUB * SUB))))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(raw):
    # Width, height, bit depth 8, colour type 6 (RGBA), deflate, filter 0,
    # no interlace (PNG, ISO/IEC 15948, section 11.2.2).
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    default = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                           "..", "resources", "logo.png"))
    out = sys.argv[1] if len(sys.argv) > 1 else default
    data = png(render())
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
