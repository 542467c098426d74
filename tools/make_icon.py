#!/usr/bin/env python3
"""Draws tavrin's icon: a dark rounded tile with three rows of keys lit in a rainbow sweep.

Writes icon-16.png … icon-256.png (RGBA) into the folder given as the first argument. Only the
standard library is used.
"""
import colorsys
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 256)
SUPERSAMPLE = 4


def rounded_box(x, y, x0, y0, x1, y1, r):
    """True when (x, y) lies inside the rectangle with corners rounded by r."""
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def key_colour(column, columns):
    hue = 0.58 - 0.58 * column / max(columns - 1, 1)  # blue through green to red
    r, g, b = colorsys.hsv_to_rgb(hue % 1.0, 0.85, 1.0)
    return r * 255, g * 255, b * 255


def shade(u, v):
    """Colour of one sample at unit coordinates (u, v): (r, g, b, a)."""
    if not rounded_box(u, v, 0.02, 0.02, 0.98, 0.98, 0.2):
        return 0.0, 0.0, 0.0, 0.0
    # tile: dark slate with a soft top light
    base = 24 + 18 * (1 - v)
    colour = (base, base + 2, base + 10, 255.0)
    rows = ((0.26, 5), (0.46, 5), (0.66, 4))
    for row, (top, columns) in enumerate(rows):
        width = 0.72 / columns
        left = 0.14 + (0.72 - width * columns) / 2
        for column in range(columns):
            x0 = left + column * width + 0.02
            x1 = left + (column + 1) * width - 0.02
            y0, y1 = top, top + 0.15
            shift = column + row * 0.5
            r, g, b = key_colour(shift, columns + 1)
            if rounded_box(u, v, x0, y0, x1, y1, 0.03):
                return r, g, b, 255.0
            # glow around each key
            dx = max(x0 - u, 0, u - x1)
            dy = max(y0 - v, 0, v - y1)
            d = math.hypot(dx, dy)
            if d < 0.05:
                k = (1 - d / 0.05) ** 2 * 0.35
                colour = tuple(c * (1 - k) + t * k for c, t in zip(colour[:3], (r, g, b))) + (255.0,)
    return colour


def render(size):
    pixels = bytearray()
    n = SUPERSAMPLE
    for y in range(size):
        pixels.append(0)  # PNG filter type: none
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = shade((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] > 0:
                rgb = [round(c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            pixels.extend(bytes(rgb + [round(alpha)]))
    return png(size, size, bytes(pixels))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for size in SIZES:
        (out / f"icon-{size}.png").write_bytes(render(size))


if __name__ == "__main__":
    main()
