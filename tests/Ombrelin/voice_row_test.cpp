// The saved-voice row: the current voice's name and description, New Voice
// and Ctrl+R, the menu of saved voices dispatching through its item target,
// the inline name editor with the library's rules, its keys inside the panel
// window, page switches, and names and lists that push the layout.
// Test needs: plugin-bundle
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include "Buttons.h"
#include "Inputs.h"
#include "MenuActions.h"
#include "PageScreenshots.h"
#include "PanelTestSupport.h"
#include "StatusBarController.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceRow.h"

namespace {

using panel_test::PanelFixture;
using VoiceEditing = PanelNavigation::VoiceEditing;

struct Entry {
  QString text;
  bool enabled, checked, separator;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.separator ? "---" : e.text.toStdString()) << (e.enabled ? "" : " (disabled)") << (e.checked ? " ✓" : "");
}

Entry item(const char* text, bool checked = false) { return {QString::fromUtf8(text), true, checked, false}; }
const Entry kSeparator{QString(), true, false, true};

TEST(MenuActionsTest, EachItemRunsItsOwnHandler) {
  QMenu menu;
  MenuActions actions;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) actions.item(menu, QStringLiteral("Item %1").arg(i), [&ran, i] { ran.push_back(i); });
  ASSERT_EQ(actions.handlers().size(), 3u);
  menu.actions()[2]->trigger();
  menu.actions()[0]->trigger();
  EXPECT_EQ(ran, (std::vector<int>{2, 0}));
  // An item it did not make names no handler.
  QAction stranger;
  actions.run(&stranger);
  EXPECT_EQ(ran.size(), 2u);
}

class VoiceRowTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    engine->setVoiceEngine(ScramblerEngine::VoiceEngineMode::efficient);
    row = show(new VoiceRow(*engine, nav));
  }
  // Opens the menu, reads it, chooses entry `choose` (none when negative)
  // and closes it; `look` sees the open menu.
  std::vector<Entry> menu(int choose = -1, std::function<void(QMenu*)> look = {}) {
    std::vector<Entry> entries;
    QTimer::singleShot(0, row, [&] {
      QMenu* m = row->menu();
      ASSERT_TRUE(m);
      for (QAction* a : m->actions()) entries.push_back({a->text(), a->isEnabled(), a->isChecked(), a->isSeparator()});
      if (look) look(m);
      // As a click does: the menu closes, then the item acts.
      m->close();
      if (choose >= 0 && choose < m->actions().size()) m->actions()[choose]->trigger();
    });
    row->showMenu();
    EXPECT_FALSE(row->menu());
    return entries;
  }
  // Sets the draft as typing would (the key simulator knows only ASCII).
  void type(const QString& text) { row->field()->setText(text); }
  void enter() { QTest::keyClick(row->field(), Qt::Key_Return); }
  VoiceRow* row = nullptr;
};

TEST_F(VoiceRowTest, DisplayNamesTheVoiceAndNewVoiceShuffles) {
  EXPECT_EQ(row->nameButton()->text(), engine->voiceName());
  EXPECT_EQ(row->nameButton()->description(), engine->voiceDescription());
  EXPECT_EQ(row->nameButton()->accessibleName(), "Voice, " + engine->voiceName());
  // The name is the button; the room between it and New Voice opens nothing.
  VoiceNameButton* name = row->nameButton();
  EXPECT_EQ(name->width(), name->sizeHint().width());
  bool opened = false;
  QTimer::singleShot(0, row, [&] {
    if (QMenu* m = row->menu()) {
      opened = true;
      m->close();
    }
  });
  QWidget* display = name->parentWidget();
  const QPoint gap((name->x() + name->sizeHint().width() + row->newVoiceButton()->geometry().left()) / 2,
                   name->geometry().center().y());
  QWidget* under = display->childAt(gap) ? display->childAt(gap) : display;
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(display, gap));
  QCoreApplication::processEvents();
  EXPECT_FALSE(opened);
  const VoiceParams before = engine->voice();
  QTest::mouseClick(row->newVoiceButton(), Qt::LeftButton);
  EXPECT_NE(engine->voice(), before);
  EXPECT_EQ(row->nameButton()->text(), engine->voiceName());
  const VoiceParams second = engine->voice();
  press(row, Qt::Key_R, Qt::ControlModifier);
  EXPECT_NE(engine->voice(), second);
  // While a name is typed, Ctrl+R is no new voice.
  nav.setEditingVoice(VoiceEditing::saveNew());
  QCoreApplication::processEvents();
  const VoiceParams third = engine->voice();
  press(row, Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(engine->voice(), third);
  EXPECT_FALSE(row->newVoiceShortcut()->isEnabled());
}

