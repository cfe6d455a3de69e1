#!/usr/bin/env python3
"""Draws the application icons (a white envelope on a blue rounded square) as RGBA PNGs.

Run again after a change: python3 icons/draw.py. Standard library only.
"""
import math
import os
import struct
import zlib

SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded_square(x, y, radius):
    # Unit square [0, 1] with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def near_segment(x, y, a, b, half_width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(x - px, y - py) <= half_width


BLUE_TOP = (40, 96, 196)
BLUE_BOTTOM = (22, 60, 140)
WHITE = (255, 255, 255)
FLAP = (190, 208, 236)

# The envelope, in unit coordinates.
LEFT, RIGHT, TOP, BOTTOM = 0.18, 0.82, 0.28, 0.72
LINE = 0.035


def sample(x, y):
    """Colour (r, g, b) and coverage (0 or 1) of one sample point."""
    if not inside_rounded_square(x, y, 0.2):
        return None
    if LEFT <= x <= RIGHT and TOP <= y <= BOTTOM:
        middle = ((LEFT + RIGHT) / 2, 0.53)
        if near_segment(x, y, (LEFT, TOP), middle, LINE) or near_segment(x, y, (RIGHT, TOP), middle, LINE):
            return FLAP
        return WHITE
    t = y
    return tuple(round(BLUE_TOP[i] * (1 - t) + BLUE_BOTTOM[i] * t) for i in range(3))


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = sample((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if colour is None:
                        continue
                    hits += 1
                    for i in range(3):
                        acc[i] += colour[i]
            if hits == 0:
                row += bytes(4)
            else:
                row += bytes(round(acc[i] / hits) for i in range(3))
                row.append(round(255 * hits / SAMPLES ** 2))
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, size in SIZES.items():
        with open(os.path.join(here, name), "wb") as out:
            out.write(draw(size))
