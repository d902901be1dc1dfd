#pragma once
// The panel's one error or notice line, under whatever the panel shows: a
// hairline, the message and a "Dismiss" button.
#include <QWidget>

#include <functional>

#include "Theme.h"

class StyledButton;
class TextLabel;

class ErrorLine : public QWidget {
  Q_OBJECT
 public:
  ErrorLine(const QString& message, ThemeColor color, std::function<void()> dismiss, QWidget* parent = nullptr);
  TextLabel* message() const { return message_; }
  StyledButton* dismissButton() const { return dismissButton_; }

 private:
  TextLabel* message_;
  StyledButton* dismissButton_;
};
