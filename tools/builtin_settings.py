#!/usr/bin/env python3
"""Writes src/settings/builtin_settings.json: the settings a new installation starts with.

One base profile and 34 game profiles. Each game gets a 48 x 48 PNG emblem drawn here (a coloured
field, a shape and a short abbreviation in a 5 x 7 pixel font) and key colours on the reference
keyboard (tools/reference_keyboard.tsv) taken from a template for the kind of game.

The output is one line of JSON with one blank after every comma and colon. Run again after a change:
    python3 tools/builtin_settings.py
"""
import base64
import colorsys
import json
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WHITE, RED, GREEN = "#FFFFFF", "#FF0000", "#00E05A"

# ---------------------------------------------------------------------------------------------
# Profile parameters in the order the document writes them.

DEFAULT_PARAMS = [
    ("idle_seconds", 60), ("off_seconds", 900), ("active", "#FFFFFF"), ("breathe", "#00B4FF"),
    ("period_ms", 4000), ("frame_ms", 50), ("mouse", True), ("reactive", True), ("react", "#FF0000"),
    ("react_ms", 3500), ("locks", True), ("lock_color", "#003CFF"), ("mouse_react", True),
    ("mouse_react_ms", 1000), ("react_frame_ms", 80), ("base_effect", "static"),
    ("base_fx_colors", ["#FFFFFF", "#FF1F3D", "#280008"]), ("base_fx_speed", 1.0), ("base_dim", 0.5),
    ("music_active", False), ("react_style", "fade"), ("idle_enabled", True), ("idle_effect", "wave"),
    ("wave_mode", "horizontal"), ("wave_reverse", False), ("idle_dim", False),
    ("fx_colors", ["#FFFFFF", "#FF1F3D", "#280008"]), ("fx_speed", 1.0),
    ("wave_colors", ["#FFFFFF", "#000000"]), ("wave_length_cm", 12.0), ("wave_speed_cm_s", 5.0),
    ("music", True), ("music_flip", False), ("music_style", "bars"),
    ("music_colors", ["#FFFFFF", "#FFFFFF", "#FF0000"]), ("music_fade_ms", 1200),
    ("react_exclude", ["brave.exe"]), ("base_off", False), ("key_colors", {}),
    ("highlight_color", "#FF0000"),
]

BASE_CHANGES = {
    "wave_mode": "radial",
    "fx_colors": ["#FFFFFF", "#FFFFFF", "#FFFFFF"],
    "music_colors": ["#7A01F4", "#FFFFFF", "#FF0000"],
}
GAME_CHANGES = {"fx_colors": ["#FFFFFF", "#FF1F3D", "#280008"], "base_off": True}

# ---------------------------------------------------------------------------------------------
# Key-colour templates: keys in order of importance; a game with N key colours takes the first N.

def keys(colour, names):
    return [(n, colour) for n in names.split()]

TEMPLATES = {
    # Shooters and action games: movement, stance, abilities, weapons.
    "action": keys(WHITE, "W A S D") + keys(GREEN, "Space LShift LCtrl") + keys(RED, "R E Q F")
    + keys(RED, "1 2 3 4") + keys(WHITE, "G C V Tab") + keys(RED, "5 6 7 8") + keys(RED, "Esc")
    + keys(WHITE, "M I B Z X T H") + keys(GREEN, "LAlt") + keys(WHITE, "Y U O P J K L N"),
    # Action role-playing games: skill bar first, then the panels.
    "arpg": keys(RED, "1 2 3 4 5 6") + keys(RED, "Q W E R T") + keys(GREEN, "Space LShift LCtrl LAlt")
    + keys(WHITE, "Tab M I C S K J O P H V B Z X A D F G") + keys(RED, "Esc") + keys(WHITE, "Enter Y U L N"),
    # Survival and crafting games: movement, interaction, inventory, hot bar.
    "survival": keys(WHITE, "W A S D") + keys(GREEN, "Space LShift LCtrl LAlt") + keys(RED, "E F R Q")
    + keys(WHITE, "Tab I M B C J") + keys(RED, "1 2 3 4 5 6 7 8 9 0") + keys(WHITE, "Z X V G H T P K L")
    + keys(RED, "Esc") + keys(WHITE, "Enter N O U Y"),
    # Driving: both sets of arrows, handbrake, boost, camera.
    "driving": keys(WHITE, "W A S D Up Left Down Right") + keys(GREEN, "Space LShift LCtrl")
    + keys(RED, "E Q R F C") + keys(WHITE, "M Tab B L H V N X Z") + keys(RED, "1 2 3 4 5 6 7 8 9")
    + keys(RED, "Esc") + keys(WHITE, "Enter G T"),
}

