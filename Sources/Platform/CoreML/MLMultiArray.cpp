#include "CoreML/MLMultiArray.h"

#include "CoreML/MLModelError.h"

#include <algorithm>
#include <bit>

const char* dataTypeName(MLMultiArrayDataType type) {
  return type == MLMultiArrayDataType::float16 ? "float16" : "float32";
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

float float16ToFloat(uint16_t bits) {
  const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal: shift the leading one up to the implicit bit's place.
  uint32_t biased = 113;  // the exponent of 2^-14, less one per shift below
  while (!(mantissa & 0x400u)) {
    mantissa <<= 1;
    --biased;
  }
  return std::bit_cast<float>(sign | (biased << 23) | ((mantissa & 0x3ffu) << 13));
}

uint16_t floatToFloat16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = uint16_t((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return uint16_t(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));  // NaN, quiet
  if (magnitude >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // 65520 and above round to infinity
  if (magnitude >= 0x38800000u) {  // normal: 2^-14 and above
    const uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);  // may carry into the exponent
    return uint16_t(sign | ((rounded - (112u << 23)) >> 13));
  }
  // Subnormal or zero: the value in units of 2^-24, rounded. A single
  // precision subnormal is far below half of the smallest such unit.
  const uint32_t exponent = magnitude >> 23;
  if (exponent == 0) return sign;
  const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;  // value = mantissa * 2^(exponent - 150)
  const uint32_t shift = 126u - exponent;                          // 14 and above here
  if (shift > 24) return sign;                                     // below half a unit
  uint32_t units = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1u);
  if (rest > half || (rest == half && (units & 1u))) ++units;
  return uint16_t(sign | units);  // 0x400 when it rounds up to the smallest normal
}

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType), count_(1) {
  for (int64_t dimension : shape_) {
    if (dimension < 0) throw MLModelError("A multi-array cannot have the shape " + shapeText(shape_) + ".");
    count_ *= dimension;
  }
  if (dataType_ == MLMultiArrayDataType::float16) {
    float16_.assign(static_cast<size_t>(count_), 0);
  } else {
    float32_.assign(static_cast<size_t>(count_), 0.0f);
  }
}

float MLMultiArray::value(int64_t index) const {
  if (dataType_ == MLMultiArrayDataType::float32) return float32_[static_cast<size_t>(index)];
  return float16ToFloat(float16_[static_cast<size_t>(index)]);
}

void MLMultiArray::copyFloats(float* destination, int64_t n) const {
  int64_t count = std::min(n, count_);
  if (dataType_ == MLMultiArrayDataType::float32) {
    std::copy_n(float32_.data(), count, destination);
    return;
  }
  for (int64_t i = 0; i < count; ++i) destination[i] = value(i);
}
