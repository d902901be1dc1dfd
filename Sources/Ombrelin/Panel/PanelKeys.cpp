/*
 * Creates window-wide shortcuts that act only while their owner is visible and enabled, so a
 * hidden page's keys do nothing.
 */
#include "PanelKeys.h"

#include <QAbstractButton>

namespace PanelKeys {

QShortcut* add(QWidget* owner, const QKeySequence& keys, std::function<void()> action) {
  auto* shortcut = new QShortcut(keys, owner);
  shortcut->setContext(Qt::WindowShortcut);
  // Holding a key down runs the action once, not repeatedly.
  shortcut->setAutoRepeat(false);
  QObject::connect(shortcut, &QShortcut::activated, owner, [owner, action = std::move(action)] {
    if (owner->isVisible() && owner->isEnabled()) action();
  });
  return shortcut;
}

void bindDefaultAction(QAbstractButton* button) {
  // Qt reports the main Return key and the keypad's Enter as different keys, so each gets its own
  // shortcut.
  for (const int key : {Qt::Key_Return, Qt::Key_Enter}) add(button, QKeySequence(key), [button] { button->click(); });
}

}  // namespace PanelKeys
