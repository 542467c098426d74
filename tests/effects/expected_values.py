#!/usr/bin/env python3
"""Worked values for the effect tests, computed from the effect formulas in plain Python.

Written apart from the C++ code on purpose; run it to print the tables that
effects_test.cpp holds as literals (`python3 tests/effects/expected_values.py`).
"""
import math

M32 = 0xFFFFFFFF
WHITE = (255.0, 255.0, 255.0)


def h32(x):
    x &= M32
    x ^= x >> 15
    x = (x * 0x2C1B3C6D) & M32
    x ^= x >> 12
    x = (x * 0x297A2D39) & M32
    x ^= x >> 15
    return x


def uh(x):
    return h32(x) / 4294967295.0


def as_u32(v):
    if v != v or v <= 0:
        return 0
    return min(int(v), M32)


def clamp(v, lo=0.0, hi=1.0):
    return min(max(v, lo), hi)


def smooth(s):
    return s * s * (3 - 2 * s)


def frac(v):
    return v - math.trunc(v)


def mix(a, b, f):
    return tuple(x + (y - x) * f for x, y in zip(a, b))


def scale(c, k):
    return tuple(x * k for x in c)


def csum(c):
    return sum(c)


def noise(seed, t, f):
    v = t * f
    i = math.floor(v)
    s = smooth(v - i)
    k = as_u32(i)
    h = ((seed * 0x9E3779B1) & M32) ^ 0x27D4EB2F
    left = uh(h ^ ((k * 0x85EBCA77) & M32))
    right = uh(h ^ ((((k + 1) & M32) * 0x85EBCA77) & M32))
    return left * (1 - s) + right * s


def grad(stops, t):
    n = len(stops)
    if n == 0:
        return WHITE
    if n == 1:
        return stops[0]
    t = clamp(t)
    x = (n - 1) * t
    i = min(math.floor(x), n - 2)
    f = clamp(x - i)
    return mix(stops[i], stops[i + 1], f)


def cgrad(stops, t):
    n = len(stops)
    if n == 0:
        return WHITE
    if n == 1:
        return stops[0]
    u = math.fmod(t, 1.0)
    if u < 0:
        u += 1
    x = n * u
    k = math.floor(x)
    w = clamp((1 - math.cos((x - k) * math.pi)) * 0.5)
    i = k % n
    j = 0 if i + 1 == n else i + 1
    return mix(stops[i], stops[j], w)


def get(cs, i, fb):
    return cs[i] if i < len(cs) else fb


ROSE = (255.0, 31.0, 61.0)


