#pragma once
// The natural voice's one-sentence failures, shown to the user as they stand.
#include <stdexcept>
#include <string>

class NeuralError : public std::runtime_error {
 public:
  explicit NeuralError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};
