/*
 * Four threads write and read one suite, each through its own UserDefaults object. After the join,
 * the JSON file is counted key by key, and a new object reads each value back.
 */
#include "Foundation/UserDefaults.h"
#include "PrivateHome.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <thread>
#include <vector>

// Several threads writing and reading one domain through separate objects:
// no write is lost, and the file holds them all.
TEST(UserDefaultsConcurrency, WritersOnOneDomainLoseNothing) {
  PrivateHome home;
  ASSERT_TRUE(home.isValid());
  constexpr int kThreads = 4, kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto defaults = UserDefaults::suite("concurrent.suite");
      for (int i = 0; i < kWrites; ++i) {
        defaults->set(i, QString("thread%1.%2").arg(t).arg(i));
        // Thread t reads the keys of its neighbour, with thread 3 wrapping to 0. The key may not
        // be written yet, so the result is left unchecked: the call is there to mix reads into the
        // writes.
        defaults->integerForKey(QString("thread%1.%2").arg((t + 1) % kThreads).arg(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  QFile file(UserDefaults::storageDirectory() + "/concurrent.suite.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().size(), kThreads * kWrites);
  auto defaults = UserDefaults::suite("concurrent.suite");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(defaults->integerForKey(QString("thread%1.%2").arg(t).arg(i)), i);
  }
}