def fx(name, P, L, t):
    cs = P.get("colors", [])
    E = max(P.get("speed", 1.0), 0.05)
    nx, ny, r, ang, dx, dy, col, idx = (L[k] for k in ("nx", "ny", "r", "angle", "dx", "dy", "column", "index"))
    if name == "wave":
        mode = P.get("wave_mode", "horizontal")
        d = abs(dy) if mode == "vertical" else (math.sqrt(dx * dx + dy * dy) if mode == "radial" else abs(dx))
        tau = -t if P.get("wave_reverse", False) else t
        return cgrad(P["wave_colors"], (d - tau * P.get("wave_speed_cm_s", 5.0)) / max(P.get("wave_length_cm", 12.0), 1))
    if name == "haze":
        a = math.sin(0.45 * t * E + 5.3 * nx)
        b = math.sin(-0.33 * t * E + 3.7 * ny)
        c = math.sin(0.21 * t * E + 4.1 * (nx + ny))
        v = ((a + b + c) / 3 + 1) * 0.5
        return scale(cgrad(cs, 0.999 * v), 0.45 * v + 0.55)
    if name == "rain":
        c0 = get(cs, 0, WHITE)
        c1 = cs[1] if len(cs) >= 2 else c0
        out = scale(c1, 0.03)
        seed = ((col * 0x9E3779B1) & M32) ^ 0x27D4EB2F
        for m in (0, 0x85EBCA77):
            period = (uh(seed ^ ((m + 0x91C35F65) & M32)) * 1.6 + 1.4) / E
            p = frac(uh(seed ^ ((m + 0xC121B31D) & M32)) + t / period) * 1.7 - 0.35 - ny
            if 0 <= p < 0.5:
                cand = mix(c0, c1, min(p / 0.09, 1)) if p < 0.09 else scale(c1, (p - 0.09) / -0.41 + 1)
                if csum(cand) > csum(out):
                    out = cand
        return out
    if name == "warp":
        sector = as_u32(math.floor((ang + math.pi) / (2 * math.pi) * 28))
        seed = ((sector * 0x9E3779B1) & M32) ^ 0x27D4EB2F
        out = (0.0, 0.0, 0.0)
        for m in (0, 0x85EBCA77):
            u = uh(seed ^ ((m + 0xECD7A298) & M32))
            v = uh(seed ^ ((m + 0x634373E4) & M32))
            p = frac(v + t * E * (u * 0.5 + 0.35))
            p = p * p * 1.3
            g = math.exp((r - p) ** 2 / -0.012)
            i = clamp((min(p, 1) * 0.7 + 0.3) * g)
            out = mix(out, cgrad(cs, u), i)
        return out
    if name == "fire":
        fine = noise(idx & M32, t, 7 * E)
        coarse = noise((col + 500) & M32, t, 2.5 * E)
        h = clamp((coarse * 0.45 + fine * 0.55 - 0.5) * 0.7 + ((1 - ny) * -1.15 + 1.05))
        return scale(grad(cs, 1 - h), h ** 0.8)
    if name == "lava":
        total = 0.0
        for k in range(5):
            s = (k * 0x9E3779B1) & M32
            bx = math.sin(uh(s ^ 0x2C037FC1) * 2 * math.pi + 0.11 * t * E * (uh(s ^ 0xA23F2158) + 1)) * 0.42 + 0.5
            by = math.cos(uh(s ^ 0x307BC2F3) * 2 * math.pi + 0.09 * t * E * (uh(s ^ 0xB617B44A) + 1)) * 0.45 + 0.5
            total += 0.018 / (((nx - bx) * 2.4) ** 2 + (ny - by) ** 2 + 0.004)
        h = clamp(total - 0.6)
        dark = scale(cs[2], 0.25) if len(cs) >= 3 else (7.5, 0.0, 2.5)
        return mix(dark, grad(cs[:min(len(cs), 2)], 1 - h), clamp(h ** 0.7))
    if name == "tide":
        c0 = get(cs, 0, WHITE)
        c1 = get(cs, 1, ROSE)
        level = math.sin(0.18 * t * E) * 0.38 + 0.5 + math.sin(0.4 * t * E + 3.4 * ny) * 0.09
        s = clamp(smooth(clamp((nx - level) / 0.16 + 0.5)))
        return mix(c0, c1, s)
    if name == "prism":
        h = math.fmod(0.9 * nx + 0.15 * ny - 0.12 * t * E, 1)
        if h < 0:
            h += 1
        h *= 6
        x = 1 - abs(math.fmod(h, 2) - 1)
        sec = math.floor(h)
        rgb = {0: (1, x, 0), 1: (x, 1, 0), 2: (0, 1, x), 3: (0, x, 1), 4: (x, 0, 1)}.get(sec, (1, 0, x))
        return scale(rgb, 255)
    if name == "cycle":
        return cgrad(cs, 0.06 * t * E)
    if name == "comet":
        c0 = get(cs, 0, WHITE)
        c1 = get(cs, 1, ROSE)
        w = 1.1 * t * E
        best = 0.0
        colour = c0
        for k in range(14):
            a = w - 0.09 * k
            px = math.cos(a) * 0.46 + 0.5
            py = math.sin(a) * 0.42 + 0.5
            g = math.exp((((nx - px) * 2.3) ** 2 + (ny - py) ** 2) / -0.012) * (1 - k / 14)
            if g > best:
                best = g
                colour = mix(c0, c1, min(k / 5, 1))
        return mix(scale(c1, 0.04), colour, clamp(best))
    if name == "ember":
        a = math.sin(0.12 * t * E + 2.2 * nx)
        b = math.cos(-0.09 * t * E + 1.7 * ny)
        z = b * a * 0.5 + 0.5
        n = noise(idx & M32, t, 0.9 * E)
        return scale(grad(cs, clamp(0.7 * z + 0.3 * n)), 0.25 * z + 0.55 + 0.2 * n)
    if name == "static":
        return get(cs, 0, WHITE)
    if name == "aurora":
        a = math.sin(0.35 * t * E + 4 * nx)
        centre = a * 0.22 + 0.42 + math.sin(-0.6 * t * E + 9 * nx) * 0.08
        band = math.exp((ny - centre) ** 2 / -0.045)
        flicker = math.sin(1.7 * t * E + 23 * nx) * 0.25 + 0.75
        return scale(cgrad(cs, 0.025 * t * E + 0.45 * nx), (band * 0.94 + 0.06) * flicker)
    if name == "splash":
        c0 = get(cs, 0, WHITE)
        c1 = get(cs, 1, (0.0, 160.0, 255.0))
        out = scale(c1, 0.03)
        for k in range(23):
            s = (k * 0x9E3779B1) & M32
            period = (uh(s ^ 0xB617B44A) * 1.8 + 1.6) / E
            p = frac(uh(s ^ 0xE6F55832) + t / period) * 1.55 - 0.25
            cx = k / 22
            cand = None
            if p <= 1:
                if abs((nx - cx) * 22) < 0.5:
                    q = p - ny
                    if 0 <= q < 0.35:
                        cand = c0 if q < 0.08 else scale(c1, (q - 0.08) / -0.27 + 1)
            else:
                rr = (p - 1) / 0.3
                d = math.sqrt(((nx - cx) * 2.3) ** 2 + (ny - 1) ** 2) - 0.38 * rr
                g = max(1 - rr, 0) * math.exp(d * d / -0.0035)
                cand = scale(mix(c1, c0, 0.4), g)
            if cand is not None and csum(cand) > csum(out):
                out = cand
        return out
    if name == "breathe":
        period = max(P.get("period_ms", 4000), 300)
        k = (1 - math.cos(t * 1000 / period * 2 * math.pi)) * 0.96 * 0.5 + 0.04
        return scale(P["breathe"], k)
    if name == "scanner":
        p = 0.55 * t * E * 2 * math.pi
        pos = 0.5 - math.cos(p) * 0.5
        d = nx - pos
        core = math.exp(d * d / -0.0025)
        g = -d if math.sin(p) >= 0 else d
        trail = 0.6 * math.exp(g / -0.12) if g > 0 else 0
        main = get(cs, 0, ROSE)
        dim = scale(cs[1], 0.08) if len(cs) >= 2 else (3.2, 0.0, 0.0)
        return mix(dim, main, min(max(core, trail), 1))
    if name == "gradient":
        return cgrad(cs, 0.85 * nx - 0.05 * t * E)
    if name == "starlight":
        base = scale(cs[0], 0.07) if cs else (1.4, 2.1, 6.3)
        stars = cs[1:] if len(cs) >= 2 else cs
        F = len(stars)
        s = ((idx & M32) * 0x9E3779B1) & M32
        period = (uh(s ^ 0xA23F2158) * 2.4 + 2.2) / E
        q = uh(s ^ 0x2C037FC1) * 7 + t / period
        k = math.floor(q)
        m = (as_u32(k) * 0x85EBCA77) & M32
        if uh(s ^ 0x27D4EB2F ^ ((m + 0xE4A871E7) & M32)) < 0.22:
            b = math.sin((q - k) * math.pi) ** 2
            if F == 0:
                star = WHITE
            else:
                star = stars[min(math.floor(F * uh(s ^ 0x27D4EB2F ^ ((m + 0x378D8469) & M32))), F - 1)]
            return mix(base, star, min(b, 1))
        return base
    if name == "lightning":
        c0 = get(cs, 0, WHITE)
        c1 = get(cs, 1, (120.0, 160.0, 255.0))
        bg = scale(c1, 0.03)
        Pp = 1.6 / E
        q = t / Pp
        k = math.floor(q)
        s = (as_u32(k) * 0x9E3779B1) & M32
        if uh(s ^ 0xBA4E1F7C) > 0.75:
            return bg
        e = (q - k) * Pp
        bx = uh(s ^ 0xA23F2158) * 0.84 + 0.08
        w1 = math.sin(6.3 * ny + uh(s ^ 0x2C037FC1) * 2 * math.pi)
        w2 = math.sin(15.7 * ny + uh(s ^ 0xB617B44A) * 2 * math.pi)
        d = (nx - (bx + 0.1 * w1 + 0.05 * w2)) * 2.3
        a = (math.sin(60 * e) * 0.2 + 0.8) * math.exp(-3.2 * e)
        I = max(math.exp(-d * d / 0.0016), 0.45 * math.exp(-d * d / 0.012)) * a
        bolt = mix(c1, c0, clamp(1.6 * I - 0.6))
        return mix(bg, bolt, clamp(I))
    if name == "constellation":
        base = scale(cs[0], 0.06) if cs else (1.2, 1.8, 5.4)
        stars = cs[1:] if len(cs) >= 2 else cs
        F = len(stars)
        F2 = max(F, 1)
        out = base
        q = t * E / 5
        for Lr in (0, 1):
            p = q + 0.5 * Lr
            k = math.floor(p)
            b = math.sin((p - k) * math.pi) ** 2
            g0 = ((as_u32(k) * 0x538453D7) - Lr * 0x2E48937F) & M32
            for j in range(3):
                g = (g0 + j * 0xF6634593) & M32
                sx = uh(g ^ 0xA23F2158) * 0.9 + 0.05
                sy = uh(g ^ 0x2C037FC1) * 0.8 + 0.1
                v = math.exp((((nx - sx) * 2.3) ** 2 + (ny - sy) ** 2) / -0.018) * b
                if v > 0.02:
                    i = math.floor(uh(g ^ 0xB617B44A) * F2) % F2
                    star = stars[i] if i < F else WHITE
                    out = mix(out, star, min(v, 1))
        return out
    return WHITE


