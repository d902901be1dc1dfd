/*
 * Ties each menu item to its handler by storing the handler's vector index as the action's data,
 * so a triggered action finds its handler again through that number.
 */
#include "MenuActions.h"

#include <QAction>
#include <QMenu>

MenuActions::MenuActions(QObject* parent) : QObject(parent) {}

QAction* MenuActions::item(QMenu& menu, const QString& title, std::function<void()> handler) {
  auto* action = menu.addAction(title);
  // The size before the push is the new handler's index: 0 for the first item, 1 for the second.
  action->setData(static_cast<int>(handlers_.size()));
  handlers_.push_back(std::move(handler));
  connect(action, &QAction::triggered, this, [this, action] { run(action); });
  return action;
}

void MenuActions::run(QAction* sender) {
  bool ok = false;
  const int index = sender ? sender->data().toInt(&ok) : -1;
  if (!ok || index < 0 || size_t(index) >= handlers_.size()) return;
  // A copy: the handler may end the menu and this object with it.
  const auto handler = handlers_[size_t(index)];
  handler();
}
