/*
 * Plays one preview at a time and signals when the playing id changes. Toggling the current id
 * stops it; another id stops the old player before starting its own.
 */
#include "VoicePreviewPlayer.h"

#include "MainThread.h"
#include "NaturalVoices.h"

VoicePreviewPlayer::VoicePreviewPlayer(QObject* parent) : QObject(parent) {}

VoicePreviewPlayer::~VoicePreviewPlayer() { player_.reset(); }

void VoicePreviewPlayer::toggle(const QString& id) {
  if (playing_ == id) {
    stop();
    return;
  }
  stop();
  const auto url = NaturalVoices::previewURL(id);
  if (!url) return;
  std::unique_ptr<AVAudioPlayer> player;
  try {
    player = std::make_unique<AVAudioPlayer>(url->toStdString());
  } catch (const AVAudioFileError&) {
    return;
  }
  const std::uint64_t serial = ++serial_;
  // The finish is handled on the main thread and carries its player's serial, so a late finish
  // from player 1 cannot stop player 2.
  player->setDelegate([this, serial](AVAudioPlayer&, bool) {
    MainThread::post(this, [this, serial] { finished(serial); });
  });
  if (!player->play()) return;
  player_ = std::move(player);
  setPlaying(id);
}

void VoicePreviewPlayer::stop() {
  if (player_) player_->stop();
  player_.reset();
  setPlaying(std::nullopt);
}

void VoicePreviewPlayer::finished(std::uint64_t serial) {
  // After stop() the serial can still match, hence the test of player_.
  if (player_ && serial == serial_) stop();
}

void VoicePreviewPlayer::setPlaying(std::optional<QString> id) {
  if (playing_ == id) return;
  playing_ = std::move(id);
  emit playingChanged();
}
