// Sends one lamp array's frames on a thread of its own. A USB report takes about a millisecond and a
// keyboard frame is a dozen reports or more, so callers only hand in the lamps' newest colours and
// return at once; the sender sends whatever is newest when the device is ready for it (frames handed in
// meanwhile are merged, never queued) and keeps frames the device's minimum update interval apart.
// A frame carries only the lamps whose colour differs from what the device was last sent, so a key's
// lamp is not held behind reports that change nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/lamp_array.h"
#include "platform/linux/hid_seam.h"
#include "platform/linux/lamp_reports.h"

namespace tavrin::platform::linux_hid {

// A device can go back to its own lighting behind the program's back: firmware that does after a few
// seconds without updates, a firmware reset, a USB power cut in a sleep that keeps the node; its writes
// still succeed. So while this layer drives a device, the first frame handed in this long after the last
// control report takes the device again and goes whole. The render loop re-sends still frames every 2 s,
// so a device is taken again within about that whether the profile is still or animated.
constexpr Duration REASSERT_INTERVAL = std::chrono::seconds(2);
// A frame handed in after this long without sending carries every lamp, whether changed or not, so the
// still re-send, and a frame that takes control again, reach the device whole. Well below the re-send's
// 2 s: the last frame may have ended later than it was handed in, by a paced wait and its own reports.
constexpr Duration KEEP_ALIVE = std::chrono::seconds(1);
// Each probe of a device is a round trip to it, and the render loop asks on every frame; a lost node is
// reported by the node watch anyway.
constexpr Duration ANSWER_FRESH = std::chrono::seconds(1);

// A report the device refuses is sent again, up to this many times in all, before the frame (or the
// read, when opening) counts as failed: a busy device refuses one now and then.
constexpr int REPORT_ATTEMPTS = 3;
// A device counts as unavailable only once its frames have failed this many times in a row over more
// than UNAVAILABLE_AFTER, so that a passing refusal neither shows nor flips the status back and forth.
constexpr int UNAVAILABLE_FRAMES = 3;
constexpr Duration UNAVAILABLE_AFTER = std::chrono::seconds(1);

// What the sender needs of its device, read when it was opened.
struct SenderDevice {
    std::unique_ptr<HidHandle> handle;
    LampArrayLayout layout;
    std::vector<LampAttributes> lamps;
    Duration min_interval{};
    std::shared_ptr<Clock> clock;
};

class LampSender {
public:
    // Starts the sending thread; nullptr when it cannot be created.
    static std::shared_ptr<LampSender> start(SenderDevice device);

    // Hand-ins: they return at once. False while the device is known to have failed (its last frame was
    // refused after REPORT_ATTEMPTS tries of a report, or it has gone) or after hand_back(); a refused frame is still handed in, so a device that
    // answers again is driven again.
    // colors[k] goes to lamp indices[k], every index valid; a repeated index takes its last colour.
    bool colors(std::span<const LampColor> colors, std::span<const std::int32_t> indices);
    bool color(LampColor color);
    // Scales everything sent from now on; what the lamps show is sent again.
    bool level(double level);

    // Whether the device still answers. Never waits for a report in flight. Without probe, a device that
    // took a report or answered a probe less than ANSWER_FRESH ago is not asked again.
    bool connected(bool probe = false);
    // The device has not gone, and its frames have not kept failing (UNAVAILABLE_FRAMES, UNAVAILABLE_AFTER).
    bool available();

    // Hands the device back to its own lighting (when it had been taken) on the sending thread, after
    // any report in flight; colours not sent yet are dropped, and colours handed in afterwards take the
    // device again. Does not wait.
    void release();
    // While the device is driven, takes it again at once and sends it its colours whole, without waiting
    // for a frame: after a sleep, which may have reset it. Does not wait.
    void reassert();
    // Sends no more colours and hands the device back to its own lighting (when it had been taken) on
    // the sending thread, after any report in flight. Does not wait.
    void hand_back();
    // Until the hand-back is done, at the latest at deadline (real time). True when done.
    bool wait_handed_back(std::chrono::steady_clock::time_point deadline);
    // Ends the thread without handing back (the array is dropped). Does not wait.
    void stop();
    // Until everything handed in has been sent (or refused) and a release asked for is done, at most
    // bound (real time). True when they are.
    bool drain(std::chrono::steady_clock::duration bound);

private:
    explicit LampSender(SenderDevice device);
    void run();
    bool send(const ReportPos& report, std::span<const std::uint8_t> bytes);
    LampUpdate scaled(std::size_t lamp, LampColor color, double level) const;
    void mark_all();  // every programmable lamp, under mutex_
    bool changed(const LampUpdate& u) const;  // under mutex_
    bool refusing() const;  // under mutex_
    void give_back();       // thread only

    SenderDevice device_;
    std::optional<std::array<std::uint32_t, 4>> uniform_levels_;  // shared by every programmable lamp

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<LampColor> shown_;     // newest colour of each lamp, before brightness
    std::vector<std::uint8_t> dirty_;  // lamps to send
    bool whole_ = false;               // one colour on every lamp, as one range update
    bool resend_ = false;              // the next frame carries every marked lamp, changed or not
    // What each lamp was last sent (after brightness); empty while the device's colour is not known.
    std::vector<std::optional<std::array<std::uint32_t, 4>>> on_device_;
    double level_ = 1.0;
    bool asked_ = false;               // a colour was handed in since the device was last released
    bool releasing_ = false;           // release() asked, not yet done by the thread
    bool due_ = false;                 // handed in, not yet taken by the thread
    Instant handed_at_{};              // the newest hand-in
    bool reassert_ = false;            // reassert() asked, not yet done by the thread
    bool busy_ = false;                // a frame in flight
    bool accepted_ = true;
    int failed_frames_ = 0;                 // in a row
    std::optional<Instant> failing_since_;  // the first of them
    bool connected_ = true;
    std::optional<Instant> answered_;  // the last report taken or probe answered
    bool handed_back_ = false;
    std::atomic<bool> halt_{false};    // hand_back() or stop(): no more colours
    bool stopping_ = false;

    // The handle is used by the thread and by connected(); hidapi handles are not thread-safe.
    std::mutex io_;

    // Thread only.
    bool controlling_ = false;         // taken (autonomous mode off), or driven when it has no control report
    Instant last_control_{};           // the hand-in of the frame that last took the device
    bool sent_ = false;
    Instant last_frame_{};
    std::vector<LampUpdate> updates_;
    std::vector<std::vector<std::uint8_t>> reports_;
};

}  // namespace tavrin::platform::linux_hid