def lamp(nx, ny, r, angle, dx, dy, column, index):
    return dict(nx=nx, ny=ny, r=r, angle=angle, dx=dx, dy=dy, column=column, index=index)


# The synthetic lamps of the C++ fixture, in the same order.
LAMPS = [
    lamp(0.0, 0.0, 1.0, -2.7, -19.0, -6.5, 0, 0),
    lamp(0.37, 0.62, 0.28, 0.9, -4.9, 1.6, 7, 41),
    lamp(0.91, 1.0, 0.85, 2.4, 15.6, 6.5, 19, 93),
    lamp(1.05, 0.55, 1.0, 0.0, 28.0, 0.0, 999, 10000),
]

DEFAULT_COLORS = [(255.0, 255.0, 255.0), (255.0, 31.0, 61.0), (40.0, 0.0, 8.0)]
WAVE_COLORS = [(255.0, 255.0, 255.0), (0.0, 0.0, 0.0)]
BREATHE = (0.0, 180.0, 255.0)


PALETTES = {
    "kDefault": DEFAULT_COLORS,
    "kTwo": [(255.0, 128.0, 0.0), (0.0, 64.0, 192.0)],
    "kOne": [(16.0, 32.0, 48.0)],
    "kNone": [],
}

# (effect, palette, speed, [(lamp, t), ...]); one table per line of the C++ test.
SPECS = [
    ("haze", "kDefault", 1.0, [(0, 0.0), (1, 7.77), (2, 61.25), (3, 1.3), (4, 20.0)]),
    ("haze", "kDefault", 2.5, [(4, 3.3), (1, 0.7)]),
    ("haze", "kDefault", 0.0, [(1, 100.0)]),
    ("rain", "kDefault", 1.0, [(0, 1.4), (0, 1.55), (1, 0.95), (2, 0.7), (3, 0.05), (2, 7.77)]),
    ("rain", "kDefault", 2.5, [(1, 0.4), (2, 0.3)]),
    ("rain", "kOne", 1.0, [(0, 1.4), (0, 1.55), (2, 7.77)]),
    ("rain", "kNone", 1.0, [(0, 1.4), (0, 1.55), (2, 7.77)]),
    ("warp", "kDefault", 1.0, [(0, 0.1), (1, 15.3), (2, 0.3), (3, 7.77), (4, 1.3), (0, 0.12), (3, 0.47)]),
    ("warp", "kDefault", 2.5, [(2, 0.12), (0, 3.0)]),
    ("fire", "kDefault", 1.0, [(1, 0.05), (2, 0.6), (3, 0.05), (0, 7.77), (4, 61.25)]),
    ("fire", "kDefault", 2.5, [(2, 1.3), (3, 0.4)]),
    ("lava", "kDefault", 1.0, [(1, 14.35), (2, 17.85), (4, 0.05), (0, 7.77), (3, 61.25)]),
    ("lava", "kDefault", 2.5, [(1, 5.74), (2, 7.14)]),
    ("lava", "kTwo", 1.0, [(1, 14.35), (4, 0.05), (0, 7.77)]),
    ("lava", "kOne", 1.0, [(1, 14.35), (4, 0.05), (0, 7.77)]),
    ("lava", "kNone", 1.0, [(1, 14.35), (0, 7.77)]),
    ("tide", "kDefault", 1.0, [(0, 0.0), (1, 1.3), (2, 7.77), (3, 61.25), (4, 20.0)]),
    ("tide", "kDefault", 2.5, [(1, 3.1), (4, 8.0), (1, 7.5), (6, 1.1)]),
    ("tide", "kOne", 1.0, [(1, 1.3), (2, 7.77)]),
    ("tide", "kNone", 1.0, [(1, 1.3), (2, 7.77)]),
    ("prism", "kDefault", 1.0, [(1, 1.3), (2, 7.77), (3, 61.25), (4, 20.0)]
     + [(0, k * 1.3888 + 0.7) for k in range(6)]),
    ("prism", "kDefault", 2.5, [(2, 0.9)]),
    ("cycle", "kDefault", 1.0, [(0, 0.0), (1, 7.77), (3, 61.25), (2, 12.0)]),
    ("cycle", "kDefault", 2.5, [(2, 3.0)]),
    ("comet", "kDefault", 1.0, [(4, 1.35), (4, 1.75), (4, 1.97), (0, 0.0), (1, 7.77), (2, 61.25), (3, 3.0)]),
    ("comet", "kDefault", 2.5, [(4, 0.54), (4, 0.7)]),
    ("comet", "kDefault", 0.0, [(4, 27.0)]),
    ("comet", "kOne", 1.0, [(4, 1.35), (4, 1.75)]),
    ("comet", "kNone", 1.0, [(4, 1.35), (4, 1.75)]),
    ("ember", "kDefault", 1.0, [(0, 0.0), (1, 1.3), (2, 7.77), (3, 61.25), (4, 20.0)]),
    ("ember", "kDefault", 2.5, [(1, 3.7)]),
    ("aurora", "kDefault", 1.0, [(0, 0.0), (1, 1.3), (2, 7.77), (3, 61.25), (4, 20.0)]),
    ("aurora", "kDefault", 2.5, [(1, 3.7)]),
    ("splash", "kDefault", 1.0, [(0, 1.45), (0, 1.6), (2, 0.65), (1, 2.45), (1, 2.6), (3, 7.77), (4, 61.25)]),
    ("splash", "kDefault", 2.5, [(0, 0.58), (2, 0.26)]),
    ("splash", "kDefault", 1.0, [(5, 0.23), (4, 0.03)]),
    ("splash", "kOne", 1.0, [(0, 1.45), (0, 1.6), (2, 0.65)]),
    ("splash", "kNone", 1.0, [(0, 1.45), (0, 1.6), (2, 0.65)]),
    ("scanner", "kDefault", 1.0, [(1, 0.0), (1, 0.4), (1, 0.6), (1, 0.9), (1, 1.5), (1, 1.7), (1, 1.9),
                                  (0, 7.77), (2, 61.25), (4, 20.0)]),
    ("scanner", "kDefault", 2.5, [(1, 0.24), (1, 0.36)]),
    ("scanner", "kOne", 1.0, [(1, 0.4), (1, 0.6)]),
    ("scanner", "kNone", 1.0, [(1, 0.4), (1, 0.6)]),
    ("gradient", "kDefault", 1.0, [(0, 0.0), (1, 1.3), (2, 7.77), (3, 61.25)]),
    ("gradient", "kDefault", 2.5, [(4, 3.0)]),
    ("starlight", "kDefault", 1.0, [(0, 0.05), (1, 0.25), (1, 0.1), (2, 21.75), (3, 33.45), (4, 5.0), (2, 1.3)]),
    ("starlight", "kDefault", 2.5, [(0, 0.02), (1, 0.1)]),
    ("starlight", "kDefault", 1.0, [(5, 155.431)]),
    ("starlight", "kTwo", 1.0, [(0, 0.05), (1, 0.1)]),
    ("starlight", "kOne", 1.0, [(0, 0.05), (1, 0.1), (2, 1.3)]),
    ("starlight", "kNone", 1.0, [(0, 0.05), (1, 0.05), (2, 1.3)]),
    ("lightning", "kDefault", 1.0, [(1, 192.0), (4, 62.4), (0, 38.4), (2, 1.3), (3, 7.77)]),
    ("lightning", "kDefault", 2.5, [(1, 76.8), (4, 24.96)]),
    ("lightning", "kDefault", 1.0, [(6, 200.08)] + [(6, 1.6 * k + 0.05) for k in range(1, 9)]),
    ("lightning", "kOne", 1.0, [(1, 192.0), (4, 62.4), (2, 1.3)]),
    ("lightning", "kNone", 1.0, [(1, 192.0), (4, 62.4), (2, 1.3)]),
    ("constellation", "kDefault", 1.0, [(1, 50.7), (2, 89.3), (4, 20.8), (0, 0.0), (3, 7.77)]),
    ("constellation", "kDefault", 2.5, [(1, 20.28), (4, 8.32)]),
    ("constellation", "kTwo", 1.0, [(1, 50.7), (2, 89.3)]),
    ("constellation", "kOne", 1.0, [(1, 51.2), (4, 119.0), (0, 0.0)]),
    ("constellation", "kNone", 1.0, [(1, 0.1), (4, 20.6), (0, 0.0)]),
]

