#pragma once
// The one error of the model layer: a sentence that says what went wrong with
// which package, file or feature. Every failure of the layer is one of these;
// nothing of LibTorch's own exceptions leaks out.
#include <stdexcept>
#include <string>

class MLModelError : public std::runtime_error {
 public:
  explicit MLModelError(const std::string& message) : std::runtime_error(message) {}
};
