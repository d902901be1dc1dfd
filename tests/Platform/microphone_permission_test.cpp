/*
 * Checks how microphone access requests are answered, using a permission state that the tests set
 * themselves. Each request gets a completion from an Answer, which records the result on the
 * thread that delivers it while the test waits. The state belongs to the whole process, so the
 * tests reset it before they begin, and those that change it reset it again at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "AVFoundation/MicrophonePermission.h"

namespace {

// Collects one answer and the thread it arrived on.
struct Answer {
  std::mutex mutex;
  std::condition_variable arrived;
  // Empty until the completion runs, which keeps a refusal apart from no answer yet.
  std::optional<bool> granted;
  std::thread::id thread;

  std::function<void(bool)> completion() {
    // Captures `this`, so the Answer must outlive the request; the tests wait on it before it
    // leaves scope.
    return [this](bool g) {
      std::lock_guard lock(mutex);
      granted = g;
      thread = std::this_thread::get_id();
      arrived.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate also catches an answer that came before the wait began. False means ten
    // seconds passed without one.
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return granted.has_value(); });
  }
};

}  // namespace

TEST(MicrophonePermission, AFreshProcessIsAuthorized) {
  MicrophonePermission::reset();
  EXPECT_EQ(MicrophonePermission::authorizationStatus(), AVAuthorizationStatus::authorized);
}

TEST(MicrophonePermission, RequestsAnswerOnAnotherThreadAndSettleTheState) {
  using S = AVAuthorizationStatus;
  using B = MicrophonePermission::PromptBehaviour;
  struct Case {
    S before;
    B prompt;
    bool granted;
    S after;
    int prompts;
  };
  // In the settled cases the prompt is set to give the opposite answer, so a prompt shown by
  // mistake would change `granted` as well as the count.
  const Case cases[] = {
      {S::authorized, B::deny, true, S::authorized, 0},
      {S::denied, B::grant, false, S::denied, 0},
      {S::restricted, B::grant, false, S::restricted, 0},
      {S::notDetermined, B::grant, true, S::authorized, 1},
      {S::notDetermined, B::deny, false, S::denied, 1},
  };
  for (const Case& c : cases) {
    // `prompts` is counted per case, so each starts from a reset.
    MicrophonePermission::reset();
    MicrophonePermission::setAuthorizationStatus(c.before);
    MicrophonePermission::setPromptBehaviour(c.prompt);
    Answer answer;
    MicrophonePermission::requestAccess(answer.completion());
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(*answer.granted, c.granted) << int(c.before);
    EXPECT_NE(answer.thread, std::this_thread::get_id()) << "never inside the call";
    EXPECT_EQ(MicrophonePermission::authorizationStatus(), c.after) << int(c.before);
    EXPECT_EQ(MicrophonePermission::promptCount(), c.prompts) << int(c.before);
  }
  MicrophonePermission::reset();
}

TEST(MicrophonePermission, HeldPromptsWaitForTheAnswer) {
  MicrophonePermission::reset();
  MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::notDetermined);
  MicrophonePermission::setPromptBehaviour(MicrophonePermission::PromptBehaviour::hold);
  Answer first, second;
  MicrophonePermission::requestAccess(first.completion());
  MicrophonePermission::requestAccess(second.completion());
  EXPECT_EQ(MicrophonePermission::authorizationStatus(), AVAuthorizationStatus::notDetermined);
  // One answer settles both held requests, and the result is how many there were; the later call
  // finds none left and returns 0.
  EXPECT_EQ(MicrophonePermission::answerPendingRequests(false), 2);
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_FALSE(*first.granted);
  EXPECT_FALSE(*second.granted);
  EXPECT_EQ(MicrophonePermission::authorizationStatus(), AVAuthorizationStatus::denied);
  EXPECT_EQ(MicrophonePermission::answerPendingRequests(true), 0);
  MicrophonePermission::reset();
}
