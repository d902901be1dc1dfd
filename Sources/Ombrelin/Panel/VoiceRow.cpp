#include "VoiceRow.h"

#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "Buttons.h"
#include "Inputs.h"
#include "Layout.h"
#include "MainThread.h"
#include "MenuActions.h"
#include "PanelKeys.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"

namespace {

// Spaces and tabs only: a name is one line, so nothing else can frame it.
QString trimmedName(const QString& text) {
  qsizetype begin = 0, end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// Menu titles: "&" is shown as itself, not taken for a mnemonic.
QString menuTitle(const QString& text, const QFont& font) {
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, VoiceRow::menuTitleWidth).replace(QStringLiteral("&"), QStringLiteral("&&"));
}

QString rgba(QColor c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// The menu in the panel's theme; scrollable, so that hundreds of saved voices
// stay one column within the screen.
QString menuStyle(AppearanceName a) {
  return QStringLiteral(
             "QMenu { menu-scrollable: 1; background: %1; color: %2; border: 1px solid %3; padding: 4px 0; }"
             "QMenu::item { padding: 4px 20px 4px 24px; background: transparent; }"
             "QMenu::item:selected { background: %4; }"
             "QMenu::item:disabled { color: %5; }"
             "QMenu::separator { height: 1px; background: %3; margin: 4px 0; }"
             "QMenu::scroller { background: %1; }")
      .arg(rgba(Theme::background().resolve(a)), rgba(Theme::text().resolve(a)), rgba(Theme::hairline().resolve(a)),
           rgba(Theme::hover().resolve(a)), rgba(Theme::text3().resolve(a)));
}

}  // namespace

// ---------------------------------------------------------------------------
// VoiceNameButton

VoiceNameButton::VoiceNameButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::TabFocus);
  // As wide as its words and never wider, so the room beside it opens nothing.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setToolTip(QStringLiteral("Saved voices. Keep one per company so every round sounds the same."));
  setAccessibleDescription(QStringLiteral("Shows saved voices"));
}

void VoiceNameButton::setVoice(const QString& name, const QString& description) {
  setText(name);
  description_ = description;
  setAccessibleName(QStringLiteral("Voice, ") + name);
  updateGeometry();
  update();
}

