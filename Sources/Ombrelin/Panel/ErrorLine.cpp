/*
 * Lays out a hairline over a row of message and button; a click runs the caller's function, and
 * the line neither hides nor deletes itself.
 */
#include "ErrorLine.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Buttons.h"
#include "Layout.h"
#include "TextLabel.h"

ErrorLine::ErrorLine(const QString& message, ThemeColor color, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new Hairline(this));
  auto* row = new QHBoxLayout;
  row->setContentsMargins(20, 12, 20, 12);
  row->setSpacing(12);
  message_ = new TextLabel(message, Typo::caption(), color, Qt::AlignLeft, TextLabel::Wrap::wrap, 2, this);
  // Stretch 1 gives the message the spare width, while top alignment keeps the button level with
  // its first line when the text wraps.
  row->addWidget(message_, 1, Qt::AlignTop);
  dismissButton_ = StyledButton::quiet(QStringLiteral("Dismiss"), Theme::text2(), this);
  connect(dismissButton_, &QAbstractButton::clicked, this, [dismiss = std::move(dismiss)] { dismiss(); });
  row->addWidget(dismissButton_, 0, Qt::AlignTop);
  column->addLayout(row);
}