# name, exes, number of key colours, template, abbreviation on the icon, other changes
GAMES = [
    ("Diablo II: Resurrected", ["d2r.exe"], 31, "arpg", "D2R", {}),
    ("Diablo III", ["diablo iii64.exe", "diablo iii.exe"], 17, "arpg", "D3", {}),
    ("Diablo IV", ["diablo iv.exe"], 22, "arpg", "D4", {"active": "#000000"}),
    ("Medieval Dynasty", ["medieval_dynasty-wingdk-shipping.exe"], 27, "survival", "MD", {"active": "#000000"}),
    ("Titan Quest II", ["tq2-win64-shipping.exe", "tq2.exe"], 20, "arpg", "TQ2", {}),
    ("Dune: Awakening", ["dunesandbox-wingdk-shipping.exe", "dunesandbox_be.exe", "dunesandbox.exe"], 35,
     "survival", "DA", {}),
    ("Gears of War: E-Day", [], 20, "action", "GOW", {}),
    ("Borderlands 4", ["borderlands4.exe"], 22, "action", "BL4", {}),
    ("DOOM: The Dark Ages", ["doomthedarkages.exe"], 22, "action", "DTA", {}),
    ("Portal 2 / Reloaded", ["portal2.exe"], 10, "action", "P2", {}),
    ("Portal: Prelude RTX", ["hl2.exe"], 10, "action", "PRX", {}),
    ("RV There Yet?", ["ride-win64-shipping.exe", "ride.exe"], 20, "driving", "RV", {}),
    ("Pratfall", ["pratfall.exe"], 12, "action", "PF", {}),
    ("PEAK", ["peak.exe"], 17, "survival", "PK", {}),
    ("Frosthaven", ["frosthaven.exe"], 12, "arpg", "FH", {}),
    ("Cyberpunk 2077", ["cyberpunk2077.exe"], 29, "action", "CP", {}),
    ("Zaklínač 3", ["witcher3.exe"], 28, "action", "Z3", {}),
    ("SnowRunner", ["snowrunner.exe"], 17, "driving", "SR", {}),
    ("RoadCraft", ["roadcraft - retail.exe"], 18, "driving", "RC", {}),
    ("DRG: Rogue Core", ["roguecore-win64-shipping.exe", "roguecore.exe"], 20, "action", "RGC", {}),
    ("Deep Rock Galactic", ["fsd-win64-shipping.exe", "fsd.exe"], 21, "action", "DRG", {}),
    ("ARK: Survival Evolved", ["shootergame.exe"], 30, "survival", "ARK", {}),
    ("7 Days to Die", ["7daystodie.exe"], 27, "survival", "7D", {}),
    ("Kingdom Come: Deliverance II", ["kingdomcome.exe"], 20, "action", "KC2", {}),
    ("Gothic 1 Remake", ["g1r-win64-shipping.exe"], 25, "action", "G1", {}),
    ("Abiotic Factor", ["abioticfactor-wingdk-shipping.exe", "abioticfactor.exe"], 27, "survival", "AF", {}),
    ("Enshrouded", ["enshrouded.exe"], 26, "survival", "EN", {}),
    ("Minecraft", ["javaw.exe"], 29, "survival", "MC", {}),
    ("Grounded 2", ["grounded2-wingdk-shipping.exe"], 30, "survival", "GR2", {}),
    ("Rocket League", ["rocketleague.exe"], 17, "driving", "RL", {}),
    ("Dirty Business", ["dirty business.exe"], 20, "action", "DB", {}),
    ("Život není krásný: Poslední exekuce", ["znk poslední exekuce.exe"], 5, "action", "ZNK", {}),
    ("Resident Evil 5", ["re5dx9.exe"], 17, "action", "RE5", {}),
    ("Half-Life: Alyx", ["hlvr.exe"], 0, "action", "HLA",
     {"reactive": False, "idle_enabled": False, "music": False}),
]

# ---------------------------------------------------------------------------------------------
# Icons

