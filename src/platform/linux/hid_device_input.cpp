#include "platform/linux/hid_device_input.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/linux/hid_descriptor.h"
#include "platform/linux/hid_input_reports.h"
#include "platform/linux/hid_lamp_array.h"
#include "platform/thread.h"

namespace tavrin::platform::linux_hid {

struct HidDeviceInput::State {
    enum class Status { Opening, Reading, Refused };
    struct Entry {
        std::uint64_t generation = 0;  // tells the reader that owns the entry
        std::vector<std::uint8_t> descriptor;
        Status status = Status::Opening;
    };

    explicit State(std::shared_ptr<HidSystem> s) : system(std::move(s)) {}

    const std::shared_ptr<HidSystem> system;
    // Set once by listen() before any reader starts; read by the readers without the lock.
    std::function<void(const KeyDown&)> keys;
    std::function<void(const ButtonDown&)> buttons;
    std::function<void()> refused;
    std::atomic<bool> ended{false};
    std::atomic<int> keyboards{0};
    std::atomic<int> mice{0};
    mutable std::mutex mutex;  // never held while a node is opened or read, nor around a handler
    bool listening = false;
    std::map<std::string, Entry> nodes;  // path → its reader
    std::uint64_t generations = 0;
};

namespace {

using State = HidDeviceInput::State;

constexpr std::size_t READER_STACK = 128 * 1024;

// The longest input report the descriptor declares, its id byte included.
std::size_t longest_input(const ReportDescriptor& d) {
    std::size_t longest = 1;
    for (const auto& [key, bits] : d.report_bits)
        if (key.first == ReportType::Input) longest = std::max(longest, d.report_length(key.first, key.second));
    return longest;
}

void read_node(const std::shared_ptr<State>& state, std::uint64_t generation, const std::string& path,
               InputReports reports, std::size_t length) {
    auto& s = *state;
    // Signals go to the other threads: a read they interrupted would end the reader.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    auto ours = [&] {
        auto it = s.nodes.find(path);
        return it != s.nodes.end() && it->second.generation == generation ? it : s.nodes.end();
    };
    auto opened = s.system->open(path);
    const bool keys = reports.has_keys();
    const bool buttons = reports.has_button();
    {
        std::unique_lock lock(s.mutex);
        auto it = ours();
        if (it == s.nodes.end()) return;
        if (opened.error == OpenError::Denied) {
            it->second.status = State::Status::Refused;
            lock.unlock();
            if (!s.ended) s.refused();
            return;
        }
        // Gone, or failed otherwise: the next search tries again while the node is listed.
        if (opened.error != OpenError::None || !opened.handle) {
            s.nodes.erase(it);
            return;
        }
        it->second.status = State::Status::Reading;
        if (keys) ++s.keyboards;
        if (buttons) ++s.mice;
    }

    std::vector<std::uint8_t> buffer(length);
    for (;;) {
        const int n = opened.handle->read_input(buffer);
        if (n < 0) break;
        const auto got = std::min(static_cast<std::size_t>(n), buffer.size());
        const auto presses = reports.read(std::span(buffer).first(got));
        explicit_bzero(buffer.data(), got);
        if (s.ended) continue;
        for (std::size_t u = 0; u < presses.keys.size(); ++u) {
            if (!presses.keys.test(u)) continue;
            if (const auto key = key_for_usage(static_cast<std::uint16_t>(u)); key.vk != 0) s.keys(key);
        }
        if (presses.button) s.buttons(ButtonDown{1});
    }
    reports.clear();
    opened.handle.reset();
    std::lock_guard lock(s.mutex);
    if (keys) --s.keyboards;
    if (buttons) --s.mice;
    if (auto it = ours(); it != s.nodes.end()) s.nodes.erase(it);
}

}  // namespace

HidDeviceInput::HidDeviceInput(std::shared_ptr<HidSystem> system) : state_(std::make_shared<State>(std::move(system))) {}

HidDeviceInput::~HidDeviceInput() { state_->ended = true; }

void HidDeviceInput::listen(std::function<void(const KeyDown&)> keys, std::function<void(const ButtonDown&)> buttons,
                            std::function<void()> refused) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->listening) return;
        state_->keys = std::move(keys);
        state_->buttons = std::move(buttons);
        state_->refused = std::move(refused);
        state_->listening = true;
    }
    nodes_listed(state_->system->list());
}

bool HidDeviceInput::reads_keys() const { return state_->keyboards.load() > 0; }

bool HidDeviceInput::reads_buttons() const { return state_->mice.load() > 0; }

std::size_t HidDeviceInput::readers() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->nodes.begin(), state_->nodes.end(), [](const auto& n) {
        return n.second.status == State::Status::Reading;
    }));
}

void HidDeviceInput::nodes_listed(const std::vector<HidNode>& nodes) {
    auto& s = *state_;
    // A node without a known device stands for itself.
    auto device_of = [](const HidNode& node) { return node.device.empty() ? "node " + node.path : node.device; };
    std::set<std::string> lit;
    for (const auto& node : nodes)
        if (!parse_report_descriptor(node.descriptor).lamp_arrays.empty()) lit.insert(device_of(node));

    struct Start {
        std::uint64_t generation;
        std::string path;
        InputReports reports;
        std::size_t length;
    };
    std::vector<Start> starts;
    {
        std::lock_guard lock(s.mutex);
        if (!s.listening || s.ended) return;
        // A refused node that went is forgotten; one being read ends with its node.
        std::erase_if(s.nodes, [&](const auto& entry) {
            return entry.second.status == State::Status::Refused &&
                   std::none_of(nodes.begin(), nodes.end(), [&](const HidNode& n) { return n.path == entry.first; });
        });
        for (const auto& node : nodes) {
            if (!lit.contains(device_of(node))) continue;
            const auto parsed = parse_report_descriptor(node.descriptor);
            auto reports = InputReports::from(parsed);
            if (!reports) continue;
            // Read already, or being opened; another device at the same path once the old one is
            // gone gets a reader of its own.
            if (auto it = s.nodes.find(node.path);
                it != s.nodes.end() && it->second.status != State::Status::Refused && it->second.descriptor == node.descriptor)
                continue;
            const std::uint64_t generation = ++s.generations;
            s.nodes[node.path] = {generation, node.descriptor, State::Status::Opening};
            starts.push_back({generation, node.path, std::move(*reports), longest_input(parsed)});
        }
    }
    for (auto& start : starts) {
        auto body = [state = state_, start] { read_node(state, start.generation, start.path, start.reports, start.length); };
        if (!start_detached_thread(READER_STACK, std::move(body), "hid-input")) {
            std::lock_guard lock(s.mutex);
            if (auto it = s.nodes.find(start.path); it != s.nodes.end() && it->second.generation == start.generation)
                s.nodes.erase(it);
        }
    }
}

std::shared_ptr<HidDeviceInput> hidraw_device_input() {
    auto input = std::make_shared<HidDeviceInput>(hidraw_system());
    hidraw_lamp_array_provider()->watch_listing([weak = std::weak_ptr(input)](const std::vector<HidNode>& nodes) {
        if (auto input = weak.lock()) input->nodes_listed(nodes);
    });
    return input;
}

}  // namespace tavrin::platform::linux_hid
