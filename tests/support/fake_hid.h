// A scripted HID library: enumerations, devices and their reads are queued by the test, and every
// call the code under test makes is recorded in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid.h"

namespace tavrin::testing {

// One result of read_timeout: the bytes read (copied over the front of the buffer only), or
// Timeout / Error.
struct HidRead {
    static HidRead bytes(std::vector<std::uint8_t> report) { return {static_cast<int>(report.size()), std::move(report)}; }
    static HidRead timeout() { return {0, {}}; }
    static HidRead error() { return {-1, {}}; }
    int result = 0;
    std::vector<std::uint8_t> report;
};

class FakeHid final : public platform::HidApi {
public:
    struct Script {
        std::deque<HidRead> reads;
        std::optional<std::string> error_text;
    };

    // What the next calls return. An enumeration without a queued answer finds nothing.
    std::deque<bool> init_results;  // front first; true once used up
    std::deque<std::vector<platform::HidDeviceInfo>> enumerations;
    std::deque<std::optional<Script>> opens;  // nullopt: the open fails
    // Called after every call, with the call's record; tests stop the thread from here.
    std::function<void(const std::string&)> after_call;
    std::vector<std::string> calls;

    bool init() override {
        const bool ok = init_results.empty() ? true : init_results.front();
        if (!init_results.empty()) init_results.pop_front();
        note(ok ? "init" : "init failed");
        return ok;
    }
    std::vector<platform::HidDeviceInfo> enumerate() override {
        std::vector<platform::HidDeviceInfo> found;
        if (!enumerations.empty()) {
            found = std::move(enumerations.front());
            enumerations.pop_front();
        }
        note("enumerate");
        return found;
    }
    std::unique_ptr<platform::HidDevice> open_path(const std::string& path) override {
        return open_next("open_path " + path);
    }
    std::unique_ptr<platform::HidDevice> open(std::uint16_t, std::uint16_t, const std::wstring& serial) override {
        return open_next("open serial " + std::string(serial.begin(), serial.end()));
    }

private:
    class Device final : public platform::HidDevice {
    public:
        Device(FakeHid& owner, Script script) : owner_(owner), script_(std::move(script)) {}
        ~Device() override { owner_.note("close"); }
        int read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
            HidRead next = HidRead::timeout();
            if (!script_.reads.empty()) {
                next = std::move(script_.reads.front());
                script_.reads.pop_front();
            }
            std::copy_n(next.report.begin(), std::min(next.report.size(), buffer.size()), buffer.begin());
            owner_.note("read " + std::to_string(timeout_ms) + " -> " + std::to_string(next.result));
            return next.result;
        }
        std::optional<std::string> error_text() override { return script_.error_text; }

    private:
        FakeHid& owner_;
        Script script_;
    };

    std::unique_ptr<platform::HidDevice> open_next(const std::string& call) {
        std::optional<Script> script;
        if (!opens.empty()) {
            script = std::move(opens.front());
            opens.pop_front();
        }
        note(script ? call : call + " failed");
        if (!script) return nullptr;
        return std::make_unique<Device>(*this, std::move(*script));
    }
    void note(const std::string& call) {
        calls.push_back(call);
        if (after_call) after_call(call);
    }
};

}  // namespace tavrin::testing