TEST_F(VoiceRowTest, MenuListsTheSavedVoicesAndActsOnTheCurrentOne) {
  EXPECT_EQ(menu(), (std::vector<Entry>{{QStringLiteral("No saved voices yet"), false, false, false}, kSeparator,
                                        item("Save Voice As…")}));
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Acme")));
  const VoiceParams acme = engine->voice();
  engine->shuffleVoice();
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Globex & Co")));
  engine->shuffleVoice();
  // None current: no check mark, and the voice can be saved.
  EXPECT_EQ(menu(), (std::vector<Entry>{item("Acme"), item("Globex && Co"), kSeparator, item("Save Voice As…")}));
  // Choosing a saved voice uses it; choosing it again sets it again.
  menu(0);
  EXPECT_EQ(engine->voice(), acme);
  EXPECT_EQ(row->nameButton()->text(), QStringLiteral("Acme"));
  EXPECT_EQ(menu(0), (std::vector<Entry>{item("Acme", true), item("Globex && Co"), kSeparator,
                                         item("Rename “Acme”…"), item("Delete “Acme”")}));
  EXPECT_EQ(engine->voice(), acme);
  // Delete acts at once, without asking.
  menu(4);
  ASSERT_EQ(engine->savedVoices().size(), 1u);
  EXPECT_EQ(engine->savedVoices().front().name, QStringLiteral("Globex & Co"));
  EXPECT_EQ(row->nameButton()->text(), engine->voiceName());
  EXPECT_NE(row->nameButton()->text(), QStringLiteral("Acme"));
  // Save Voice As… opens the editor empty; the field takes focus a turn later.
  row->field()->setText(QStringLiteral("left over"));
  menu(2);
  EXPECT_EQ(nav.editingVoice(), VoiceEditing::saveNew());
  EXPECT_TRUE(row->field()->isVisible());
  EXPECT_FALSE(row->nameButton()->isVisible());
  EXPECT_EQ(row->field()->text(), QString());
  QCoreApplication::processEvents();
  // The window's focus (the pop-up may still hold the active window here).
  EXPECT_EQ(row->window()->focusWidget(), row->field());
}

