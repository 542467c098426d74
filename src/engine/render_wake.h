// The render thread sleeps until its next timer or until something it reads changes. Whatever
// changes such a thing notifies RENDER_WAKE; the words of Shared and BRIGHTNESS do it themselves.
#pragma once

#include <atomic>

#include "platform/wake.h"

namespace tavrin::engine {

inline platform::Wake RENDER_WAKE;

// An atomic word whose every write wakes the render thread; reads are plain atomic loads.
template <typename T>
class WakingWord {
public:
    constexpr WakingWord(T value) : value_(value) {}
    WakingWord(const WakingWord&) = delete;
    WakingWord& operator=(const WakingWord&) = delete;

    T load() const { return value_.load(); }
    operator T() const { return load(); }

    void store(T value) {
        value_.store(value);
        RENDER_WAKE.notify();
    }
    T operator=(T value) {
        store(value);
        return value;
    }
    T exchange(T value) {
        const T old = value_.exchange(value);
        RENDER_WAKE.notify();
        return old;
    }
    T fetch_add(T delta) {
        const T old = value_.fetch_add(delta);
        RENDER_WAKE.notify();
        return old;
    }
    T operator++() { return fetch_add(1) + 1; }

private:
    std::atomic<T> value_;
};

}  // namespace tavrin::engine
