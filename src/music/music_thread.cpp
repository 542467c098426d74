#include "music/music_thread.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <kiss_fftr.h>

#include "log/log.h"

namespace tavrin::music {

std::string music_status_line(std::string_view id) { return fmt::format("hudba: hraje {}", id); }

namespace {

// The system's message, then its code the way the log has always shown it.
std::string failure_text(const platform::AudioError& error) {
    const std::string code = fmt::format("HRESULT(0x{:08X})", error.code);
    if (error.message.empty()) return code;
    return fmt::format("{} ({})", error.message, code);
}

// An endpoint's index once endpoint `gone` has left the list; none when it named that one.
void forget_endpoint(std::optional<std::size_t>& index, std::size_t gone) {
    if (index && *index == gone) index.reset();
    else if (index && *index > gone) --*index;
}

}  // namespace

// A real-input transform gives the same powers as the complex one of the same 2,048 points.
struct MusicCapture::Transform {
    Transform() : config(kiss_fftr_alloc(static_cast<int>(kRingSize), 0, nullptr, nullptr)) {
        for (std::size_t i = 0; i < kRingSize; ++i) {
            window[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                                static_cast<float>(kRingSize));
        }
    }
    ~Transform() { kiss_fftr_free(config); }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    kiss_fftr_cfg config;
    std::vector<float> window = std::vector<float>(kRingSize);
    std::vector<kiss_fft_scalar> input = std::vector<kiss_fft_scalar>(kRingSize);
    std::vector<kiss_fft_cpx> output = std::vector<kiss_fft_cpx>(kRingSize / 2 + 1);
};

MusicCapture::MusicCapture(std::shared_ptr<engine::Shared> shared, std::shared_ptr<MusicState> music,
                           std::shared_ptr<platform::AudioSystem> audio)
    : shared_(std::move(shared)), music_(std::move(music)), audio_(std::move(audio)),
      transform_(std::make_unique<Transform>()) {}

MusicCapture::~MusicCapture() = default;

std::optional<platform::Duration> MusicCapture::step() {
    if (!session_) {
        if (shared_->quit.load()) return std::nullopt;
        return set_up();
    }
    if (shared_->quit.load()) return end_run(true);
    auto changes = session_->changes();
    if (auto* error = std::get_if<platform::AudioError>(&changes)) return fail(*error);
    if (std::get<0>(changes).outputs) {
        // An output came or went: the run starts again on the same connection.
        release_endpoints(true);
        return list_outputs();
    }
    follow_playback();
    if (live_count() == 0) {
        sounding_tick_.reset();
        outputs_log_.worked();
        failure_log_.worked();
        return kQuietWait;
    }
    return tick();
}

void MusicCapture::wait(platform::Duration longest) {
    if (session_ && live_count() == 0) session_->wait(longest);
    else shared_->clock->sleep_for(longest);
}

std::size_t MusicCapture::live_count() const {
    return static_cast<std::size_t>(std::count_if(endpoints_.begin(), endpoints_.end(), [](const Endpoint& e) { return e.live; }));
}

platform::Duration MusicCapture::set_up() {
    auto connected = audio_->connect();
    if (auto* error = std::get_if<platform::AudioError>(&connected)) return fail(*error);
    session_ = std::move(std::get<0>(connected));
    return list_outputs();
}

platform::Duration MusicCapture::list_outputs() {
    auto listed = session_->active_outputs();
    if (auto* error = std::get_if<platform::AudioError>(&listed)) return fail(*error);

    for (auto& output : std::get<0>(listed)) {
        if (!output) continue;
        // Without an id the output is still captured, just announced with an empty name.
        std::string id = output->id().value_or(std::string());
        const auto format = output->mix_format();
        // Samples are read as 32-bit floats; other formats (and a format without channels) are left out.
        if (!format || format->bits_per_sample != 32 || format->channels == 0) continue;
        auto capture = output->open_loopback(*format, kLoopbackBuffer);
        if (!capture) continue;
        Endpoint endpoint;
        endpoint.id = std::move(id);
        endpoint.output = std::move(output);
        endpoint.capture = std::move(capture);
        endpoint.channels = format->channels;
        endpoint.rate = format->rate;
        endpoints_.push_back(std::move(endpoint));
    }
    announced_.reset();
    sounding_tick_.reset();
    // Outputs that play now are started first, so that the count leaves out those that cannot start.
    follow_playback();
    outputs_log_.write(fmt::format("hudba: posloucham {} vystupu", endpoints_.size()));

    last_transform_ = last_active_ = shared_->clock->now();
    if (shared_->quit.load()) return end_run(true);
    return live_count() > 0 ? platform::Duration(kTick) : platform::Duration(kQuietWait);
}

void MusicCapture::follow_playback() {
    for (std::size_t i = 0; i < endpoints_.size();) {
        auto& endpoint = endpoints_[i];
        const bool plays = endpoint.output->playing();
        if (plays && !endpoint.live) {
            if (!endpoint.capture->start()) {
                // An output whose capture does not start is left out of the run.
                endpoints_.erase(endpoints_.begin() + static_cast<std::ptrdiff_t>(i));
                forget_endpoint(announced_, i);
                continue;
            }
            endpoint.live = true;
        } else if (!plays && endpoint.live) {
            endpoint.capture->stop();
            endpoint.live = false;
            // Nothing plays there: its level is nil, and its next sound starts from there.
            endpoint.peak = 0.0f;
        }
        ++i;
    }
}

platform::Duration MusicCapture::tick() {
    for (auto& endpoint : endpoints_) {
        endpoint.peak *= kPeakDecay;
        if (!endpoint.live) continue;
        if (auto error = drain(endpoint)) return fail(*error);
    }
    outputs_log_.worked();
    failure_log_.worked();

    std::size_t loudest = 0;
    bool any_active = false;
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_[i].peak >= endpoints_[loudest].peak) loudest = i;  // equal peaks: the later one
        any_active = any_active || endpoints_[i].peak > kActivePeak;
    }

    const auto now = shared_->clock->now();
    const platform::Duration played = sounding_tick_ ? now - *sounding_tick_ : platform::Duration::zero();
    sounding_tick_ = any_active ? std::optional(now) : std::nullopt;
    if (any_active) {
        // After a long silence the next sound is announced anew.
        if (now - last_active_ > kLongSilence) announced_.reset();
        announce(loudest, played);
        bool heard_before;
        {
            std::lock_guard lock(music_->mutex);
            heard_before = music_->last_sound && now - *music_->last_sound < kHeardFor;
            music_->last_sound = now;
        }
        // Music that starts may start the overlay of a still frame.
        if (!heard_before) engine::RENDER_WAKE.notify();
        if (now - last_transform_ >= kTransformInterval) {
            last_transform_ = now;
            publish_spectrum(endpoints_[loudest]);
        }
        last_active_ = now;
    }

    if (shared_->quit.load()) return end_run(true);
    return kTick;
}