TEST_F(VoiceRowTest, TheEditorFollowsTheLibrarysNamingRules) {
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Studio")));
  const QString studio = engine->savedVoices().front().id;
  engine->shuffleVoice();
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Booth")));
  const QString booth = engine->savedVoices().back().id;
  struct Case {
    std::optional<QString> renaming;
    const char* draft;
    bool taken, saveEnabled;
  } cases[] = {
      {std::nullopt, "", false, false},        {std::nullopt, " \t  ", false, false},
      {std::nullopt, "studio", true, false},   {std::nullopt, "  Studio\t", true, false},
      {std::nullopt, "Stage", false, true},    {booth, "BOOTH", false, true},
      {booth, "sTUDIO", true, false},          {studio, "Booth ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draft);
    nav.setEditingVoice(c.renaming ? VoiceEditing::rename(*c.renaming) : VoiceEditing::saveNew());
    type(QString::fromUtf8(c.draft));
    EXPECT_EQ(row->nameTaken(), c.taken);
    EXPECT_EQ(row->hint()->text(), c.taken ? QStringLiteral("That name is already in use")
                                           : QStringLiteral("Return to save · Esc to cancel"));
    EXPECT_EQ(row->hint()->color().dark(), (c.taken ? Theme::caution() : Theme::text3()).dark());
    EXPECT_EQ(row->saveButton()->isEnabled(), c.saveEnabled);
    if (!c.saveEnabled) {
      // Return is refused: the editor stays with the typed text.
      enter();
      EXPECT_TRUE(nav.editingVoice());
      EXPECT_EQ(row->field()->text(), QString::fromUtf8(c.draft));
    }
  }
}

TEST_F(VoiceRowTest, SavingAndRenamingCloseTheEditorAndShowTheNewName) {
  nav.setEditingVoice(VoiceEditing::saveNew());
  type(QStringLiteral("  Interview  "));
  enter();
  EXPECT_FALSE(nav.editingVoice());
  ASSERT_EQ(engine->savedVoices().size(), 1u);
  EXPECT_EQ(engine->savedVoices().front().name, QStringLiteral("Interview"));
  EXPECT_EQ(row->nameButton()->text(), QStringLiteral("Interview"));
  // Rename opens pre-filled with the saved name, over whatever was typed before.
  nav.setEditingVoice(VoiceEditing::rename(engine->savedVoices().front().id));
  EXPECT_EQ(row->field()->text(), QStringLiteral("Interview"));
  type(QStringLiteral("Panel"));
  QTest::mouseClick(row->saveButton(), Qt::LeftButton);
  EXPECT_FALSE(nav.editingVoice());
  EXPECT_EQ(engine->savedVoices().front().name, QStringLiteral("Panel"));
  EXPECT_EQ(row->nameButton()->text(), QStringLiteral("Panel"));
  EXPECT_EQ(menu()[0], item("Panel", true));
}

TEST_F(VoiceRowTest, APageSwitchClosesTheEditorAndTheDraftWaitsForTheNextOpening) {
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Studio")));
  const QString id = engine->savedVoices().front().id;
  nav.setPage(PanelNavigation::Page::voice);
  nav.setEditingVoice(VoiceEditing::rename(id));
  type(QStringLiteral("Half typed"));
  nav.setPage(PanelNavigation::Page::main);
  EXPECT_FALSE(nav.editingVoice());
  EXPECT_TRUE(row->nameButton()->isVisible());
  EXPECT_EQ(row->field()->text(), QStringLiteral("Half typed"));  // kept, but not shown
  nav.setPage(PanelNavigation::Page::voice);
  nav.setEditingVoice(VoiceEditing::rename(id));
  EXPECT_EQ(row->field()->text(), QStringLiteral("Studio"));
  nav.setPage(PanelNavigation::Page::main);
  nav.setEditingVoice(VoiceEditing::saveNew());
  EXPECT_EQ(row->field()->text(), QString());
  // A rename of an id no saved voice has opens empty.
  nav.setEditingVoice(VoiceEditing::rename(QStringLiteral("gone")));
  EXPECT_EQ(row->field()->text(), QString());
}

TEST_F(VoiceRowTest, InThePanelTheFirstEscapeClosesTheEditorAndTheSecondThePanel) {
  DropdownPanel panel(false);
  int closed = 0;
  panel.onEscape = [&] {
    if (!nav.dismissTransient()) ++closed;
  };
  row->setParent(&panel);
  row->setFixedWidth(320);
  panel.resize(320, row->sizeHint().height());
  panel.show();
  row->show();
  QApplication::setActiveWindow(&panel);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
  nav.setEditingVoice(VoiceEditing::saveNew());
  QCoreApplication::processEvents();
  ASSERT_TRUE(row->field()->hasFocus());
  QTest::keyClicks(row->field(), QStringLiteral("Draft"));
  QTest::keyClick(row->field(), Qt::Key_Escape);
  EXPECT_FALSE(nav.editingVoice());
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(engine->savedVoices().empty());  // cancelled, not saved
  QTest::keyClick(&panel, Qt::Key_Escape);
  EXPECT_EQ(closed, 1);
  row->setParent(host.get());
}

TEST_F(VoiceRowTest, LongForeignAndManyNamesKeepTheRowAndTheMenuUsable) {
  const QString names[] = {QStringLiteral("Café ☕️ 🎙️ crew"), QStringLiteral("שלום עולם"), QString(200, u'W')};
  for (const QString& name : names) {
    nav.setEditingVoice(VoiceEditing::saveNew());
    type(name);
    enter();
    EXPECT_FALSE(nav.editingVoice());
    EXPECT_EQ(engine->currentSavedVoice()->name, name);
    EXPECT_EQ(row->nameButton()->text(), name);
    // The row keeps the panel's width whatever the name.
    EXPECT_LE(row->minimumSizeHint().width(), 320);
    EXPECT_FALSE(row->grab().isNull());
    if (name.size() == 200) page_screenshots::shoot(row, QStringLiteral("voice-row-long-name"));
    engine->shuffleVoice();
  }
  for (int i = 0; i < 300; ++i) {
    engine->shuffleVoice();
    ASSERT_TRUE(engine->saveVoice(QStringLiteral("Voice number %1").arg(i)));
  }
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const auto entries = menu(-1, [&](QMenu* m) {
    // One scrolling column within the screen, none wider than it.
    EXPECT_LE(m->height(), screen.height());
    EXPECT_LE(m->width(), VoiceRow::menuTitleWidth + 120);
  });
  EXPECT_EQ(entries.size(), 3u + 300u + 1u + 2u);  // the named voices, 300, separator, rename and delete
  EXPECT_TRUE(entries[2].text.endsWith(QStringLiteral("…")));
}

TEST_F(VoiceRowTest, TheMenuAndTheEditorFollowTheTheme) {
  for (const auto a : {AppearanceName::darkAqua, AppearanceName::aqua}) {
    Appearance::set(host.get(), a);
    menu(-1, [&](QMenu* m) {
      const QImage shot = m->grab().toImage();
      EXPECT_EQ(shot.pixelColor(shot.width() / 2, 1).rgb(), Theme::background().resolve(a).rgb());
      EXPECT_TRUE(shot.save(QStringLiteral("screenshots/voice-menu-%1.png")
                                .arg(a == AppearanceName::darkAqua ? "black" : "white")));
    });
  }
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Studio")));
  engine->shuffleVoice();
  nav.setEditingVoice(VoiceEditing::saveNew());
  type(QStringLiteral("studio"));
  page_screenshots::shoot(row, QStringLiteral("voice-row-name-taken"));
  // The typed name starts where the hint under it does.
  row->field()->setCursorPosition(0);
  const QRect cursor = row->field()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  const int typedStart = row->field()->mapTo(row, cursor.center()).x();
  EXPECT_EQ(typedStart, row->hint()->mapTo(row, QPoint(0, 0)).x());
}

}  // namespace
