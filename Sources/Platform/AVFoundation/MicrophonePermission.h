#pragma once
// The microphone permission, shaped like the capture-device authorization the
// application asks before it opens a microphone. Linux lets native programs
// record without asking, so the process starts authorized; the state is kept
// here so that it can be reset (uninstall) or set by tests, and a request for
// an undetermined state answers on another thread, as a system prompt would.
#include <functional>

enum class AVAuthorizationStatus {
  notDetermined,
  restricted,
  denied,
  authorized,
};

namespace MicrophonePermission {

AVAuthorizationStatus authorizationStatus();

// Asks the user when the state is undetermined; otherwise answers with the
// state as it stands. The completion runs on a thread of its own, never inside
// this call. A granted request makes the state authorized, a refused one denied.
void requestAccess(std::function<void(bool granted)> completion);

// Back to what a fresh process sees.
void reset();

// --- for tests and the uninstaller's reset ---
void setAuthorizationStatus(AVAuthorizationStatus status);

// How the simulated prompt answers an undetermined request. Answering
// immediately (the default: granted) or holding requests until
// answerPendingRequests() decides them.
enum class PromptBehaviour { grant, deny, hold };
void setPromptBehaviour(PromptBehaviour behaviour);
// Answers every held request (each on its own thread); returns how many.
int answerPendingRequests(bool granted);
// Requests that reached the prompt (the state was undetermined) since reset().
int promptCount();

}  // namespace MicrophonePermission