WAVE_SPECS = [
    # (label, overrides, [(lamp, t), ...])
    ("horizontal", {}, [(0, 0.0), (1, 1.3), (2, 7.77), (3, 61.25), (4, 20.0)]),
    ("vertical", {"wave_mode": "vertical"}, [(1, 1.3), (2, 7.77), (4, 20.0)]),
    ("radial", {"wave_mode": "radial"}, [(1, 1.3), (2, 7.77), (4, 20.0)]),
    ("reverse", {"wave_reverse": True}, [(0, 1.3), (2, 7.77), (3, 61.25)]),
    ("short", {"wave_length_cm": 0.5, "wave_speed_cm_s": 0.2}, [(1, 1.3), (2, 7.77)]),
    ("three stops", {"wave_colors": [(255.0, 0.0, 0.0), (0.0, 255.0, 0.0), (0.0, 0.0, 255.0)],
                     "wave_length_cm": 20.0, "wave_speed_cm_s": 3.5}, [(1, 2.2), (2, 5.0), (3, 0.0)]),
]


def fmt(c):
    return "{%.17g, %.17g, %.17g}" % c


def cpp_rows(name, P, pairs):
    return ["{%d, %r, %s}," % (li, t, fmt(fx(name, P, LAMPS[li], t))) for li, t in pairs]


