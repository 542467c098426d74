// Finding the lamp arrays to drive, and naming the foreground process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/shared.h"
#include "platform/desktop.h"
#include "platform/lamp_array.h"

namespace tavrin::engine {

// "Name (N LED)" of every device the last completed discovery kept, in discovery order, so that a
// changed device list is logged once whoever discovers. Its mutex is never held with another lock.
struct DeviceList {
    std::mutex mutex;
    std::vector<std::string> descriptions;
};
inline DeviceList DEVICE_LIST;

// Every keyboard lamp array, and every mouse one when include_mice, in the platform's order. Never
// fails: a device that cannot be read is left out, a failed search gives none. Logs "zarizeni: ..."
// when the kept devices differ from the last discovery's. Blocks while the platform answers.
std::vector<std::shared_ptr<platform::LampArray>> enumerate_lamp_arrays(platform::LampArrayProvider& provider,
                                                                        bool include_mice);

// The lamps of the first device that reads as a keyboard, in index order, each with the highest
// virtual-key code (1..254) that lights it; lamps whose position cannot be read are left out.
std::vector<KeyLamp> keyboard_lamps(const std::vector<std::shared_ptr<platform::LampArray>>& devices);

// Lower-case file name of the foreground process ("game.exe"); "" when no process owns the
// foreground; none when it cannot be read.
std::optional<std::string> foreground_exe_name(platform::Desktop& desktop);

}  // namespace tavrin::engine
