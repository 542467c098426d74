// The audio system of the desktop through PulseAudio (PipeWire serves it too, through pipewire-pulse).
// Every sink is an output, named by its sink name; its loopback is a float32 record stream on the
// sink's monitor source, corked while stopped (a corked stream keeps no sink from suspending). An
// output plays while a sink input on it is not corked; the session follows the server's sink and
// sink-input events. The server is the one libpulse finds (PULSE_SERVER, else the user's own); no
// server is started.
#pragma once

#include <memory>

#include "platform/audio.h"

namespace tavrin::platform {

std::shared_ptr<AudioSystem> pulse_audio_system();

}  // namespace tavrin::platform
