#pragma once
// Plays the preview of one natural voice at a time through the default
// output device and publishes which one plays, so that the gallery rows can
// show a play or a stop control.
//
// Silent → playing an id (toggle) → silent again (stop, the same toggle, or
// the end of the file); toggling another id switches straight to it. A
// missing or unreadable preview leaves the player silent without a message.
//
// Main thread only; the end of playback arrives from the player's own thread
// and is handed to the main thread before it touches anything.
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include "AVFoundation/AVAudioPlayer.h"

class VoicePreviewPlayer : public QObject {
  Q_OBJECT

 public:
  explicit VoicePreviewPlayer(QObject* parent = nullptr);
  ~VoicePreviewPlayer() override;

  // The id whose preview plays; nothing while silent.
  const std::optional<QString>& playing() const { return playing_; }
  // The player of that preview; null while silent.
  const AVAudioPlayer* player() const { return player_.get(); }

  // Stops the preview of `id` when it plays; otherwise stops whatever plays
  // and starts `id`'s preview, when it has one.
  void toggle(const QString& id);
  // Stops and drops the player. Called when a call starts (previews must not
  // reach the microphone) and when the gallery goes away.
  void stop();

 signals:
  void playingChanged();

 private:
  void finished(std::uint64_t serial);
  void setPlaying(std::optional<QString> id);

  std::optional<QString> playing_;
  std::unique_ptr<AVAudioPlayer> player_;
  std::uint64_t serial_ = 0;  // which player the current one is, so an older one's end is ignored
};
