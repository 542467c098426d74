#include "support/test_lamps.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrin::testing {

namespace {

std::vector<ReferenceKey> read_reference_keys() {
    const std::string path = std::string(TAVRIN_SOURCE_DIR) + "/tools/reference_keyboard.tsv";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<ReferenceKey> keys;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string index, name, vk, usage, x, y;
        if (!std::getline(fields, index, '\t') || !std::getline(fields, name, '\t') ||
            !std::getline(fields, vk, '\t') || !std::getline(fields, usage, '\t') ||
            !std::getline(fields, x, '\t') || !std::getline(fields, y, '\t'))
            throw std::runtime_error("bad row in " + path + ": " + line);
        keys.push_back(ReferenceKey{static_cast<std::int32_t>(std::stol(index)), name,
                                    static_cast<std::uint8_t>(std::stoul(vk)),
                                    static_cast<std::uint8_t>(std::stoul(usage)),
                                    static_cast<std::uint32_t>(std::stoul(x)),
                                    static_cast<std::uint32_t>(std::stoul(y))});
    }
    return keys;
}

// The generic modifier a side-specific key also answers to (Shift, Ctrl, Alt); 0 for none.
std::uint8_t generic_modifier(std::uint8_t vk) {
    switch (vk) {
        case 0xA0: case 0xA1: return 0x10;
        case 0xA2: case 0xA3: return 0x11;
        case 0xA4: case 0xA5: return 0x12;
        default: return 0;
    }
}

}  // namespace

const std::vector<ReferenceKey>& reference_keys() {
    static const std::vector<ReferenceKey> keys = read_reference_keys();
    return keys;
}

std::int32_t reference_index(const std::string& name) {
    for (const auto& key : reference_keys())
        if (key.name == name) return key.index;
    throw std::invalid_argument("no reference key named " + name);
}

TestLampArray::TestLampArray(platform::LampArrayKind kind, std::vector<TestLamp> lamps)
    : kind_(kind), lamps_(std::move(lamps)), shown_(lamps_.size(), platform::LampColor{255, 0, 0, 0}) {}

std::shared_ptr<TestLampArray> TestLampArray::reference_keyboard() {
    std::vector<TestLamp> lamps;
    for (const auto& key : reference_keys()) {
        TestLamp lamp{{static_cast<float>(key.x_um / 1e6), static_cast<float>(key.y_um / 1e6), 0.0f}, {}};
        if (key.vk != 0) lamp.keys.push_back(key.vk);
        if (auto generic = generic_modifier(key.vk)) lamp.keys.push_back(generic);
        lamps.push_back(std::move(lamp));
    }
    return std::make_shared<TestLampArray>(platform::LampArrayKind::Keyboard, std::move(lamps));
}

std::shared_ptr<TestLampArray> TestLampArray::mouse(int lamp_count) {
    // A column of lamps down the middle of a 6 x 12 cm mouse.
    std::vector<TestLamp> lamps;
    for (int i = 0; i < lamp_count; ++i)
        lamps.push_back(TestLamp{{0.03f, 0.02f + 0.08f * static_cast<float>(i) / std::max(1, lamp_count - 1), 0.0f}, {}});
    return std::make_shared<TestLampArray>(platform::LampArrayKind::Mouse, std::move(lamps));
}

void TestLampArray::fail(Call call, bool is_failing) {
    std::lock_guard lock(mutex_);
    if (is_failing)
        failing_.insert(call);
    else
        failing_.erase(call);
}

void TestLampArray::fail_position(std::int32_t index, bool is_failing) {
    std::lock_guard lock(mutex_);
    if (is_failing)
        failing_positions_.insert(index);
    else
        failing_positions_.erase(index);
}

void TestLampArray::set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
}

void TestLampArray::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

std::vector<platform::LampColor> TestLampArray::colors() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

platform::LampColor TestLampArray::color(std::int32_t index) const {
    std::lock_guard lock(mutex_);
    return shown_.at(static_cast<std::size_t>(index));
}

double TestLampArray::brightness() const {
    std::lock_guard lock(mutex_);
    return brightness_;
}

int TestLampArray::color_calls() const {
    std::lock_guard lock(mutex_);
    return color_calls_;
}

int TestLampArray::brightness_calls() const {
    std::lock_guard lock(mutex_);
    return brightness_calls_;
}

int TestLampArray::releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

bool TestLampArray::released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

void TestLampArray::reset_counts() {
    std::lock_guard lock(mutex_);
    color_calls_ = 0;
    brightness_calls_ = 0;
    releases_ = 0;
}

bool TestLampArray::failing(Call call) const { return failing_.contains(call); }

