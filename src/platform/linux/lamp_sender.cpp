#include "platform/linux/lamp_sender.h"

#include <algorithm>
#include <cmath>

#include "platform/thread.h"

namespace tavrin::platform::linux_hid {
namespace {

constexpr std::size_t SENDER_STACK = 256 * 1024;
// Pacing sleeps in slices so that a hand-back never waits behind a device asking for slow updates.
constexpr Duration PACE_SLICE = std::chrono::milliseconds(10);

// Each channel scaled to its level count; intensity stays at its maximum, since firmware that multiplies
// by it would go dark otherwise.
void scale(const std::uint32_t (&levels)[4], LampColor color, double level, std::uint32_t (&rgbi)[4]) {
    const double rgb[3] = {double(color.r), double(color.g), double(color.b)};
    for (int c = 0; c < 3; ++c) rgbi[c] = static_cast<std::uint32_t>(std::lround(rgb[c] * level * levels[c] / 255.0));
    rgbi[3] = levels[3];
}

std::array<std::uint32_t, 4> quad(const std::uint32_t (&v)[4]) { return {v[0], v[1], v[2], v[3]}; }

}  // namespace

LampSender::LampSender(SenderDevice device) : device_(std::move(device)) {
    for (const auto& lamp : device_.lamps) {
        if (!lamp.programmable) continue;
        const auto levels = quad(lamp.levels);
        if (!uniform_levels_) uniform_levels_ = levels;
        else if (*uniform_levels_ != levels) {
            uniform_levels_.reset();
            break;
        }
    }
    shown_.assign(device_.lamps.size(), LampColor{});
    dirty_.assign(device_.lamps.size(), 0);
    on_device_.assign(device_.lamps.size(), std::nullopt);
}

std::shared_ptr<LampSender> LampSender::start(SenderDevice device) {
    if (!device.handle || !device.clock) return nullptr;
    std::shared_ptr<LampSender> sender(new LampSender(std::move(device)));
    // The thread keeps the sender (and so the handle) alive until it ends.
    if (!start_detached_thread(SENDER_STACK, [sender] { sender->run(); }, "lamp-send")) return nullptr;
    return sender;
}

bool LampSender::refusing() const { return !accepted_ || !connected_; }

void LampSender::mark_all() {
    for (std::size_t i = 0; i < dirty_.size(); ++i)
        if (device_.lamps[i].programmable) dirty_[i] = 1;
}

bool LampSender::changed(const LampUpdate& u) const {
    return on_device_[u.lamp_id] != quad(u.rgbi);
}

bool LampSender::colors(std::span<const LampColor> colors, std::span<const std::int32_t> indices) {
    std::unique_lock lock(mutex_);
    if (halt_.load() || !connected_) return false;
    if (whole_) {
        whole_ = false;
        mark_all();
    }
    bool any = false;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto i = static_cast<std::size_t>(indices[k]);
        shown_[i] = colors[k];
        if (!device_.lamps[i].programmable) continue;
        dirty_[i] = 1;
        any = true;
    }
    if (any) {
        asked_ = due_ = true;
        handed_at_ = device_.clock->now();
    }
    const bool accepted = !refusing();
    lock.unlock();
    // Woken after the unlock, the sender does not block at once on the mutex still held here.
    if (any) wake_.notify_all();
    return accepted;
}

bool LampSender::color(LampColor color) {
    std::unique_lock lock(mutex_);
    if (halt_.load() || !connected_) return false;
    std::fill(shown_.begin(), shown_.end(), color);
    if (device_.layout.range.present && uniform_levels_) {
        whole_ = true;
        std::fill(dirty_.begin(), dirty_.end(), 0);
    } else {
        mark_all();
    }
    asked_ = due_ = true;
    handed_at_ = device_.clock->now();
    const bool accepted = !refusing();
    lock.unlock();
    wake_.notify_all();
    return accepted;
}

