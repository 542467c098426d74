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

// An X keycode is the evdev key code plus this.
inline constexpr std::uint32_t kXKeycodeOffset = 8;

}  // namespace tavrin::platform
