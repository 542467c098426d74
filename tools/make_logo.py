#!/usr/bin/env python3
"""Draws the page's logo, ui/logo.png: a light keycap seen from above with two red bars on its
face and a red light strip along its lower edge that glows downward, on a transparent ground.

Usage: tools/make_logo.py [output]   (default: ui/logo.png beside this folder)
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 128
SAMPLES = 4  # supersampling per axis, for smooth edges


def rounded_rect(x, y, left, top, right, bottom, radius):
    """Signed distance to a rounded rectangle: negative inside."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    d = math.hypot(x - cx, y - cy) - radius
    if left + radius <= x <= right - radius or top + radius <= y <= bottom - radius:
        d = max(left - x, x - right, top - y, y - bottom)
    return d


def over(dst, src):
    """Porter-Duff 'over' of two premultiplied RGBA tuples."""
    a = src[3]
    return tuple(s + d * (1 - a) for s, d in zip(src, dst))


def paint(color, alpha):
    r, g, b = color
    return (r * alpha, g * alpha, b * alpha, alpha)


RED = (1.0, 0.12, 0.24)
FRAME = (0.42, 0.44, 0.49)
FACE = (0.93, 0.94, 0.96)
FACE_EDGE = (0.80, 0.82, 0.86)


def sample(x, y):
    px = (0.0, 0.0, 0.0, 0.0)
    # Glow below the light strip: fades downward and towards the sides.
    if y > 96:
        fall = max(0.0, 1 - (y - 96) / 30)
        side = max(0.0, 1 - abs(x - 64) / 58)
        px = over(px, paint(RED, 0.55 * fall * fall * side))
    # The cap's grey frame (the sides of the keycap seen from above).
    if rounded_rect(x, y, 14, 10, 114, 104, 18) < 0:
        px = over(px, paint(FRAME, 1.0))
    # The face, lighter towards its centre.
    if rounded_rect(x, y, 24, 18, 104, 90, 12) < 0:
        shade = min(1.0, math.hypot(x - 64, y - 50) / 60)
        face = tuple(f * (1 - shade) + e * shade for f, e in zip(FACE, FACE_EDGE))
        px = over(px, paint(face, 1.0))
    # Two short red bars on the face.
    for left in (42, 70):
        if rounded_rect(x, y, left, 46, left + 16, 54, 4) < 0:
            px = over(px, paint(RED, 1.0))
    # The light strip along the lower edge.
    if rounded_rect(x, y, 22, 96, 106, 102, 3) < 0:
        px = over(px, paint(RED, 1.0))
    return px


def render():
    rows = []
    step = 1 / SAMPLES
    for j in range(SIZE):
        row = bytearray([0])  # filter type: none
        for i in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    p = sample(i + (si + 0.5) * step, j + (sj + 0.5) * step)
                    for k in range(4):
                        acc[k] += p[k]
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            if a > 0:
                rgb = [min(1.0, acc[k] / n / a) for k in range(3)]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(round(c * 255) for c in rgb) + bytes([round(a * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "ui" / "logo.png"
    out.write_bytes(png(render()))


if __name__ == "__main__":
    main()
