#include "main/lifetime.h"

#include <utility>

namespace tavrin::app {

LightingEnd::LightingEnd(std::function<void()> hand_back) : hand_back_(std::move(hand_back)) {}

void LightingEnd::run_render_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<music::MusicState> music,
                                    render::RenderPlatform platform) {
    // Handed back before the desktop goes: a stalled X server must not hold the lamps.
    render::render_loop(shared, std::move(music), std::move(platform), [this, shared] {
        if (!shared->folder_taken.load()) hand_back_();
        handed_back();
    });
}

void LightingEnd::handed_back() {
    {
        std::lock_guard lock(mutex_);
        handed_back_ = true;
    }
    done_.notify_all();
}

void LightingEnd::finish(engine::Shared& shared, std::chrono::milliseconds bound, std::chrono::milliseconds save_wait) {
    shared.quit = true;
    std::unique_lock lock(mutex_);
    if (done_.wait_for(lock, bound, [this] { return handed_back_; })) return;
    lock.unlock();
    // The lamps and the file of a folder another copy took are that copy's.
    if (shared.folder_taken.load()) return;
    // The lamps first: their bound is the user's. Then the file: the render thread may be in a save
    // that must reach its rename, or stuck with the settings held, which must not hold the end.
    hand_back_();
    render::save_brightness(shared, save_wait);
}

}  // namespace tavrin::app
