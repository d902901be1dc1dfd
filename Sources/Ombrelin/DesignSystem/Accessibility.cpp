// The accessibility of our painted widgets.
#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include "Layout.h"
#include "PitchTrace.h"
#include "VoiceGlyph.h"

namespace {
// Names come from the widgets' accessible names, set when they are made.
class HeadingAccessible : public QAccessibleWidget {
 public:
  explicit HeadingAccessible(SectionHeader* w) : QAccessibleWidget(w, QAccessible::Heading) {}
};

// Decorative: present in the tree but invisible to assistive technology.
class HiddenAccessible : public QAccessibleWidget {
 public:
  explicit HiddenAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Graphic) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    return s;
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

// One element with a label and a spoken value; its children are ignored.
class TraceAccessible : public QAccessibleWidget {
 public:
  explicit TraceAccessible(PitchTrace* w) : QAccessibleWidget(w, QAccessible::Chart) {}
  QString text(QAccessible::Text t) const override {
    auto* trace = static_cast<PitchTrace*>(widget());
    if (t == QAccessible::Value)
      return PitchTrace::accessibilityValue(trace->meters().inPitch, trace->meters().outPitch);
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* accessibleFactory(const QString&, QObject* object) {
  if (auto* h = qobject_cast<SectionHeader*>(object)) return new HeadingAccessible(h);
  if (auto* g = qobject_cast<VoiceGlyph*>(object)) return new HiddenAccessible(g);
  if (auto* t = qobject_cast<PitchTrace*>(object)) return new TraceAccessible(t);
  return nullptr;
}
}  // namespace

void Visuals::installAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  (void)installed;
}
