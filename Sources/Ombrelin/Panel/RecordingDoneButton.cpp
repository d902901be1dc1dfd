/*
 * Takes its label and enabled state from the recorder at construction and again at each
 * secondsChanged, so no count is kept here.
 */
#include "RecordingDoneButton.h"

#include "SetupRecorder.h"

RecordingDoneButton::RecordingDoneButton(SetupRecorder& recorder, std::function<void()> done, QWidget* parent)
    : StyledButton(QString(), std::make_unique<PrimaryButtonStyle>(), parent), recorder_(recorder) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [done = std::move(done)] {
    if (done) done();
  });
  connect(&recorder, &SetupRecorder::secondsChanged, this, &RecordingDoneButton::refresh);
  refresh();
}

void RecordingDoneButton::refresh() {
  // Exactly 15 seconds is enough; 14.9 still leaves the button disabled.
  const bool enough = recorder_.seconds() >= enoughSeconds;
  setText(enough ? QStringLiteral("Done") : QStringLiteral("Keep Reading…"));
  setEnabled(enough);
}
