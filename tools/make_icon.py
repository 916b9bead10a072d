#!/usr/bin/env python3
"""Draws the launcher's application icon, assets/Icon.png.

128 x 128 pixels, RGBA, 8 bits per channel, not interlaced: a red rounded tile with a
white arrow coming down onto a tray ("fetch the update"). Shapes are sampled 4 x 4 per
pixel for smooth edges. Standard library only, so it runs on any machine with Python 3.

    tools/make_icon.py [OUTPUT]      (default: assets/Icon.png beside this script's repo)
"""
import os
import struct
import sys
import zlib

SIDE = 128
SAMPLES = 4


def in_rounded_square(x, y, margin, radius):
    lo, hi = margin, SIDE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_arrow(x, y):
    # Shaft, then a triangular head pointing down.
    if 56 <= x <= 72 and 24 <= y <= 62:
        return True
    if 62 <= y <= 84:
        half = (84 - y) * 24 / 22
        return abs(x - 64) <= half
    return False


def in_tray(x, y):
    # A U-shaped tray under the arrow.
    bottom = 30 <= x <= 98 and 92 <= y <= 102
    left = 30 <= x <= 40 and 76 <= y <= 102
    right = 88 <= x <= 98 and 76 <= y <= 102
    return bottom or left or right


def pixel(px, py):
    tile = symbol = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y, 4, 26):
                tile += 1
                if in_arrow(x, y) or in_tray(x, y):
                    symbol += 1
    n = SAMPLES * SAMPLES
    if tile == 0:
        return (0, 0, 0, 0)
    # A top-to-bottom gradient from a warm red to a deep one.
    t = py / (SIDE - 1)
    base = (round(226 - 86 * t), round(48 - 40 * t), round(44 - 36 * t))
    mix = symbol / tile
    rgb = tuple(round(c * (1 - mix) + 255 * mix) for c in base)
    return rgb + (round(255 * tile / n),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    # Colour type 6 (RGBA), 8 bits, no interlacing.
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "assets", "Icon.png")
    rows = [[pixel(x, y) for x in range(SIDE)] for y in range(SIDE)]
    with open(out, "wb") as f:
        f.write(png(SIDE, SIDE, rows))


if __name__ == "__main__":
    main()
