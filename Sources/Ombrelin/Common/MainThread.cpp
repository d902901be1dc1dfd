#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace MainThread {

void post(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void post(QObject* receiver, std::function<void()> work) {
  // A queued call goes with its receiver when the receiver is destroyed.
  QMetaObject::invokeMethod(receiver, std::move(work), Qt::QueuedConnection);
}

Handback::Handback(QObject* receiver, CancelFlag cancelled)
    : receiver_(receiver), hasReceiver_(receiver != nullptr), cancelled_(std::move(cancelled)) {}

void Handback::post(std::function<void()> work) const {
  // Posted to the application, which outlives every receiver; the receiver is
  // looked at only on the main thread, where it can be destroyed.
  MainThread::post([receiver = receiver_, hasReceiver = hasReceiver_, cancelled = cancelled_,
                    work = std::move(work)] {
    if (hasReceiver && !receiver) return;
    if (cancelled && cancelled->load()) return;
    work();
  });
}

}  // namespace MainThread
