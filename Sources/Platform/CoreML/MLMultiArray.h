#pragma once
// A dense array of 32-bit or 16-bit floats with a shape, in row-major order:
// the value type of every model input, output and state. The storage is
// allocated once, when the array is made, so a caller can fill the same input
// arrays for every prediction without allocating.
#include <cstdint>
#include <string>
#include <vector>

enum class MLMultiArrayDataType { float32, float16 };

// "float32" / "float16"; the manifest's spelling.
const char* dataTypeName(MLMultiArrayDataType type);

class MLMultiArray {
 public:
  // Zero-filled. Throws MLModelError for a negative dimension.
  explicit MLMultiArray(std::vector<int64_t> shape,
                        MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);

  const std::vector<int64_t>& shape() const { return shape_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  int64_t count() const { return count_; }

  // The elements of a float32 array; null for a float16 array.
  float* float32Data() { return float32_.empty() ? nullptr : float32_.data(); }
  const float* float32Data() const { return float32_.empty() ? nullptr : float32_.data(); }
  // The raw IEEE 754 half-precision bits of a float16 array; null otherwise.
  uint16_t* float16Data() { return float16_.empty() ? nullptr : float16_.data(); }
  const uint16_t* float16Data() const { return float16_.empty() ? nullptr : float16_.data(); }

  // Element `index` (flat) as a float, whatever the data type.
  float value(int64_t index) const;
  // Copies min(count, n) elements into `destination` as floats.
  void copyFloats(float* destination, int64_t n) const;

 private:
  std::vector<int64_t> shape_;
  MLMultiArrayDataType dataType_;
  int64_t count_ = 0;
  std::vector<float> float32_;
  std::vector<uint16_t> float16_;
};

// IEEE 754 half precision (binary16) to and from single precision, in plain
// integer arithmetic so that no floating-point mode of the calling thread
// (flush-to-zero on the audio threads) changes a result. Rounds to nearest,
// ties to even; subnormals, infinities and NaNs carry over (a NaN stays a
// NaN, keeping the leading bits of its payload).
float float16ToFloat(uint16_t bits);
uint16_t floatToFloat16(float value);

// "[1, 1, 640]", for messages.
std::string shapeText(const std::vector<int64_t>& shape);
