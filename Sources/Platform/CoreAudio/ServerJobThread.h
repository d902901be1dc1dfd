#pragma once
// The audio server's notification thread: runs jobs when they fall due, one
// at a time in due order, with no server lock held. Listener deliveries that
// have no main queue to go to and the plug-ins' configuration changes run
// here.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace hal {

class ServerJobThread {
 public:
  ServerJobThread();
  ~ServerJobThread();
  ServerJobThread(const ServerJobThread&) = delete;
  ServerJobThread& operator=(const ServerJobThread&) = delete;

  // Runs job after delayMs; dropped once stop() has begun.
  void schedule(int delayMs, std::function<void()> job);
  // Drops the jobs not yet run and joins the thread (a job under way ends first).
  void stop();
  bool onThisThread() const { return std::this_thread::get_id() == id_; }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool quitting_ = false;
  std::thread::id id_;
  std::thread thread_;
};

}  // namespace hal
