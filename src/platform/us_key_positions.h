// Where the keys of a US English keyboard sit (keyboard layout "00000409"): the position as an evdev
// key code, the key as a virtual-key code.
#pragma once

#include <cstdint>
#include <utility>

namespace tavrin::platform {

// evdev key codes (linux/input-event-codes.h) with the virtual-key code of that US position.
inline constexpr std::pair<std::uint16_t, std::uint8_t> kUsKeyPositions[] = {
    {1, 0x1B},    // Esc
    {2, '1'},   {3, '2'},   {4, '3'},   {5, '4'},   {6, '5'},   {7, '6'},  {8, '7'}, {9, '8'}, {10, '9'},
    {11, '0'},
    {12, 0xBD},   // -
    {13, 0xBB},   // =
    {14, 0x08},   // Backspace
    {15, 0x09},   // Tab
    {16, 'Q'},  {17, 'W'},  {18, 'E'},  {19, 'R'},  {20, 'T'},  {21, 'Y'}, {22, 'U'}, {23, 'I'}, {24, 'O'},
    {25, 'P'},
    {26, 0xDB},   // [
    {27, 0xDD},   // ]
    {28, 0x0D},   // Enter
    {29, 0xA2},   // left Ctrl
    {30, 'A'},  {31, 'S'},  {32, 'D'},  {33, 'F'},  {34, 'G'},  {35, 'H'}, {36, 'J'}, {37, 'K'}, {38, 'L'},
    {39, 0xBA},   // ;
    {40, 0xDE},   // '
    {41, 0xC0},   // `
    {42, 0xA0},   // left Shift
    {43, 0xDC},   // backslash
    {44, 'Z'},  {45, 'X'},  {46, 'C'},  {47, 'V'},  {48, 'B'},  {49, 'N'}, {50, 'M'},
    {51, 0xBC},   // ,
    {52, 0xBE},   // .
    {53, 0xBF},   // /
    {54, 0xA1},   // right Shift
    {55, 0x6A},   // keypad *
    {56, 0xA4},   // left Alt
    {57, 0x20},   // Space
    {58, 0x14},   // Caps Lock
    {59, 0x70}, {60, 0x71}, {61, 0x72}, {62, 0x73}, {63, 0x74}, {64, 0x75}, {65, 0x76}, {66, 0x77},
    {67, 0x78}, {68, 0x79},  // F1..F10
    {69, 0x90},   // Num Lock
    {70, 0x91},   // Scroll Lock
    {71, 0x67}, {72, 0x68}, {73, 0x69},  // keypad 7 8 9
    {74, 0x6D},   // keypad -
    {75, 0x64}, {76, 0x65}, {77, 0x66},  // keypad 4 5 6
    {78, 0x6B},   // keypad +
    {79, 0x61}, {80, 0x62}, {81, 0x63},  // keypad 1 2 3
    {82, 0x60},   // keypad 0
    {83, 0x6E},   // keypad .
    {86, 0xE2},   // the extra key beside left Shift on 102-key boards
    {87, 0x7A}, {88, 0x7B},  // F11, F12
    {96, 0x0D},   // keypad Enter
    {97, 0xA3},   // right Ctrl
    {98, 0x6F},   // keypad /
    {99, 0x2C},   // Print Screen
    {100, 0xA5},  // right Alt
    {102, 0x24},  // Home
    {103, 0x26},  // Up
    {104, 0x21},  // Page Up
    {105, 0x25},  // Left
    {106, 0x27},  // Right
    {107, 0x23},  // End
    {108, 0x28},  // Down
    {109, 0x22},  // Page Down
    {110, 0x2D},  // Insert
    {111, 0x2E},  // Delete
    {119, 0x13},  // Pause
    {125, 0x5B},  // left Windows
    {126, 0x5C},  // right Windows
    {127, 0x5D},  // Menu
};

// Keyboard/Keypad usages (HID usage page 0x07) with the evdev key code of the key at that position.
inline constexpr std::pair<std::uint16_t, std::uint16_t> kHidKeyPositions[] = {
    {0x04, 30}, {0x05, 48}, {0x06, 46}, {0x07, 32}, {0x08, 18}, {0x09, 33}, {0x0A, 34}, {0x0B, 35},  // A..H
    {0x0C, 23}, {0x0D, 36}, {0x0E, 37}, {0x0F, 38}, {0x10, 50}, {0x11, 49}, {0x12, 24}, {0x13, 25},  // I..P
    {0x14, 16}, {0x15, 19}, {0x16, 31}, {0x17, 20}, {0x18, 22}, {0x19, 47}, {0x1A, 17}, {0x1B, 45},  // Q..X
    {0x1C, 21}, {0x1D, 44},                                                                          // Y, Z
    {0x1E, 2},  {0x1F, 3},  {0x20, 4},  {0x21, 5},  {0x22, 6},  {0x23, 7},  {0x24, 8},  {0x25, 9},   // 1..8
    {0x26, 10}, {0x27, 11},                                                                          // 9, 0
    {0x28, 28},   // Enter
    {0x29, 1},    // Esc
    {0x2A, 14},   // Backspace
    {0x2B, 15},   // Tab
    {0x2C, 57},   // Space
    {0x2D, 12},   // -
    {0x2E, 13},   // =
    {0x2F, 26},   // [
    {0x30, 27},   // ]
    {0x31, 43},   // backslash
    {0x32, 43},   // the key beside Enter on 102-key boards, where a US board has backslash
    {0x33, 39},   // ;
    {0x34, 40},   // '
    {0x35, 41},   // `
    {0x36, 51},   // ,
    {0x37, 52},   // .
    {0x38, 53},   // /
    {0x39, 58},   // Caps Lock
    {0x3A, 59}, {0x3B, 60}, {0x3C, 61}, {0x3D, 62}, {0x3E, 63}, {0x3F, 64}, {0x40, 65}, {0x41, 66},  // F1..F8
    {0x42, 67}, {0x43, 68}, {0x44, 87}, {0x45, 88},                                                  // F9..F12
    {0x46, 99},   // Print Screen
    {0x47, 70},   // Scroll Lock
    {0x48, 119},  // Pause
    {0x49, 110},  // Insert
    {0x4A, 102},  // Home
    {0x4B, 104},  // Page Up
    {0x4C, 111},  // Delete
    {0x4D, 107},  // End
    {0x4E, 109},  // Page Down
    {0x4F, 106},  // Right
    {0x50, 105},  // Left
    {0x51, 108},  // Down
    {0x52, 103},  // Up
    {0x53, 69},   // Num Lock
    {0x54, 98},   // keypad /
    {0x55, 55},   // keypad *
    {0x56, 74},   // keypad -
    {0x57, 78},   // keypad +
    {0x58, 96},   // keypad Enter
    {0x59, 79}, {0x5A, 80}, {0x5B, 81}, {0x5C, 75}, {0x5D, 76}, {0x5E, 77}, {0x5F, 71}, {0x60, 72},  // keypad 1..8
    {0x61, 73},   // keypad 9
    {0x62, 82},   // keypad 0
    {0x63, 83},   // keypad .
    {0x64, 86},   // the extra key beside left Shift on 102-key boards
    {0x65, 127},  // Menu
    {0x68, 183}, {0x69, 184}, {0x6A, 185}, {0x6B, 186}, {0x6C, 187}, {0x6D, 188},  // F13..F18
    {0x6E, 189}, {0x6F, 190}, {0x70, 191}, {0x71, 192}, {0x72, 193}, {0x73, 194},  // F19..F24
    {0xE0, 29},   // left Ctrl
    {0xE1, 42},   // left Shift
    {0xE2, 56},   // left Alt
    {0xE3, 125},  // left Windows
    {0xE4, 97},   // right Ctrl
    {0xE5, 54},   // right Shift
    {0xE6, 100},  // right Alt
    {0xE7, 126},  // right Windows
};

// An X keycode is the evdev key code plus this.
inline constexpr std::uint32_t kXKeycodeOffset = 8;

}  // namespace tavrin::platform
