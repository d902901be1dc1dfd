#pragma once
// The button that ends the voice setup's recording once enough of the
// passage has been read: "Keep Reading…" and disabled before 15 seconds,
// "Done" from then on.
#include <functional>

#include "Buttons.h"

class SetupRecorder;

class RecordingDoneButton : public StyledButton {
  Q_OBJECT
 public:
  static constexpr double enoughSeconds = 15;
  RecordingDoneButton(SetupRecorder& recorder, std::function<void()> done, QWidget* parent = nullptr);

 private:
  void refresh();
  SetupRecorder& recorder_;
};