bool LampSender::level(double level) {
    std::lock_guard lock(mutex_);
    if (halt_.load() || !connected_) return false;
    if (level != level_) {
        level_ = level;
        if (asked_) {
            if (!whole_) mark_all();
            resend_ = due_ = true;
            handed_at_ = device_.clock->now();
            wake_.notify_all();
        }
    }
    return !refusing();
}

bool LampSender::connected(bool probe) {
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return false;
        if (!probe && answered_ && device_.clock->now() - *answered_ < ANSWER_FRESH) return true;
    }
    // While a report is in flight the thread finds out itself.
    std::unique_lock io(io_, std::try_to_lock);
    if (!io.owns_lock()) return true;
    const bool answers = device_.handle->answers();
    io.unlock();
    std::lock_guard lock(mutex_);
    if (!answers) connected_ = false;
    else answered_ = device_.clock->now();
    return connected_;
}

bool LampSender::available() {
    std::lock_guard lock(mutex_);
    if (!connected_) return false;
    return !(failed_frames_ >= UNAVAILABLE_FRAMES && device_.clock->now() - *failing_since_ > UNAVAILABLE_AFTER);
}

void LampSender::release() {
    std::lock_guard lock(mutex_);
    if (halt_.load()) return;
    releasing_ = true;
    // Nothing handed in before, nor a brightness set meanwhile, may take the device again.
    due_ = resend_ = whole_ = asked_ = reassert_ = false;
    std::fill(dirty_.begin(), dirty_.end(), 0);
    wake_.notify_all();
}

void LampSender::reassert() {
    std::lock_guard lock(mutex_);
    // Not driven (never, or handed back since): its own lighting is what it should show.
    if (halt_.load() || !asked_) return;
    reassert_ = true;
    wake_.notify_all();
}

void LampSender::hand_back() {
    std::lock_guard lock(mutex_);
    halt_.store(true);
    wake_.notify_all();
}

void LampSender::stop() {
    std::lock_guard lock(mutex_);
    // A hand-back or a release already asked for still happens.
    if (!halt_.load() && !releasing_) stopping_ = true;
    halt_.store(true);
    wake_.notify_all();
}

bool LampSender::wait_handed_back(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [&] { return handed_back_; });
}

bool LampSender::drain(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, bound, [&] { return !busy_ && (halt_.load() || (!due_ && !releasing_ && !reassert_)); });
}

void LampSender::give_back() {
    std::lock_guard io(io_);
    if (controlling_ && device_.layout.control.present)
        send(device_.layout.control, encode_control(device_.layout.control, true));
    controlling_ = false;
}

bool LampSender::send(const ReportPos& report, std::span<const std::uint8_t> bytes) {
    for (int attempt = 0; attempt < REPORT_ATTEMPTS; ++attempt) {
        const int n = report.type == ReportType::Output ? device_.handle->write_output_report(bytes)
                                                         : device_.handle->send_feature_report(bytes);
        if (n == static_cast<int>(bytes.size())) return true;
    }
    return false;
}