QSize VoiceNameButton::sizeHint() const {
  const double nameWidth = Typo::horizontalAdvance(Typo::bodyStrong(), text()) + chevronGap + chevronSize;
  const double width = std::max(nameWidth, Typo::horizontalAdvance(Typo::caption(), description_));
  const double height =
      QFontMetricsF(Typo::bodyStrong()).height() + spacing + QFontMetricsF(Typo::caption()).height();
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

QSize VoiceNameButton::minimumSizeHint() const { return {40, sizeHint().height()}; }

void VoiceNameButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetricsF nameMetrics(Typo::bodyStrong());
  // One line each: a name or description too long for the row is cut short.
  const double room = std::max(0.0, width() - chevronGap - chevronSize);
  const QString name = nameMetrics.elidedText(text(), Qt::ElideRight, room);
  const double nameWidth = Typo::horizontalAdvance(Typo::bodyStrong(), name);
  const double lineHeight = nameMetrics.height();
  p.setPen(Theme::text().resolve(this));
  Typo::drawText(p, QRectF(0, 0, nameWidth + 1, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, name,
                 Typo::bodyStrong());
  Symbols::draw(p, SymbolIcon::chevronUpChevronDown,
                QPointF(nameWidth + chevronGap + chevronSize / 2, lineHeight / 2), chevronSize, QFont::DemiBold,
                Theme::text3().resolve(this));
  const QString description =
      QFontMetricsF(Typo::caption()).elidedText(description_, Qt::ElideRight, width());
  p.setPen(Theme::text2().resolve(this));
  Typo::drawText(p, QRectF(0, lineHeight + spacing, width(), QFontMetricsF(Typo::caption()).height()),
                 Qt::AlignLeft | Qt::AlignVCenter, description, Typo::caption());
}

// ---------------------------------------------------------------------------
// VoiceRow

VoiceRow::VoiceRow(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav) {
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 6, 0, 6);
  stack->setSpacing(0);

  display_ = new QWidget(content);
  auto* display = new QHBoxLayout(display_);
  display->setContentsMargins(0, 0, 0, 0);
  display->setSpacing(8);
  name_ = new VoiceNameButton(display_);
  display->addWidget(name_, 0, Qt::AlignVCenter);
  display->addStretch(1);
  newVoice_ = StyledButton::quiet(QStringLiteral("New Voice"), Theme::text2(), display_);
  newVoice_->setToolTip(QStringLiteral("New voice (Ctrl+R). Every voice hides your real one. Speaker-recognition "
                                       "software may still match two of your voices to each other."));
  display->addWidget(newVoice_, 0, Qt::AlignVCenter);
  stack->addWidget(display_);
  connect(name_, &QAbstractButton::clicked, this, &VoiceRow::showMenu);
  connect(newVoice_, &QAbstractButton::clicked, this, [this] { engine_.shuffleVoice(); });
  shortcut_ = PanelKeys::add(newVoice_, QKeySequence(Qt::CTRL | Qt::Key_R), [b = newVoice_] { b->click(); });

  editor_ = new QWidget(content);
  auto* editor = new QHBoxLayout(editor_);
  editor->setContentsMargins(0, 0, 0, 0);
  editor->setSpacing(0);
  auto* fieldColumn = new QVBoxLayout;
  fieldColumn->setSpacing(4);
  field_ = new TextField(QStringLiteral("Name it, e.g. the company"), Typo::bodyStrong(), Theme::text(), editor_);
  fieldColumn->addWidget(field_);
  hint_ = new TextLabel(QString(), Typo::caption(), Theme::text3(), Qt::AlignLeft, TextLabel::Wrap::singleLine, 0,
                        editor_);
  fieldColumn->addWidget(hint_);
  editor->addLayout(fieldColumn, 1);
  editor->addSpacing(12);
  save_ = StyledButton::quiet(QStringLiteral("Save"), Theme::text2(), editor_);
  editor->addWidget(save_, 0, Qt::AlignVCenter);
  stack->addWidget(editor_);
  connect(field_, &QLineEdit::textChanged, this, &VoiceRow::refreshEditor);
  connect(field_, &QLineEdit::returnPressed, this, &VoiceRow::commit);
  connect(save_, &QAbstractButton::clicked, this, &VoiceRow::commit);

  auto* row = new HoverRow(content, this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(row);

  for (auto signal : {&ScramblerEngine::voiceChanged, &ScramblerEngine::savedVoicesChanged,
                      &ScramblerEngine::voiceEngineChanged})
    connect(&engine, signal, this, &VoiceRow::refresh);
  connect(&nav, &PanelNavigation::editingVoiceChanged, this, &VoiceRow::editingChanged);
  refresh();
}

std::optional<QString> VoiceRow::exceptedID() const {
  const auto& editing = nav_.editingVoice();
  if (editing && editing->kind == PanelNavigation::VoiceEditing::Kind::rename) return editing->voiceID;
  return std::nullopt;
}

bool VoiceRow::nameTaken() const {
  if (trimmedName(field_->text()).isEmpty()) return false;
  return !engine_.voiceNameAvailable(field_->text(), exceptedID());
}

void VoiceRow::editingChanged() {
  const auto& editing = nav_.editingVoice();
  if (editing) {
    QString draft;
    if (editing->kind == PanelNavigation::VoiceEditing::Kind::rename) {
      for (const SavedVoice& v : engine_.savedVoices())
        if (v.id == editing->voiceID) {
          draft = v.name;
          break;
        }
    }
    field_->setText(draft);
    // Focus once the editor is built and shown: on the next turn of the loop.
    MainThread::post(field_, [f = field_] {
      if (f->isVisible()) f->setFocus(Qt::OtherFocusReason);
    });
  }
  refresh();
}

void VoiceRow::refresh() {
  const bool editing = this->editing();
  display_->setVisible(!editing);
  editor_->setVisible(editing);
  // While a name is typed, Ctrl+R is the field's, not a new voice.
  shortcut_->setEnabled(!editing);
  name_->setVoice(engine_.voiceName(), engine_.voiceDescription());
  refreshEditor();
}

void VoiceRow::refreshEditor() {
  const bool taken = nameTaken();
  hint_->setText(taken ? QStringLiteral("That name is already in use") : QStringLiteral("Return to save · Esc to cancel"));
  hint_->setColor(taken ? Theme::caution() : Theme::text3());
  const bool available = engine_.voiceNameAvailable(field_->text(), exceptedID());
  save_->setEnabled(available);
  if (available) {
    save_->setGraphicsEffect(nullptr);
  } else if (!save_->graphicsEffect()) {
    auto* dim = new QGraphicsOpacityEffect(save_);
    dim->setOpacity(0.4);
    save_->setGraphicsEffect(dim);
  }
}

void VoiceRow::commit() {
  const auto editing = nav_.editingVoice();
  if (!editing) return;
  const bool stored = editing->kind == PanelNavigation::VoiceEditing::Kind::saveNew
                          ? engine_.saveVoice(field_->text())
                          : engine_.renameVoice(editing->voiceID, field_->text());
  if (stored) nav_.setEditingVoice(std::nullopt);
}

void VoiceRow::showMenu() {
  QMenu menu(this);
  menu.setStyleSheet(menuStyle(Appearance::of(this)));
  menu.setFont(Typo::body());
  MenuActions actions;
  const std::vector<SavedVoice> saved = engine_.savedVoices();
  const std::optional<SavedVoice> current = engine_.currentSavedVoice();
  if (saved.empty()) menu.addAction(QStringLiteral("No saved voices yet"))->setEnabled(false);
  for (const SavedVoice& v : saved) {
    QAction* item = actions.item(menu, menuTitle(v.name, menu.font()), [this, id = v.id] { engine_.useVoice(id); });
    item->setCheckable(true);
    item->setChecked(current && current->id == v.id);
  }
  menu.addSeparator();
  if (!current) {
    actions.item(menu, QStringLiteral("Save Voice As…"),
                 [this] { nav_.setEditingVoice(PanelNavigation::VoiceEditing::saveNew()); });
  } else {
    const QString name = menuTitle(current->name, menu.font());
    actions.item(menu, QStringLiteral("Rename “") + name + QStringLiteral("”…"),
                 [this, id = current->id] { nav_.setEditingVoice(PanelNavigation::VoiceEditing::rename(id)); });
    actions.item(menu, QStringLiteral("Delete “") + name + QStringLiteral("”"),
                 [this, id = current->id] { engine_.deleteVoice(id); });
  }
  menu_ = &menu;
  menu.exec(QCursor::pos());
  menu_ = nullptr;
}
