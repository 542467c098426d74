// Key and button presses from the hidraw input interfaces of the devices that carry a LampArray: the
// nodes of the same physical device (HidNode::device) whose descriptor has a keyboard or mouse
// application collection, the LampArray's own node included.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/device_input.h"
#include "platform/linux/hid_seam.h"

namespace tavrin::platform::linux_hid {

// One thread per node read, asleep in the node's read until a report comes, ended by the node's
// going. Nothing read is logged or kept: each report's bytes are wiped once read, and a node's held
// keys when its reader ends.
class HidDeviceInput final : public DeviceInput {
public:
    explicit HidDeviceInput(std::shared_ptr<HidSystem> system);
    // Presses stop reaching the handlers at once; each reader ends when its node goes.
    ~HidDeviceInput() override;
    HidDeviceInput(const HidDeviceInput&) = delete;
    HidDeviceInput& operator=(const HidDeviceInput&) = delete;

    // Reads what the system lists now; later lists come through nodes_listed.
    void listen(std::function<void(const KeyDown&)> keys, std::function<void(const ButtonDown&)> buttons,
                std::function<void()> refused) override;
    bool reads_keys() const override;
    bool reads_buttons() const override;

    // Every hidraw node, as a search found them: a reader starts for each input node of a lighting
    // device that has none, and again for one refused before (access may have been given since).
    // Any thread; never waits for a device. Nothing happens before listen().
    void nodes_listed(const std::vector<HidNode>& nodes);
    // Nodes being read now.
    std::size_t readers() const;

    struct State;  // shared with the readers, which outlive this object until their nodes go

private:
    std::shared_ptr<State> state_;
};

// Over hidraw_system(), told of the nodes by every search of hidraw_lamp_array_provider().
std::shared_ptr<HidDeviceInput> hidraw_device_input();

}  // namespace tavrin::platform::linux_hid
