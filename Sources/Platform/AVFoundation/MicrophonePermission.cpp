/*
 * Keeps one process-wide permission state behind a mutex and answers requests from it. A request
 * either gets its answer at once from the current status and prompt behaviour, or is held until
 * answerPendingRequests() decides it. In both cases the completion is called on a detached thread.
 */
#include "AVFoundation/MicrophonePermission.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace MicrophonePermission {
namespace {

// Its fields are read and written only with the mutex held. The completions in `held` belong to
// requests that have no answer yet.
struct Store {
  std::mutex mutex;
  AVAuthorizationStatus status = AVAuthorizationStatus::authorized;
  PromptBehaviour behaviour = PromptBehaviour::grant;
  std::vector<std::function<void(bool)>> held;
  int prompts = 0;
};

Store& store() {
  static Store instance;
  return instance;
}

// Completions never run inside the caller's call, as with a system prompt.
void answerLater(std::function<void(bool)> completion, bool granted) {
  // The completion is moved into the thread, which outlives this call; an empty one is skipped,
  // because calling it would throw.
  std::thread([completion = std::move(completion), granted] {
    if (completion) completion(granted);
  }).detach();
}

}  // namespace

AVAuthorizationStatus authorizationStatus() {
  std::lock_guard lock(store().mutex);
  return store().status;
}

void requestAccess(std::function<void(bool)> completion) {
  Store& s = store();
  bool granted = false;
  {
    std::lock_guard lock(s.mutex);
    switch (s.status) {
      case AVAuthorizationStatus::authorized:
        granted = true;
        break;
      case AVAuthorizationStatus::denied:
      case AVAuthorizationStatus::restricted:
        granted = false;
        break;
      case AVAuthorizationStatus::notDetermined:
        ++s.prompts;
        if (s.behaviour == PromptBehaviour::hold) {
          // The status stays notDetermined, so later requests are held and counted as well until
          // an answer comes.
          s.held.push_back(std::move(completion));
          return;
        }
        granted = s.behaviour == PromptBehaviour::grant;
        s.status = granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
        break;
    }
  }
  answerLater(std::move(completion), granted);
}

// Held completions are dropped without being called, so those requests get no answer.
void reset() {
  std::lock_guard lock(store().mutex);
  store().status = AVAuthorizationStatus::authorized;
  store().behaviour = PromptBehaviour::grant;
  store().held.clear();
  store().prompts = 0;
}

void setAuthorizationStatus(AVAuthorizationStatus status) {
  std::lock_guard lock(store().mutex);
  store().status = status;
}

void setPromptBehaviour(PromptBehaviour behaviour) {
  std::lock_guard lock(store().mutex);
  store().behaviour = behaviour;
}

int answerPendingRequests(bool granted) {
  std::vector<std::function<void(bool)>> held;
  {
    std::lock_guard lock(store().mutex);
    // Taking the whole list under the lock means each request is answered once; one that arrives
    // afterwards is not part of this round.
    held.swap(store().held);
    // With nothing held the status stays as it was, whatever `granted` says.
    if (!held.empty())
      store().status = granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
  }
  for (auto& completion : held) answerLater(std::move(completion), granted);
  // Moving the completions out leaves the elements in place, so three held requests still return
  // 3.
  return int(held.size());
}

int promptCount() {
  std::lock_guard lock(store().mutex);
  return store().prompts;
}

}  // namespace MicrophonePermission
