// The render thread: chooses the profile, keeps the lamp arrays, applies and saves the brightness,
// decides the lighting state and sends the colours, pacing itself by the sleep each pass asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared.h"
#include "music/music_state.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/folder_watch.h"
#include "platform/lamp_array.h"
#include "render/layout.h"
#include "render/react.h"
#include "render/visualizer.h"

namespace tavrin::render {

enum class IdleState : std::uint8_t { Active = 0, Idle = 1, Off = 2 };

// "Active", "Idle" or "Off", as the log writes them.
std::string_view idle_state_name(IdleState state);

// The operating system as the render thread sees it; time comes from Shared's clock.
struct RenderPlatform {
    std::shared_ptr<platform::LampArrayProvider> lamps;
    std::shared_ptr<platform::Desktop> desktop;
    // Watches the data folder for the flag file; without it the file is seen at the next pass.
    std::shared_ptr<platform::FolderWatch> folders = nullptr;
};

// The program's own process name, which never becomes the remembered foreground process.
inline constexpr std::string_view kOwnExeName = "tavrin";

class RenderLoop {
public:
    RenderLoop(std::shared_ptr<engine::Shared> shared, std::shared_ptr<music::MusicState> music,
               RenderPlatform platform);

    // One pass; returns how long it may sleep before the next: until its next frame or timer. What can
    // change the lamps sooner (input, Shared, BRIGHTNESS, a device or the flag file coming) notifies
    // engine::RENDER_WAKE. Once it has seen `quit` it releases the devices and its state and only
    // returns zero.
    platform::Duration pass();
    bool stopped() const { return stopped_; }

    // Read-only views for tests and the benchmark.
    const Devices& devices() const { return devices_; }
    const ReactState& react_state() const { return react_; }
    const RenderParams& params() const { return *params_; }
    std::optional<IdleState> last_state() const { return last_state_; }

private:
    void choose_profile();
    // When the running hold next changes what it gives: its reason, or its end; none without a hold.
    std::optional<platform::Instant> next_hold_change();
    // Writes one of the texts the tray shows; a new value wakes its updater.
    void set_shown(engine::OrderedMutex& mutex, std::string& field, std::string value);
    void discover_if_due();
    void apply_brightness();
    void check_availability();
    IdleState decide_state(std::uint64_t now_ms);
    std::uint64_t read_idle_ms();
    // When a changed brightness is to be saved; none while nothing waits to be saved.
    std::optional<platform::Instant> brightness_save_due() const;
    platform::Duration time_until(platform::Instant due);
    // Until the first timer runs out; without `foreground`, the foreground's next look-up waits for
    // a pass that comes for another reason.
    platform::Duration until_next_timer(bool still, std::uint64_t now_ms, bool foreground = true);
    platform::Duration off_branch(IdleState state, std::uint64_t now_ms);
    platform::Duration idle_branch(double t, bool music_playing, std::uint64_t now_ms);
    platform::Duration active_branch(IdleState state, double t, bool music_playing, std::uint64_t now_ms,
                                     const std::vector<std::uint32_t>& keys, std::uint32_t clicks);
    void send(const std::vector<std::vector<platform::LampColor>>& frame);
    bool output_due() const;
    void release();

    std::shared_ptr<engine::Shared> shared_;
    std::shared_ptr<music::MusicState> music_;
    RenderPlatform platform_;
    platform::Clock& clock_;

    std::shared_ptr<const RenderParams> params_;
    std::optional<std::size_t> applied_profile_;
    std::uint64_t seen_counter_ = 0;
    // The foreground as last looked up, and when; none = due.
    std::optional<std::string> foreground_;
    std::optional<platform::Instant> foreground_clock_;
    // Set by the desktop's watch: the foreground may have changed.
    std::shared_ptr<std::atomic<bool>> foreground_changed_ = std::make_shared<std::atomic<bool>>(false);
    // How often the foreground is looked up without news of it: seldom while the desktop reports changes.
    platform::Duration foreground_check_{};
    std::optional<platform::Instant> hold_due_;
    Devices devices_;
    std::vector<DeviceLayout> layouts_;
    std::vector<bool> keyboards_;
    std::optional<platform::Instant> device_clock_;  // none = due
    platform::Duration discovery_interval_{};
    // Whether the devices were searched with mice: a list found for another mouse setting than the
    // profile's is searched again.
    bool mice_found_ = false;
    // Set by the provider's watch: a device may have come or gone.
    std::shared_ptr<std::atomic<bool>> devices_changed_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<bool> availability_;
    std::optional<IdleState> last_state_;
    // While Active, when the idle time can first reach a threshold; none = read it on every pass.
    std::optional<platform::Instant> idle_due_;
    bool locks_watched_ = false;
    // The desktop reports input that ends Off, so Off need not look for it.
    bool input_watched_ = false;
    platform::Instant state_clock_;
    std::optional<platform::Instant> output_clock_;  // none = due
    std::optional<std::uint64_t> applied_brightness_;
    platform::Instant brightness_clock_;
    // When this loop's last save failed; none once one got through.
    std::optional<platform::Instant> save_failed_;
    std::string flag_path_;
    // Set by the data folder's watch; the flag file is looked for only then (always without a watch).
    std::shared_ptr<std::atomic<bool>> folder_changed_ = std::make_shared<std::atomic<bool>>(true);
    bool folder_watched_ = false;
    bool first_key_note_ = false;
    bool last_idle_visualizer_ = false;
    ReactState react_;
    LockState locks_;
    VisualizerState visualizer_;
    bool stopped_ = false;
};

// Gives the settings engine::brightness_to_keep() and writes them to their file when the file lacks
// either: the brightness differs from the one the file was last given, whoever gave it, or the
// settings' last save failed. Any thread; moves no profile. With `within` it gives up when the
// settings stay busy that long, as an end whose render thread is stuck must. True when the file holds
// the settings; nothing is written, and true, once another copy took the folder (folder_taken).
bool save_brightness(engine::Shared& shared, std::optional<platform::Duration> within = std::nullopt);

// The thread body: passes and sleeps until `quit`. `stopped` runs after the last pass, before the
// platform (the desktop's threads and connections) is taken down, which may be slow.
void render_loop(std::shared_ptr<engine::Shared> shared, std::shared_ptr<music::MusicState> music,
                 RenderPlatform platform, const std::function<void()>& stopped = {});

}  // namespace tavrin::render