LAMPS.append(lamp(0.5, 0.92, 0.6, 1.57, 0.0, 5.9, 10, 52))
LAMPS.append(lamp(5.49 / 22, 0.3, 0.5, -1.0, -9.0, -1.5, 5, 4))
LAMPS.append(lamp(0.7524, 0.5, 0.3, 0.2, 5.0, 0.0, 14, 77))


if __name__ == "__main__":
    for x in (0, 1, 2, 0x80000000, 0xFFFFFFFF, 12345, 0x9E3779B1):
        print("{%#xu, %du}," % (x, h32(x)))
    for name, pal, speed, pairs in SPECS:
        P = dict(colors=PALETTES[pal], speed=speed)
        print('{"%s", %s, %r, {' % (name, pal, speed))
        for line in cpp_rows(name, P, pairs):
            print("    " + line)
        print("}},")
    for label, over, pairs in WAVE_SPECS:
        P = dict(wave_colors=WAVE_COLORS, wave_mode="horizontal", wave_length_cm=12.0, wave_speed_cm_s=5.0)
        P.update(over)
        print("//", label)
        for line in cpp_rows("wave", P, pairs):
            print("    " + line)
    seed_h = ((7 * 0x9E3779B1) & M32) ^ 0x27D4EB2F
    print("value_noise(7, 0.75, 4) = %.17g" % noise(7, 0.75, 4))
    print("value_noise(7, 0.875, 4) = %.17g" % noise(7, 0.875, 4))
    print("value_noise(7, -0.3, 1) = %.17g" % noise(7, -0.3, 1.0))
    print("value_noise(7, 5e9, 1) = %.17g" % noise(7, 5e9, 1.0))
    print("lattice 0 of seed 7 = %.17g" % uh(seed_h))
    print("unit_hash(1) = %.17g" % uh(1))
    for t in (0.25, 0.8):
        print("gradient_sample(default, %r) = %s" % (t, fmt(grad(DEFAULT_COLORS, t))))
    for t in (0.3, 5 / 6, 0.9):
        print("cyclic_gradient_sample(default, %r) = %s" % (t, fmt(cgrad(DEFAULT_COLORS, t))))
    for i in range(9):
        print("breathe factor at %d/8 of the period = %.17g" % (i, (1 - math.cos(i / 8 * 2 * math.pi)) * 0.48 + 0.04))
