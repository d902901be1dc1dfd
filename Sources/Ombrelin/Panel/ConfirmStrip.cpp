/*
 * Stacks the message above a right-aligned row of quiet buttons and forwards each click to the
 * action passed in, then fades the strip in once it is built.
 */
#include "ConfirmStrip.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Buttons.h"
#include "Motion.h"
#include "TextLabel.h"

ConfirmStrip::ConfirmStrip(const QString& message, ThemeColor messageColor, const QString& confirmTitle,
                           ThemeColor tint, std::function<void()> confirm,
                           std::optional<std::function<void()>> cancel, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 0, 20, 12);
  column->setSpacing(8);
  message_ = new TextLabel(message, Typo::caption(), messageColor, Qt::AlignLeft, TextLabel::Wrap::wrap, 2, this);
  column->addWidget(message_);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  row->addStretch(1);
  // An absent optional means no button at all. An engaged one must hold a callable function, since
  // the click calls it without a test.
  if (cancel) {
    cancelButton_ = StyledButton::quiet(QStringLiteral("Cancel"), Theme::text2(), this);
    connect(cancelButton_, &QAbstractButton::clicked, this, [cancel = std::move(*cancel)] { cancel(); });
    row->addWidget(cancelButton_);
  }
  confirmButton_ = StyledButton::quiet(confirmTitle, tint, this);
  connect(confirmButton_, &QAbstractButton::clicked, this, [confirm = std::move(confirm)] { confirm(); });
  row->addWidget(confirmButton_);
  // The row joins the column after the message, so the buttons sit beneath it.
  column->addLayout(row);
  fadeInOnAppear(this);
}
