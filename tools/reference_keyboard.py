#!/usr/bin/env python3
"""Writes tools/reference_keyboard.tsv: the reference 96 % ANSI keyboard used by the built-in
document's key colours, the test lamps and the simulated HID device.

Lamp indices run row by row, left to right. Positions are lamp centres in micrometres from the
upper-left corner of the key field (1 U = 19 mm). vk is the Windows virtual-key code (0 = none),
usage the HID Keyboard/Keypad usage (0 = none)."""
import os

U = 19000  # µm
ROWS = [
    # (name, width in U, vk, usage)
    [("Esc", 1, 0x1B, 0x29)] + [(f"F{i}", 1, 0x6F + i, 0x39 + i) for i in range(1, 13)]
    + [("PrtSc", 1, 0x2C, 0x46), ("Del", 1, 0x2E, 0x4C), ("Ins", 1, 0x2D, 0x49),
       ("PgUp", 1, 0x21, 0x4B), ("PgDn", 1, 0x22, 0x4E)],
    [("`", 1, 0xC0, 0x35)] + [(str(d), 1, 0x30 + d, 0x1D + d) for d in range(1, 10)]
    + [("0", 1, 0x30, 0x27), ("-", 1, 0xBD, 0x2D), ("=", 1, 0xBB, 0x2E), ("Backspace", 2, 0x08, 0x2A),
       ("NumLock", 1, 0x90, 0x53), ("Num/", 1, 0x6F, 0x54), ("Num*", 1, 0x6A, 0x55), ("Num-", 1, 0x6D, 0x56)],
    [("Tab", 1.5, 0x09, 0x2B)] + [(c, 1, ord(c), 0x04 + ord(c) - ord("A")) for c in "QWERTYUIOP"]
    + [("[", 1, 0xDB, 0x2F), ("]", 1, 0xDD, 0x30), ("\\", 1.5, 0xDC, 0x31),
       ("Num7", 1, 0x67, 0x5F), ("Num8", 1, 0x68, 0x60), ("Num9", 1, 0x69, 0x61), ("Num+", 1, 0x6B, 0x57)],
    [("CapsLock", 1.75, 0x14, 0x39)] + [(c, 1, ord(c), 0x04 + ord(c) - ord("A")) for c in "ASDFGHJKL"]
    + [(";", 1, 0xBA, 0x33), ("'", 1, 0xDE, 0x34), ("Enter", 2.25, 0x0D, 0x28),
       ("Num4", 1, 0x64, 0x5C), ("Num5", 1, 0x65, 0x5D), ("Num6", 1, 0x66, 0x5E)],
    [("LShift", 2.25, 0xA0, 0xE1)] + [(c, 1, ord(c), 0x04 + ord(c) - ord("A")) for c in "ZXCVBNM"]
    + [(",", 1, 0xBC, 0x36), (".", 1, 0xBE, 0x37), ("/", 1, 0xBF, 0x38), ("RShift", 1.75, 0xA1, 0xE5),
       ("Up", 1, 0x26, 0x52), ("Num1", 1, 0x61, 0x59), ("Num2", 1, 0x62, 0x5A), ("Num3", 1, 0x63, 0x5B),
       ("NumEnter", 1, 0x0D, 0x58)],
    [("LCtrl", 1.25, 0xA2, 0xE0), ("LWin", 1.25, 0x5B, 0xE3), ("LAlt", 1.25, 0xA4, 0xE2),
     ("Space", 6.25, 0x20, 0x2C), ("RAlt", 1, 0xA5, 0xE6), ("Fn", 1, 0, 0), ("RCtrl", 1, 0xA3, 0xE4),
     ("Left", 1, 0x25, 0x50), ("Down", 1, 0x28, 0x51), ("Right", 1, 0x27, 0x4F),
     ("Num0", 1, 0x60, 0x62), ("Num.", 1, 0x6E, 0x63)],
]


def main():
    lines = ["index\tname\tvk\tusage\tx_um\ty_um"]
    index = 0
    for row, keys in enumerate(ROWS):
        x = 0.0
        y = row * U + U // 2
        for name, width, vk, usage in keys:
            cx = round(x + width * U / 2)
            lines.append(f"{index}\t{name}\t{vk}\t{usage}\t{cx}\t{y}")
            x += width * U
            index += 1
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_keyboard.tsv")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
