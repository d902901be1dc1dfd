#pragma once
// The target of a pop-up menu's items: each item made here carries the index
// of its handler, and choosing it runs that handler on the main thread.
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QAction;
class QMenu;

class MenuActions final : public QObject {
  Q_OBJECT
 public:
  explicit MenuActions(QObject* parent = nullptr);

  const std::vector<std::function<void()>>& handlers() const { return handlers_; }
  // A new item of `menu`, titled `title`, whose handler is `handler`.
  QAction* item(QMenu& menu, const QString& title, std::function<void()> handler);
  // Runs the handler named by the chosen item's index.
  void run(QAction* sender);

 private:
  std::vector<std::function<void()>> handlers_;
};