std::optional<platform::AudioError> MusicCapture::drain(Endpoint& endpoint) {
    auto& capture = *endpoint.capture;
    for (;;) {
        auto size = capture.next_packet_size();
        if (auto* error = std::get_if<platform::AudioError>(&size)) return *error;
        if (std::get<0>(size) == 0) return std::nullopt;

        auto got = capture.get_buffer();
        if (auto* error = std::get_if<platform::AudioError>(&got)) return *error;
        const auto& packet = std::get<0>(got);
        const std::size_t channels = endpoint.channels;
        // Never read past what the packet holds, whatever frame count it claims.
        const std::size_t readable = packet.silent ? packet.frames : std::min<std::size_t>(packet.frames, packet.samples.size() / channels);
        for (std::size_t f = 0; f < readable; ++f) {
            float s = 0.0f;
            if (!packet.silent) {
                const float* frame = packet.samples.data() + f * channels;
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
                s = sum / static_cast<float>(channels);
            }
            const float level = std::fabs(s);
            if (level > endpoint.peak) endpoint.peak = level;
            endpoint.ring[endpoint.write_pos] = s;
            endpoint.write_pos = (endpoint.write_pos + 1) & (kRingSize - 1);
        }
        if (auto error = capture.release_buffer(packet.frames)) return *error;
    }
}

void MusicCapture::announce(std::size_t loudest, platform::Duration played) {
    const auto start_leads = [&] {
        for (auto& endpoint : endpoints_) endpoint.lead = {};
    };
    if (announced_ == loudest) {
        start_leads();
        return;
    }
    // Each output's lead counts on while others take turns as the loudest, so that of three or more one
    // is named in the end; an output named but silent names nothing that plays.
    auto& lead = endpoints_[loudest].lead;
    lead += played;
    if (announced_ && endpoints_[*announced_].peak > kActivePeak && lead <= kAnnounceHold) return;
    logging::log_line(music_status_line(endpoints_[loudest].id));
    announced_ = loudest;
    start_leads();
}

void MusicCapture::publish_spectrum(const Endpoint& endpoint) {
    auto& t = *transform_;
    // Oldest sample first.
    for (std::size_t i = 0; i < kRingSize; ++i) {
        t.input[i] = endpoint.ring[(endpoint.write_pos + i) & (kRingSize - 1)] * t.window[i];
    }
    kiss_fftr(t.config, t.input.data(), t.output.data());

    std::lock_guard lock(music_->mutex);
    music_->sample_rate = static_cast<float>(endpoint.rate);
    for (std::size_t k = 0; k < music_->spectrum.size(); ++k) {
        music_->spectrum[k] = t.output[k].r * t.output[k].r + t.output[k].i * t.output[k].i;
    }
}

void MusicCapture::release_endpoints(bool stop_streams) {
    if (stop_streams) {
        for (auto& endpoint : endpoints_) {
            if (endpoint.live) endpoint.capture->stop();
        }
    }
    endpoints_.clear();
    announced_.reset();
    sounding_tick_.reset();
}

platform::Duration MusicCapture::end_run(bool stop_streams) {
    release_endpoints(stop_streams);
    session_.reset();
    return kRetryWait;
}

platform::Duration MusicCapture::fail(const platform::AudioError& error) {
    end_run(false);
    failure_log_.write(fmt::format("hudba: zachytavani skoncilo ({}), znovu za 3 s", failure_text(error)));
    return kRetryWait;
}

void music_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<MusicState> music,
                  std::shared_ptr<platform::AudioSystem> audio) {
    MusicCapture capture(std::move(shared), std::move(music), std::move(audio));
    while (auto wait = capture.step()) capture.wait(*wait);
}

}  // namespace tavrin::music
