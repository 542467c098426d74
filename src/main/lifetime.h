// How the lighting ends, on every way out of the program: the render thread hands the lamp arrays
// back itself, after its last pass, so no frame can follow the hand-back; whoever ends the process
// waits for that, bounded, so that a device that hangs cannot hold the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/shared.h"
#include "music/music_state.h"
#include "render/render_loop.h"

namespace tavrin::app {

// Covers the longest sleep of a render pass today (500 ms while paused or without devices) and a
// slow last frame.
inline constexpr std::chrono::milliseconds kRenderStopWait{2000};
// How long an end whose render thread did not hand back waits for a settings save under way: the
// process's end would cut it before its rename, losing the brightness and leaving its temporary file.
inline constexpr std::chrono::milliseconds kSaveFinishWait{500};

class LightingEnd {
public:
    // hand_back gives every lamp array back to its own lighting; it may run on any thread, more than
    // once, and a call while another runs returns when that one is done (finish relies on it when the
    // render thread's hand-back began just before its bound ran out).
    explicit LightingEnd(std::function<void()> hand_back);

    // The render thread's body: the render loop until quit (whose last pass keeps the brightness),
    // then the hand-back, then the loop's platform goes. No hand-back when another copy took the
    // folder (Shared::folder_taken; nor, then, a save).
    void run_render_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<music::MusicState> music,
                           render::RenderPlatform platform);

    // Sets quit and waits up to bound for the render thread's hand-back; when it does not come (the
    // thread is stuck in a device call or in a save, or never ran) hands back here, then waits up to
    // save_wait for a save that holds the settings and keeps the brightness (neither when another copy
    // took the folder). Any thread.
    void finish(engine::Shared& shared, std::chrono::milliseconds bound,
                std::chrono::milliseconds save_wait = kSaveFinishWait);

private:
    void handed_back();

    std::function<void()> hand_back_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool handed_back_ = false;
};

}  // namespace tavrin::app
