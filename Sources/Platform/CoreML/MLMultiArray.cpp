#include "CoreML/MLMultiArray.h"

#include "CoreML/MLModelError.h"

#include <c10/util/Half.h>

#include <algorithm>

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
  return static_cast<float>(c10::Half(float16_[static_cast<size_t>(index)], c10::Half::from_bits()));
}

void MLMultiArray::copyFloats(float* destination, int64_t n) const {
  int64_t count = std::min(n, count_);
  if (dataType_ == MLMultiArrayDataType::float32) {
    std::copy_n(float32_.data(), count, destination);
    return;
  }
  for (int64_t i = 0; i < count; ++i) destination[i] = value(i);
}
