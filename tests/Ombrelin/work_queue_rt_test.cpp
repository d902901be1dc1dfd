// Work handed off the main thread and its result handed back: the result
// arrives on the main thread, and only while its receiver lives and its run
// is not cancelled. Each case lets the job end first, then changes the
// receiver or the flag, then turns the loop, so no verdict depends on timing.
#include "WorkQueue.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "work-queue-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

TEST(WorkQueue, AResultComesBackOnTheMainThreadOnlyForALiveUncancelledRun) {
  application();
  struct Case {
    const char* what;
    bool receiver;
    bool destroyReceiver;
    bool cancel;
    bool delivered;
  };
  const Case cases[] = {
      {"a live receiver", true, false, false, true},
      {"no receiver", false, false, false, true},
      {"a receiver destroyed before the loop turns", true, true, false, false},
      {"a run cancelled before the loop turns", true, false, true, false},
      {"a cancelled run without a receiver", false, false, true, false},
  };
  WorkQueue queue(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto receiver = std::make_unique<QObject>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    Qt::HANDLE workThread = nullptr;
    Qt::HANDLE doneThread = nullptr;
    int delivered = -1;
    queue.start(
        c.receiver ? receiver.get() : nullptr,
        [&workThread] {
          workThread = QThread::currentThreadId();
          return 7;
        },
        [&](int value) {
          doneThread = QThread::currentThreadId();
          delivered = value;
        },
        cancelled);
    queue.wait();  // the job has ended and posted its result
    if (c.destroyReceiver) receiver.reset();
    if (c.cancel) cancelled->store(true);
    QCoreApplication::sendPostedEvents();
    EXPECT_NE(workThread, QThread::currentThreadId());
    if (c.delivered) {
      EXPECT_EQ(delivered, 7);
      EXPECT_EQ(doneThread, QThread::currentThreadId());
    } else {
      EXPECT_EQ(delivered, -1);
    }
  }
}

TEST(WorkQueue, OneThreadRunsJobsInTheirOrderAndDestroyingTheQueueWaitsForThem) {
  std::vector<int> order;
  {
    WorkQueue queue(1);
    for (int i = 0; i < 20; ++i) queue.start([&order, i] { order.push_back(i); });
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(MainThread, PostsRunInOrderAndGoWithADestroyedReceiver) {
  application();
  std::vector<int> order;
  auto receiver = std::make_unique<QObject>();
  MainThread::post([&] { order.push_back(1); });
  MainThread::post(receiver.get(), [&] { order.push_back(2); });
  MainThread::post(receiver.get(), [&] { order.push_back(3); });
  MainThread::post([&] { order.push_back(4); });
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  order.clear();
  MainThread::post(receiver.get(), [&] { order.push_back(5); });
  receiver.reset();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(order, std::vector<int>());
}

}  // namespace
