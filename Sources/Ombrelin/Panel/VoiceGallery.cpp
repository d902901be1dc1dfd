/*
 * Builds the list of natural voices, with a download offer, a way into voice setup, preview
 * buttons and a footer that explains the current situation. Everything on show is derived from the
 * engine, the voice catalogue and the preview player by one method, refresh, which the constructor
 * connects to their signals. Clicks change no row directly: they act on the engine, the player or
 * the navigation, and the rows follow at the next refresh. Rows are replaced only when the
 * catalogue or its previews differ from what was last built. While the page is hidden refresh does
 * nothing after the first build, so the show event has to run it again.
 */
#include "VoiceGallery.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Buttons.h"
#include "Controls.h"
#include "Layout.h"
#include "ModelDownload.h"
#include "NaturalVoiceDownloadRow.h"
#include "NaturalVoices.h"
#include "NeuralVoice.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoicePreviewPlayer.h"
#include "VoiceSetupController.h"

namespace {

// The platform draws a disabled control faded; our painted ones get the same.
void dimWhenDisabled(QWidget* w) {
  // Reads the enabled state as it is now, so setEnabled must come before this call.
  if (w->isEnabled()) {
    // Setting no effect also deletes the installed one, since the widget owns it.
    w->setGraphicsEffect(nullptr);
  } else if (!w->graphicsEffect()) {
    // Reached only when no effect is installed, so repeated refreshes of a disabled control keep
    // the same one.
    auto* dim = new QGraphicsOpacityEffect(w);
    dim->setOpacity(0.4);
    w->setGraphicsEffect(dim);
  }
}

// The returned layout has no parent yet; the caller must add it to another layout, which then owns
// it.
QHBoxLayout* padded(QWidget* w, int side) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(side, 0, side, 0);
  row->addWidget(w);
  return row;
}

// A voice's button as assistive technology sees it: a button that says
// whether its voice is the one in use.
class VoiceButtonAccessible : public QAccessibleWidget {
 public:
  explicit VoiceButtonAccessible(GalleryVoiceButton* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    // Read from the button at each query, so no copy of the selection can fall behind.
    s.selected = static_cast<GalleryVoiceButton*>(widget())->selected();
    return s;
  }
  QStringList actionNames() const override { return QStringList(pressAction()) + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    // A press goes through click(), which emits the same signal as a mouse click and does nothing
    // on a disabled button. Other actions, such as taking the focus, stay with the base class.
    if (name == pressAction())
      static_cast<GalleryVoiceButton*>(widget())->click();
    else
      QAccessibleWidget::doAction(name);
  }
};

// Qt offers a factory objects of other classes too; null for those lets their usual interfaces be
// used.
QAccessibleInterface* voiceButtonAccessible(const QString&, QObject* object) {
  if (auto* b = qobject_cast<GalleryVoiceButton*>(object)) return new VoiceButtonAccessible(b);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// GalleryVoiceButton

GalleryVoiceButton::GalleryVoiceButton(const NaturalVoiceInfo& voice, QWidget* parent)
    : QAbstractButton(parent), voice_(voice) {
  // The static's initialiser runs once, with the first button made, so later buttons don't
  // register the factory again.
  static const bool accessible = [] {
    QAccessible::installFactory(voiceButtonAccessible);
    return true;
  }();
  (void)accessible;
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setAccessibleName(voice.name + QStringLiteral(", ") + voice.description);
  auto* line = new QHBoxLayout(this);
  // The left margin keeps the checkmark's column free even when unselected, so the words don't
  // shift when paintEvent draws the mark there.
  line->setContentsMargins(checkWidth + spacing, 0, 0, 0);
  line->setSpacing(0);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  auto* name = new TextLabel(voice.name, Typo::bodyStrong(), Theme::text(), Qt::AlignLeft,
                             TextLabel::Wrap::singleLine, 0, this);
  auto* description = new TextLabel(voice.description, Typo::caption(), Theme::text2(), Qt::AlignLeft,
                                    TextLabel::Wrap::wrap, 0, this);
  description->setMaximumLines(2);
  for (QWidget* w : {static_cast<QWidget*>(name), static_cast<QWidget*>(description)}) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    words->addWidget(w);
  }
  // The whole label is the button: a click reaches it, never the text.
  line->addLayout(words, 1);
}