std::optional<platform::LampArrayKind> TestLampArray::kind() {
    std::lock_guard lock(mutex_);
    if (failing(Call::Kind)) return std::nullopt;
    return kind_;
}

std::optional<std::int32_t> TestLampArray::lamp_count() {
    std::lock_guard lock(mutex_);
    if (failing(Call::Count)) return std::nullopt;
    return static_cast<std::int32_t>(lamps_.size());
}

std::optional<platform::LampPosition> TestLampArray::lamp_position(std::int32_t index) {
    std::lock_guard lock(mutex_);
    if (failing(Call::Position) || failing_positions_.contains(index) || index < 0 ||
        static_cast<std::size_t>(index) >= lamps_.size())
        return std::nullopt;
    return lamps_[static_cast<std::size_t>(index)].position;
}

std::optional<std::vector<std::int32_t>> TestLampArray::indices_for_key(std::uint8_t virtual_key) {
    std::lock_guard lock(mutex_);
    if (failing(Call::Key)) return std::nullopt;
    std::vector<std::int32_t> found;
    for (std::size_t i = 0; i < lamps_.size(); ++i)
        if (std::ranges::find(lamps_[i].keys, virtual_key) != lamps_[i].keys.end())
            found.push_back(static_cast<std::int32_t>(i));
    return found;
}

bool TestLampArray::set_colors_for_indices(std::span<const platform::LampColor> colors,
                                           std::span<const std::int32_t> indices) {
    std::lock_guard lock(mutex_);
    if (failing(Call::SetColors) || colors.size() != indices.size()) return false;
    for (auto index : indices)
        if (index < 0 || static_cast<std::size_t>(index) >= lamps_.size()) return false;
    for (std::size_t i = 0; i < indices.size(); ++i) shown_[static_cast<std::size_t>(indices[i])] = colors[i];
    ++color_calls_;
    released_ = false;
    return true;
}

bool TestLampArray::set_color(platform::LampColor color) {
    std::lock_guard lock(mutex_);
    if (failing(Call::SetColor)) return false;
    std::ranges::fill(shown_, color);
    ++color_calls_;
    released_ = false;
    return true;
}

bool TestLampArray::set_brightness_level(double level) {
    std::lock_guard lock(mutex_);
    if (failing(Call::Brightness)) return false;
    brightness_ = level;
    ++brightness_calls_;
    return true;
}

std::optional<bool> TestLampArray::is_connected() {
    std::lock_guard lock(mutex_);
    if (failing(Call::Connected)) return std::nullopt;
    return connected_;
}

std::optional<bool> TestLampArray::is_available() {
    std::lock_guard lock(mutex_);
    if (failing(Call::Available)) return std::nullopt;
    return available_;
}

void TestLampArray::release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    released_ = true;
}

void TestLampSystem::add(std::string id, std::string name, std::shared_ptr<TestLampArray> device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(Device{std::move(id), std::move(name), std::move(device)});
}

void TestLampSystem::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

void TestLampSystem::fail_search(bool failing) {
    std::lock_guard lock(mutex_);
    fail_search_ = failing;
}

namespace {
template <typename Devices, typename Setter>
void with_device(Devices& devices, const std::string& id, Setter set) {
    for (auto& device : devices)
        if (device.id == id) set(device);
}
}  // namespace

void TestLampSystem::fail_id(const std::string& id, bool failing) {
    std::lock_guard lock(mutex_);
    with_device(devices_, id, [&](Device& d) { d.fail_id = failing; });
}

void TestLampSystem::fail_name(const std::string& id, bool failing) {
    std::lock_guard lock(mutex_);
    with_device(devices_, id, [&](Device& d) { d.fail_name = failing; });
}

void TestLampSystem::fail_open(const std::string& id, bool failing) {
    std::lock_guard lock(mutex_);
    with_device(devices_, id, [&](Device& d) { d.fail_open = failing; });
}

void TestLampSystem::announce_change() {
    std::function<void()> changed;
    {
        std::lock_guard lock(mutex_);
        changed = changed_;
    }
    if (changed) changed();
}

void TestLampSystem::watch(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

int TestLampSystem::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

std::optional<std::vector<platform::LampArrayEntry>> TestLampSystem::find_all() {
    std::lock_guard lock(mutex_);
    ++searches_;
    if (fail_search_) return std::nullopt;
    std::vector<platform::LampArrayEntry> entries;
    for (const auto& device : devices_) {
        platform::LampArrayEntry entry;
        if (!device.fail_id) entry.id = device.id;
        if (!device.fail_name) entry.name = device.name;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::shared_ptr<platform::LampArray> TestLampSystem::open(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_)
        if (device.id == id) return device.fail_open ? nullptr : device.array;
    return nullptr;
}

}  // namespace tavrin::testing
