#pragma once
// The history a stateful model keeps from one prediction to the next. A state
// is made by its model (MLModel::makeState, all tensors zero) and is handed to
// every prediction, which replaces its tensors with the ones the model returns.
// States are independent of each other: a model can run any number of
// conversions side by side, one state each. A state is used by one thread at a
// time; it can move between threads.
#include <memory>

class MLState {
 public:
  MLState(MLState&&) noexcept;
  MLState& operator=(MLState&&) noexcept;
  ~MLState();

  // Whether every value of every tensor is finite. A non-finite value would be
  // carried into every later prediction, so callers start a fresh state then.
  // Reads the tensors in place, without allocating.
  bool allFinite() const;

 private:
  friend class MLModel;
  struct Tensors;
  explicit MLState(std::unique_ptr<Tensors> tensors);
  std::unique_ptr<Tensors> tensors_;
};