void LampSender::run() {
    const auto& layout = device_.layout;
    Clock& clock = *device_.clock;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return halt_.load() || due_ || releasing_ || reassert_; });
        if (halt_.load()) break;
        if (releasing_) {
            releasing_ = false;
            busy_ = true;
            lock.unlock();
            give_back();
            lock.lock();
            busy_ = false;
            // The device shows its own lighting now: the frame that takes it again goes whole.
            std::fill(on_device_.begin(), on_device_.end(), std::nullopt);
            wake_.notify_all();
            continue;
        }
        if (reassert_ && !due_) {
            if (!controlling_) {
                reassert_ = false;
                wake_.notify_all();
                continue;
            }
            // Nothing new handed in: the device gets again what it was last sent.
            for (std::size_t i = 0; i < dirty_.size(); ++i)
                if (on_device_[i]) dirty_[i] = 1;
            resend_ = due_ = true;
            handed_at_ = clock.now();
        }
        if (sent_ && device_.min_interval > Duration::zero()) {
            const Duration wait = last_frame_ + device_.min_interval - clock.now();
            if (wait > Duration::zero()) {
                // Whatever is handed in meanwhile joins the frame.
                lock.unlock();
                clock.sleep_for(std::min(wait, PACE_SLICE));
                lock.lock();
                continue;
            }
        }

        // Take the newest state.
        const bool range = whole_;
        const Instant handed = handed_at_;
        // A device that may have gone back to its own lighting has lost its colours too: the frame that
        // takes it again carries every lamp.
        const bool retake = controlling_ && (reassert_ || handed - last_control_ >= REASSERT_INTERVAL);
        reassert_ = false;
        const bool keep_alive = sent_ && clock.now() - last_frame_ >= KEEP_ALIVE;
        std::uint32_t range_rgbi[4] = {0, 0, 0, 0};
        updates_.clear();
        if (range) {
            const std::uint32_t levels[4] = {(*uniform_levels_)[0], (*uniform_levels_)[1], (*uniform_levels_)[2],
                                             (*uniform_levels_)[3]};
            scale(levels, shown_.empty() ? LampColor{} : shown_[0], level_, range_rgbi);
        } else {
            if (keep_alive || retake)
                for (std::size_t i = 0; i < dirty_.size(); ++i)
                    if (on_device_[i]) dirty_[i] = 1;
            const bool every = resend_ || keep_alive || retake;
            for (std::size_t i = 0; i < dirty_.size(); ++i) {
                if (!dirty_[i]) continue;
                LampUpdate u;
                u.lamp_id = static_cast<std::uint32_t>(i);
                scale(device_.lamps[i].levels, shown_[i], level_, u.rgbi);
                if (every || changed(u)) updates_.push_back(u);
            }
        }
        std::fill(dirty_.begin(), dirty_.end(), 0);
        whole_ = due_ = resend_ = false;
        if (!range && updates_.empty()) {
            wake_.notify_all();
            continue;
        }
        busy_ = true;
        lock.unlock();

        bool ok = true, halted = false, gone = false;
        {
            std::lock_guard io(io_);
            const bool take = !controlling_ || retake;
            if (take && layout.control.present) {
                ok = send(layout.control, encode_control(layout.control, false));
                // Taken, whatever becomes of the frame: the end must hand it back.
                if (ok) {
                    controlling_ = true;
                    last_control_ = handed;
                }
            }
            if (ok && range) {
                halted = halt_.load();
                if (!halted)
                    ok = send(layout.range, encode_range_update(layout.range, 0,
                                                                static_cast<std::uint32_t>(device_.lamps.size() - 1),
                                                                range_rgbi));
            } else if (ok) {
                const std::size_t n = encode_multi_updates(layout.multi, updates_, reports_);
                for (std::size_t r = 0; r < n && ok; ++r) {
                    if (halt_.load()) {
                        halted = true;
                        break;
                    }
                    ok = send(layout.multi, reports_[r]);
                }
            }
            if (!ok) gone = !device_.handle->answers();
            // A device without the control report is driven by its frames alone.
            if (ok && !halted && take && !layout.control.present) {
                controlling_ = true;
                last_control_ = handed;
            }
        }

        lock.lock();
        busy_ = false;
        if (!halted) {
            accepted_ = ok;
            if (ok) {
                failed_frames_ = 0;
                failing_since_.reset();
                sent_ = true;
                last_frame_ = clock.now();
                if (range) {
                    for (std::size_t i = 0; i < on_device_.size(); ++i)
                        if (device_.lamps[i].programmable) on_device_[i] = quad(range_rgbi);
                } else {
                    for (const auto& u : updates_) on_device_[u.lamp_id] = quad(u.rgbi);
                }
                answered_ = last_frame_;
            } else {
                if (failed_frames_++ == 0) failing_since_ = clock.now();
                // What the device shows is not known: sent whole again once something new is handed in.
                mark_all();
                resend_ = true;
                if (gone) connected_ = false;
            }
        }
        wake_.notify_all();
    }

    if (!stopping_) {
        lock.unlock();
        give_back();
        lock.lock();
        handed_back_ = true;
    }
    wake_.notify_all();
}

}  // namespace tavrin::platform::linux_hid
