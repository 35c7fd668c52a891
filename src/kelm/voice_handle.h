// What a KelmVoice handle of the public interface holds.
#pragma once

#include "engine/voice.h"

struct KelmVoice {
  Voice voice;
};
