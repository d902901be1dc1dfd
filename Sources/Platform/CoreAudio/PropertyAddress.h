#pragma once
// Property addresses as most calls spell them: a selector, a scope (global
// unless given) and the main element. Shared by the server, its devices and
// the application's HAL calls, so that an address is built one way only.
#include "CoreAudio/AudioHardwareBase.h"

namespace hal {

constexpr AudioObjectPropertyAddress propertyAddress(AudioObjectPropertySelector selector,
                                                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace hal
