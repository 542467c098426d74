#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::platform {
namespace {

// No single wait on the server is longer than this.
constexpr std::chrono::milliseconds kServerWait{2000};
// Fragments of 10 ms so packets arrive at the pace the capture polls them.
constexpr pa_usec_t kFragmentUsec = 10'000;

AudioError pulse_error(int code) { return AudioError{pa_strerror(code), static_cast<std::uint32_t>(code)}; }

struct SinkEntry {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string monitor;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    bool operator==(const SinkEntry&) const = default;
};

SinkEntry sink_entry(const pa_sink_info& info) {
    return SinkEntry{info.index, info.name ? info.name : "", info.monitor_source_name ? info.monitor_source_name : "",
                     info.sample_spec.channels, info.sample_spec.rate};
}

// One connection to the server with its own main loop, run only on the calling thread. Once it
// follows the server, it keeps which sinks have a stream playing (sink inputs that are not corked)
// and notes when that or the sinks themselves change.
class Connection {
public:
    ~Connection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }

    AudioResult<bool> connect() {
        loop_ = pa_mainloop_new();
        if (!loop_) return pulse_error(PA_ERR_INTERNAL);
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "tavrin");
        if (!context_) return pulse_error(PA_ERR_INTERNAL);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error();
        if (!run_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) return error();
        return true;
    }

    // Runs the loop until done() holds; false when the connection fails or the wait runs out.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        while (!done()) {
            if (!good()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return false;
            }
            if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                return false;
            }
        }
        return true;
    }

    // Handles what the server has sent without waiting for more.
    void pump() {
        for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
        }
    }

    bool wait_for(pa_operation* operation) {
        if (!operation) return false;
        const bool done = run_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

    bool good() const {
        const auto state = pa_context_get_state(context_);
        return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
    }

    // The error of the last failed call.
    AudioError error() {
        if (std::exchange(timed_out_, false)) return pulse_error(PA_ERR_TIMEOUT);
        const int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        return pulse_error(code != PA_OK ? code : PA_ERR_UNKNOWN);
    }

    pa_context* context() const { return context_; }

    // Subscribes to the sinks and the streams played into them, and learns what plays now.
    bool follow() {
        pa_context_set_subscribe_callback(context_, on_event, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT);
        if (!wait_for(pa_context_subscribe(context_, mask, nullptr, nullptr))) return false;
        const auto answered = playing_answers_;
        ask_playing();
        return run_until([this, answered] { return playing_answers_ != answered; });
    }

    // Every sink now; later news of the sinks is compared with this list.
    AudioResult<std::vector<SinkEntry>> list_sinks() {
        struct Listing {
            std::vector<SinkEntry> sinks;
            bool failed = false;
        } listing;
        auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto& listing = *static_cast<Listing*>(user);
            if (eol < 0) listing.failed = true;
            if (eol != 0 || !info) return;
            listing.sinks.push_back(sink_entry(*info));
        };
        if (!wait_for(pa_context_get_sink_info_list(context_, on_sink, &listing)) || listing.failed) return error();
        // Answers to earlier questions came before this one: only later news counts.
        listed_ = listing.sinks;
        changes_.outputs = false;
        return std::move(listing.sinks);
    }

    bool playing(std::uint32_t sink) const { return playing_.count(sink) > 0; }
    AudioChanges take_changes() { return std::exchange(changes_, AudioChanges{}); }

    // Runs the loop until there is news, the connection fails, or for timeout.
    void wait(Duration timeout) {
        const auto start = std::chrono::steady_clock::now();
        // An int of microseconds is the most one poll can wait.
        constexpr std::chrono::microseconds kLongestPoll{INT_MAX};
        while (!changes_.outputs && !changes_.playing && good()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(timeout - (std::chrono::steady_clock::now() - start));
            if (left.count() <= 0) return;
            if (pa_mainloop_prepare(loop_, static_cast<int>(std::min(left, kLongestPoll).count())) < 0 ||
                pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
                return;
            }
        }
    }

private:
    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
        auto& self = *static_cast<Connection*>(user);
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            self.ask_playing();
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            self.ask_sinks();
            break;
        default:
            break;
        }
    }

    // Asks afresh rather than tracking each event: the answers come in the order asked, so the last
    // answer is the state now.
    void ask_playing() {
        auto on_input = [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
            auto& self = *static_cast<Connection*>(user);
            if (eol == 0 && info) {
                if (!info->corked) self.playing_seen_.insert(info->sink);
                return;
            }
            if (eol > 0 && self.playing_seen_ != self.playing_) {
                self.playing_.swap(self.playing_seen_);
                self.changes_.playing = true;
            }
            self.playing_seen_.clear();
            ++self.playing_answers_;
        };
        if (auto* operation = pa_context_get_sink_input_info_list(context_, on_input, this)) pa_operation_unref(operation);
    }

    void ask_sinks() {
        auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto& self = *static_cast<Connection*>(user);
            if (eol == 0 && info) {
                self.sinks_seen_.push_back(sink_entry(*info));
                return;
            }
            // A sink's state (running, idle, suspended) changes often and counts for nothing here.
            if (eol > 0 && self.sinks_seen_ != self.listed_) self.changes_.outputs = true;
            self.sinks_seen_.clear();
        };
        if (auto* operation = pa_context_get_sink_info_list(context_, on_sink, this)) pa_operation_unref(operation);
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool timed_out_ = false;

    std::set<std::uint32_t> playing_;       // sinks with a stream playing
    std::set<std::uint32_t> playing_seen_;  // being collected from an answer
    std::uint64_t playing_answers_ = 0;
    std::vector<SinkEntry> listed_;  // as the last listing gave them
    std::vector<SinkEntry> sinks_seen_;
    AudioChanges changes_;
};