FONT = {  # 5 x 7, one string per row, '#' = set
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "C": [" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"],
    "D": ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "F": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
    "G": [" ####", "#    ", "#    ", "#  ##", "#   #", "#   #", " ####"],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "K": ["#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "M": ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "O": [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "Q": [" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "W": ["#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"],
    "X": ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    "Z": ["#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"],
    "1": ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#### ", "    #", "    #", " ### ", "    #", "    #", "#### "],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "5": ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
}

SIZE = 48


def hsv(h, s, v):
    return tuple(round(c * 255) for c in colorsys.hsv_to_rgb(h % 1.0, s, v))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def inside_shape(shape, x, y):
    """Whether pixel (x, y) belongs to the emblem's shape; coordinates relative to the centre."""
    r = SIZE * 0.42
    if shape == "circle":
        return x * x + y * y <= r * r
    if shape == "ring":
        d = x * x + y * y
        return (r - 5) ** 2 <= d <= r * r
    if shape == "diamond":
        return abs(x) + abs(y) <= r
    if shape == "triangle":
        return y <= r * 0.8 and y >= -r and abs(x) <= (y + r) * 0.62
    if shape == "shield":
        return abs(x) <= r * 0.85 and (y <= 0 or x * x + (y * 1.4) ** 2 <= (r * 0.85) ** 2)
    if shape == "cross":
        return (abs(x) <= r * 0.3 or abs(y) <= r * 0.3) and abs(x) <= r and abs(y) <= r
    return False


SHAPES = ["circle", "diamond", "ring", "triangle", "shield", "cross"]


def emblem(number, text):
    """RGB rows of one game's emblem: diagonal two-tone field, a lighter shape, the abbreviation."""
    hue = (number * 0.618034) % 1.0
    dark, light = hsv(hue, 0.85, 0.35), hsv(hue, 0.75, 0.75)
    accent = hsv(hue + 0.08, 0.45, 0.95)
    shape = SHAPES[number % len(SHAPES)]
    c = (SIZE - 1) / 2
    pixels = [[mix(dark, light, (x + y) / (2 * SIZE - 2)) for x in range(SIZE)] for y in range(SIZE)]
    for y in range(SIZE):
        for x in range(SIZE):
            if inside_shape(shape, x - c, y - c):
                pixels[y][x] = mix(pixels[y][x], accent, 0.55)
    # Letters: 5 x 7 glyphs at scale 2 (3 letters) or 3 (fewer), with a one-pixel shadow.
    scale = 2 if len(text) > 2 else 3
    width = len(text) * 5 * scale + (len(text) - 1) * scale
    left, top = (SIZE - width) // 2, (SIZE - 7 * scale) // 2
    for shadow, colour in ((1, (10, 10, 14)), (0, (255, 255, 255))):
        for i, ch in enumerate(text):
            for gy, row in enumerate(FONT[ch]):
                for gx, bit in enumerate(row):
                    if bit != "#":
                        continue
                    for dy in range(scale):
                        for dx in range(scale):
                            px = left + i * 6 * scale + gx * scale + dx + shadow
                            py = top + gy * scale + dy + shadow
                            if 0 <= px < SIZE and 0 <= py < SIZE:
                                pixels[py][px] = colour
    # A thin frame keeps the emblem readable on dark and light pages alike.
    for i in range(SIZE):
        for x, y in ((i, 0), (i, SIZE - 1), (0, i), (SIZE - 1, i)):
            pixels[y][x] = accent
    return pixels


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)  # 8-bit RGB
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def data_url(data):
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")

# ---------------------------------------------------------------------------------------------


def reference_indices():
    path = os.path.join(ROOT, "tools", "reference_keyboard.tsv")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()[1:]
    return {cols[1]: int(cols[0]) for cols in (line.split("\t") for line in lines)}


def key_colors(template, count, index):
    chosen = TEMPLATES[template][:count]
    assert len(chosen) == count, (template, count)
    names = [name for name, _ in chosen]
    assert len(set(names)) == len(names), template
    pairs = sorted((index[name], colour) for name, colour in chosen)
    return {str(i): colour for i, colour in pairs}


def profile(name, kind, exes, icon, changes):
    p = {"name": name, "kind": kind, "exes": exes}
    if icon:
        p["icon"] = icon
    for key, value in DEFAULT_PARAMS:
        p[key] = changes.get(key, value)
    return p


def build():
    index = reference_indices()
    for template in TEMPLATES.values():
        for name, _ in template:
            assert name in index, name
    profiles = [profile("Výchozí", "base", [], "", BASE_CHANGES)]
    for number, (name, exes, count, template, text, other) in enumerate(GAMES, start=1):
        changes = dict(BASE_CHANGES)
        changes.update(GAME_CHANGES)
        changes.update(other)
        changes["key_colors"] = key_colors(template, count, index)
        profiles.append(profile(name, "game", exes, data_url(png(emblem(number, text))), changes))
    return {"brightness": 100, "profiles": profiles, "active_base": 0}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "src", "settings", "builtin_settings.json")
    text = json.dumps(build(), ensure_ascii=False, separators=(", ", ": "))
    with open(out, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print(f"{out}: {len(text.encode('utf-8'))} bytes")


if __name__ == "__main__":
    main()
