#pragma once
// Keyboard shortcuts of the panel's views. Ctrl stands for the platform's
// Command key. A shortcut acts only while its owner is visible and enabled,
// so a page hidden in the stack (hidden and disabled) keeps its keys quiet
// and a key that two pages share fires once, on the visible page.
#include <QAbstractButton>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include <functional>

namespace PanelKeys {

// A shortcut without a control of its own (the hidden buttons of a view).
QShortcut* add(QWidget* owner, const QKeySequence& keys, std::function<void()> action);

// Return (and the keypad's Enter) clicks the button while it can be clicked.
void bindDefaultAction(QAbstractButton* button);

}  // namespace PanelKeys