class PulseCapture final : public AudioCapture {
public:
    PulseCapture(std::shared_ptr<Connection> connection, pa_stream* stream, std::uint16_t channels)
        : connection_(std::move(connection)), stream_(stream), frame_bytes_(channels * sizeof(float)) {}
    ~PulseCapture() override {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    bool start() override { return cork(false); }
    void stop() override { cork(true); }

    AudioResult<std::uint32_t> next_packet_size() override {
        if (held_) return frames(held_bytes_);
        connection_->pump();
        if (!connection_->good() || pa_stream_get_state(stream_) != PA_STREAM_READY) return connection_->error();
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return connection_->error();
        if (bytes == 0) return 0u;
        if (bytes < frame_bytes_) {
            // Not even one frame: nothing to hand out, but the fragment must still go.
            if (pa_stream_drop(stream_) < 0) return connection_->error();
            return 0u;
        }
        held_ = true;
        held_data_ = static_cast<const float*>(data);
        held_bytes_ = bytes;
        return frames(bytes);
    }

    AudioResult<AudioPacket> get_buffer() override {
        if (!held_) return pulse_error(PA_ERR_BADSTATE);
        AudioPacket packet;
        packet.frames = frames(held_bytes_);
        // A hole in the stream has no data: it reads as silence.
        packet.silent = held_data_ == nullptr;
        if (held_data_) packet.samples = {held_data_, held_bytes_ / sizeof(float)};
        return packet;
    }

    std::optional<AudioError> release_buffer(std::uint32_t) override {
        if (!held_) return pulse_error(PA_ERR_BADSTATE);
        held_ = false;
        held_data_ = nullptr;
        if (pa_stream_drop(stream_) < 0) return connection_->error();
        return std::nullopt;
    }

private:
    std::uint32_t frames(std::size_t bytes) const { return static_cast<std::uint32_t>(bytes / frame_bytes_); }

    bool cork(bool paused) {
        if (!connection_->good()) return false;
        return connection_->wait_for(pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr));
    }

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_;
    std::size_t frame_bytes_;
    bool held_ = false;
    const float* held_data_ = nullptr;
    std::size_t held_bytes_ = 0;
};

class PulseOutput final : public AudioOutput {
public:
    PulseOutput(std::shared_ptr<Connection> connection, SinkEntry sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    std::optional<std::string> id() override { return sink_.name; }
    bool playing() override { return connection_->playing(sink_.index); }

    std::optional<AudioFormat> mix_format() override {
        // The server converts the sink's own format; the stream always asks for float samples.
        if (sink_.channels == 0 || sink_.rate == 0) return std::nullopt;
        return AudioFormat{sink_.channels, sink_.rate, 32};
    }

    std::unique_ptr<AudioCapture> open_loopback(const AudioFormat& format, std::chrono::milliseconds buffer) override {
        if (format.bits_per_sample != 32 || sink_.monitor.empty()) return nullptr;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.rate, static_cast<std::uint8_t>(format.channels)};
        if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return nullptr;
        pa_stream* stream = pa_stream_new(connection_->context(), "tavrin loopback", &spec, nullptr);
        if (!stream) return nullptr;
        auto capture = std::make_unique<PulseCapture>(connection_, stream, format.channels);

        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer.count()) * 1000, &spec));
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Corked until started; bound to this sink, so a vanished output fails instead of moving.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream, sink_.monitor.c_str(), &attr, flags) < 0) return nullptr;
        const bool ready = connection_->run_until([stream] {
            const auto state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        });
        if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) return nullptr;
        return capture;
    }

private:
    std::shared_ptr<Connection> connection_;
    SinkEntry sink_;
};

class PulseSession final : public AudioSession {
public:
    explicit PulseSession(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    AudioResult<std::vector<std::unique_ptr<AudioOutput>>> active_outputs() override {
        auto listed = connection_->list_sinks();
        if (auto* error = std::get_if<AudioError>(&listed)) return *error;
        std::vector<std::unique_ptr<AudioOutput>> outputs;
        for (auto& sink : std::get<0>(listed)) outputs.push_back(std::make_unique<PulseOutput>(connection_, std::move(sink)));
        return outputs;
    }

    AudioResult<AudioChanges> changes() override {
        connection_->pump();
        if (!connection_->good()) return connection_->error();
        return connection_->take_changes();
    }

    void wait(Duration timeout) override { connection_->wait(timeout); }

private:
    std::shared_ptr<Connection> connection_;
};

class PulseAudioSystem final : public AudioSystem {
public:
    AudioResult<std::unique_ptr<AudioSession>> connect() override {
        auto connection = std::make_shared<Connection>();
        auto connected = connection->connect();
        if (auto* error = std::get_if<AudioError>(&connected)) return *error;
        if (!connection->follow()) return connection->error();
        return std::unique_ptr<AudioSession>(std::make_unique<PulseSession>(std::move(connection)));
    }
};

}  // namespace

std::shared_ptr<AudioSystem> pulse_audio_system() { return std::make_shared<PulseAudioSystem>(); }

}  // namespace tavrin::platform