// Called for each row at every refresh; the early return keeps unchanged rows from repainting and
// from being announced again.
void GalleryVoiceButton::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
  QAccessible::State changed;
  // This says which flag changed, not its new value: it is true for a deselection too. The value
  // itself comes from state(), so selected_ has to be stored before the event is sent.
  changed.selected = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

void GalleryVoiceButton::paintEvent(QPaintEvent*) {
  if (!selected_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Halved as floating point to keep the true middle: a height of 41 gives 20.5, not 20.
  Symbols::draw(p, SymbolIcon::checkmark, QPointF(checkWidth / 2.0, height() / 2.0), 10, QFont::Bold,
                Theme::signal().resolve(this));
}

// ---------------------------------------------------------------------------
// VoiceGallery

QString VoiceGallery::footerText(const ScramblerEngine& engine) {
  // The order of the cases sets their priority: a missing model is mentioned even during a call,
  // and a call hides the remarks about personal voices.
  if (!NeuralVoice::isInstalled(engine.neuralProcessor()))
    return QStringLiteral("Download the natural voice above to use these voices in calls. Until then, calls use "
                          "Efficient.");
  if (engine.running()) return QStringLiteral("Pick a voice to switch the call to it right away.");
  if (const auto personal = NaturalVoices::personal()) {
    // One voice below 0.25 is enough to drop the warning: hide values of 0.25 and 0.4 show it, 0.1
    // and 0.4 don't.
    if (std::all_of(personal->begin(), personal->end(), [](const PersonalVoice& v) { return v.hide >= 0.25f; }))
      return QStringLiteral("None of these fully hides you: speaker-recognition software may still match them to "
                            "your voice. Previews are your own words in each voice.");
    return QStringLiteral("Tested on your voice. Previews are your own words in each voice.");
  }
  return QStringLiteral("Previews are a sample sentence in each voice. Saved voices remember which one they use.");
}

VoiceGallery::VoiceGallery(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav), preview_(new VoicePreviewPlayer(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The row sits in a wrapper so that hiding the wrapper also removes the 8 pixels above it.
  downloadSlot_ = new QWidget(this);
  auto* slot = new QVBoxLayout(downloadSlot_);
  slot->setContentsMargins(0, 8, 0, 0);
  download_ = new NaturalVoiceDownloadRow(engine.modelDownload(), [this] { engine_.downloadNaturalVoice(); },
                                          downloadSlot_);
  slot->addWidget(download_);
  column->addWidget(downloadSlot_);

  callout_ = new QWidget(this);
  auto* callout = new QVBoxLayout(callout_);
  callout->setContentsMargins(20, 16, 20, 0);
  callout->setSpacing(8);
  auto* calloutTitle = new QHBoxLayout;
  calloutTitle->addWidget(new TextLabel(QStringLiteral("Match voices to you"), Typo::bodyStrong(), Theme::text(),
                                        Qt::AlignLeft, TextLabel::Wrap::singleLine, 0, callout_));
  calloutTitle->addStretch(1);
  start_ = StyledButton::quiet(QStringLiteral("Start"), Theme::signal(), callout_);
  calloutTitle->addWidget(start_);
  callout->addLayout(calloutTitle);
  calloutCaption_ =
      new TextLabel(QString(), Typo::caption(), Theme::text2(), Qt::AlignLeft, TextLabel::Wrap::wrap, 2, callout_);
  callout->addWidget(calloutCaption_);
  column->addWidget(callout_);
  connect(start_, &QAbstractButton::clicked, this, [this] { nav_.setPage(PanelNavigation::Page::voiceSetup); });

  // A layout of its own holds the header's place in the column, so rebuildRows can swap the header
  // without looking up its position.
  headerSlot_ = new QVBoxLayout;
  headerSlot_->setContentsMargins(0, 16, 0, 4);
  column->addLayout(headerSlot_);

  list_ = new QWidget(this);
  auto* list = new QVBoxLayout(list_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(0);
  column->addWidget(list_);

  auto* redoContent = new QWidget;
  auto* redoLine = new QHBoxLayout(redoContent);
  redoLine->setContentsMargins(0, 0, 0, 0);
  redoLine->addWidget(new TextLabel(QStringLiteral("Redo Voice Setup"), Typo::body(), Theme::text(), Qt::AlignLeft,
                                    TextLabel::Wrap::singleLine, 0, redoContent));
  redoLine->addStretch(1);
  redoLine->addWidget(new RowChevron(redoContent));
  redo_ = new HoverRow(redoContent, this);
  redo_->setAccessibleName(QStringLiteral("Redo Voice Setup"));
  auto* redoSlot = new QVBoxLayout;
  redoSlot->setContentsMargins(0, 4, 0, 0);
  redoSlot->addWidget(redo_);
  column->addLayout(redoSlot);
  connect(redo_, &HoverRow::clicked, this, [this] { nav_.setPage(PanelNavigation::Page::voiceSetup); });

  footer_ = new TextLabel(QString(), Typo::caption(), Theme::text3(), Qt::AlignLeft, TextLabel::Wrap::wrap, 2, this);
  auto* footerRow = padded(footer_, 20);
  footerRow->setContentsMargins(20, 12, 20, 16);
  column->addLayout(footerRow);

  connect(&engine, &ScramblerEngine::runningChanged, this, [this] {
    // A preview must never reach the microphone.
    if (engine_.running()) preview_->stop();
    refresh();
  });
  // The signals in this list must share one signature, or auto has no single type to deduce.
  for (auto signal : {&ScramblerEngine::voiceChanged, &ScramblerEngine::neuralProcessorChanged,
                      &ScramblerEngine::voiceEngineChanged})
    connect(&engine, signal, this, &VoiceGallery::refresh);
  // The catalogue changes with a finished voice setup.
  connect(&engine, &ScramblerEngine::aboutToChange, this, &VoiceGallery::refresh);
  connect(&engine.voiceSetup(), &VoiceSetupController::phaseChanged, this, &VoiceGallery::refresh);
  connect(&engine.modelDownload(), &ModelDownload::stateChanged, this, &VoiceGallery::refresh);
  connect(preview_, &VoicePreviewPlayer::playingChanged, this, &VoiceGallery::refresh);
  // Runs although the widget isn't visible yet: header_ is still null, which lets refresh past its
  // guard, so rows and texts exist before the first show.
  refresh();
}

// An id the catalogue doesn't know is ignored. Only the natural voice is replaced in a copy of the
// current parameters, so the other settings go back unchanged.
void VoiceGallery::select(const QString& id) {
  if (!NaturalVoices::voice(id)) return;
  VoiceParams voice = engine_.voice();
  voice.natural = id;
  engine_.setVoice(voice);
}

void VoiceGallery::rebuildRows() {
  // Decoded once: every row's lookups read this one copy.
  const std::optional<std::vector<PersonalVoice>> gallery = NaturalVoices::personal();
  const std::vector<NaturalVoiceInfo> all = NaturalVoices::all(gallery);
  const bool personal = gallery.has_value();
  // A new voice setup may keep a voice but not its preview, or the reverse.
  std::vector<bool> previews;
  for (const NaturalVoiceInfo& v : all) previews.push_back(NaturalVoices::previewURL(v.id, personal).has_value());
  // The voices alone don't decide: if previews go from {true, false} to {true, true} for the same
  // two voices, the rows are rebuilt and the second gains its play button.
  if (header_ && all == shown_ && personal == personalShown_ && previews == previewsShown_) return;
  shown_ = all;
  personalShown_ = personal;
  previewsShown_ = previews;

  if (header_) {
    // A refresh can start inside a click on one of these rows, through the preview player's
    // signal, so old widgets are deleted later, not at once. Until then they would still show
    // beside the new ones, hence the hide.
    header_->hide();
    header_->deleteLater();
  }
  header_ = new SectionHeader(personal ? QStringLiteral("Your voices") : QStringLiteral("Voices"), this);
  headerSlot_->addWidget(header_);

  for (const Row& r : rows_) {
    r.row->hide();
    r.row->deleteLater();
  }
  // The entries hold plain pointers to widgets about to be deleted; they must be gone before
  // refresh walks the list.
  rows_.clear();
  for (size_t i = 0; i < all.size(); ++i) {
    const NaturalVoiceInfo& v = all[i];
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(12);
    auto* select = new GalleryVoiceButton(v, content);
    line->addWidget(select, 1);
    // The id is captured by value because v refers to a list that ends with this function. The
    // local button shadows the method's name, hence this->.
    connect(select, &QAbstractButton::clicked, this, [this, id = v.id] { this->select(id); });
    // Stays null for a voice without a preview; refresh checks for that before touching the
    // button.
    StyledButton* play = nullptr;
    if (previews[i]) {
      play = StyledButton::icon(SymbolIcon::playFill, 10, QFont::DemiBold, content);
      line->addWidget(play, 0, Qt::AlignVCenter);
      connect(play, &QAbstractButton::clicked, this, [this, id = v.id] { preview_->toggle(id); });
    }
    auto* row = new HoverRow(content, list_);
    list_->layout()->addWidget(row);
    rows_.push_back({v.id, row, select, play});
  }
}

void VoiceGallery::refresh() {
  // Hidden, the gallery waits: it reads everything again when it shows.
  if (!isVisible() && header_) return;
  // Must come first: it sets personalShown_ and the rows that the rest of this method reads.
  rebuildRows();
  const bool running = engine_.running();
  const bool personal = personalShown_;

  downloadSlot_->setVisible(engine_.neuralSupported() && !NeuralVoice::isInstalled(NeuralVoice::Processor::cpu));
  // The callout needs personal to be false and the redo row needs it to be true, so the two ways
  // into voice setup never show together.
  callout_->setVisible(engine_.voiceSetupAvailable() && !personal);
  start_->setEnabled(!running);
  dimWhenDisabled(start_);
  calloutCaption_->setText(running ? QStringLiteral("Available after your call.")
                                   : QStringLiteral("These voices were picked for someone else and may not hide you. "
                                                    "Read a short text once, and Ombrelin picks the voices that hide "
                                                    "you and sound smooth on your voice."));
  redo_->setVisible(engine_.voiceSetupAvailable() && personal);
  redo_->setEnabled(!running);
  dimWhenDisabled(redo_->content());
  footer_->setText(footerText(engine_));

  const std::optional<NaturalVoiceInfo> selected = engine_.naturalVoice();
  for (const Row& r : rows_) {
    // With no natural voice selected, every row is unmarked. Moving from one voice to another
    // changes two rows; setSelected returns early for the rest.
    r.select->setSelected(selected && selected->id == r.id);
    if (!r.preview) continue;
    const bool playing = preview_->playing() == r.id;
    // The cast is unchecked and relies on rebuildRows making each preview button with
    // StyledButton::icon.
    static_cast<IconButtonStyle&>(r.preview->style()).setIcon(playing ? SymbolIcon::stopFill : SymbolIcon::playFill);
    r.preview->setEnabled(!running);
    dimWhenDisabled(r.preview);
    r.preview->setToolTip(running ? QStringLiteral("Previews are off during a call, so they can’t leak into your "
                                                   "microphone.")
                                  : QStringLiteral("Preview ") + r.select->voice().name);
    r.preview->setAccessibleName(playing ? QStringLiteral("Stop preview")
                                         : QStringLiteral("Preview ") + r.select->voice().name);
    r.preview->update();
  }
}

void VoiceGallery::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Comes after the widget has become visible, so the guard in refresh lets it through and catches
  // up on changes made while hidden.
  refresh();
}

void VoiceGallery::hideEvent(QHideEvent* e) {
  // The stop button disappears with the page, so a preview must not play on without it.
  preview_->stop();
  QWidget::hideEvent(e);
}
