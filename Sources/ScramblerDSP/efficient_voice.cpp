// Placeholder until the phase vocoder lands: passes the voice through and
// lets the display bands decay, as bypass does.
#include "efficient_voice.h"

#include <new>

namespace scrambler {

struct EfficientVoice::Impl {};

EfficientVoice::EfficientVoice(double, int) : impl_(new (std::nothrow) Impl) {}
EfficientVoice::~EfficientVoice() { delete impl_; }
bool EfficientVoice::valid() const { return impl_ != nullptr; }

void EfficientVoice::process(const float* in, float* out, int count, const AtomicParams&, Meters& meters) {
  for (int i = 0; i < count; ++i) out[i] = in[i];
  for (auto& band : meters.bands) band.store(band.load(std::memory_order_relaxed) * 0.9f, std::memory_order_relaxed);
}

}  // namespace scrambler
