#pragma once
// An inline confirmation in place of a modal dialog: the message, an optional
// "Cancel" and the confirm button. The page that shows it passes actions that
// close it (and, to confirm, then act); the strip changes nothing itself.
#include <QWidget>

#include <functional>
#include <optional>

#include "Theme.h"

class StyledButton;
class TextLabel;

class ConfirmStrip : public QWidget {
  Q_OBJECT
 public:
  ConfirmStrip(const QString& message, ThemeColor messageColor, const QString& confirmTitle, ThemeColor tint,
               std::function<void()> confirm, std::optional<std::function<void()>> cancel = std::nullopt,
               QWidget* parent = nullptr);
  TextLabel* message() const { return message_; }
  StyledButton* confirmButton() const { return confirmButton_; }
  StyledButton* cancelButton() const { return cancelButton_; }  // null without a cancel action

 private:
  TextLabel* message_;
  StyledButton* confirmButton_;
  StyledButton* cancelButton_ = nullptr;
};
