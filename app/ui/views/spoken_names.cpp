#include "ui/views/spoken_names.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <optional>

#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"

namespace zelk::app {

namespace {

// The tooltip an icon button's name was last taken from: a name that differs from it was given apart.
constexpr const char* kNameFromTip = "zelkNameFromTip";

class TooltipNames : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::ToolTipChange) return false;
    auto* b = qobject_cast<QAbstractButton*>(o);
    if (!b || !b->text().isEmpty()) return false;
    const QString name = b->accessibleName();
    if (name.isEmpty() || name == b->property(kNameFromTip).toString()) {
      b->setAccessibleName(b->toolTip());
      b->setProperty(kNameFromTip, b->toolTip());
    }
    return false;
  }
};

// The list a drop-down opens marks the entry shown as its selected item, also while it is closed, so a
// reader walking the list hears which one is chosen.
void selectShownEntry(QComboBox* box) {
  QAbstractItemView* view = box->view();
  if (!view || !view->selectionModel()) return;
  const QModelIndex shown = box->model()->index(box->currentIndex(), box->modelColumn(), box->rootModelIndex());
  // Selected, not made current: the current item reads as focused, which it is only in the open list.
  if (shown.isValid())
    view->selectionModel()->select(shown, QItemSelectionModel::ClearAndSelect);
  else
    view->selectionModel()->clearSelection();
}

// A press from a screen reader runs once the reader has its answer: what it opens (a page, a dialog)
// may take a while to build, and the reader waits for nothing meanwhile.
void clickSoon(QWidget* w, std::function<void()> click) { QTimer::singleShot(0, w, std::move(click)); }

// A drop-down named by its label, with the entry it shows as its value: the value for the toolkit's own
// readers, and its text on the accessibility bus, which carries no textual value of a drop-down. (The
// toolkit's own interface reads the shown entry as the name, leaving the label to a relation that only a
// label with a buddy makes.)
class LabelledComboBox : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit LabelledComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {
    selectShownEntry(box);
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box] {
      selectShownEntry(box);
      QAccessibleTextUpdateEvent changed(box, 0, QString(), box->currentText());
      QAccessible::updateAccessibility(&changed);
    });
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return shown();
    const QString own = QAccessibleWidget::text(t);
    return t == QAccessible::Name && own.isEmpty() ? shown() : own;
  }
  // The list it opens, as the toolkit's own has it.
  int childCount() const override { return 1; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && child->object() == box()->view() ? 0 : -1;
  }
  QStringList actionNames() const override { return QStringList{showMenuAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name == showMenuAction())
      box()->showPopup();
    else
      QAccessibleWidget::doAction(name);
  }

  // The shown entry, read only.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return shown().mid(start, end < 0 ? -1 : end - start); }
  int characterCount() const override { return int(shown().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

 private:
  QComboBox* box() const { return static_cast<QComboBox*>(object()); }
  QString shown() const { return box()->currentText(); }
};

// The app's modal layer, which holds the keyboard while it is open: a dialog named by its title. The
// toolkit's own dialogs (the file chooser) hold it too while they are open over the window, which the
// toolkit does not say of them.
class ModalDialog : public QAccessibleWidget {
 public:
  explicit ModalDialog(QWidget* w) : QAccessibleWidget(w, QAccessible::Dialog) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.modal = !widget()->isWindow() || widget()->windowModality() != Qt::NonModal;
    return s;
  }
};

// The app's buttons, and the controls read as `kSpokenAs` says with their state from `kSpokenOn`. A
// button that toggles is toggled as a click toggles it (the toolkit's own toggles its state alone, and
// what the click does never happens).
class SpokenControl : public QAccessibleWidget {
 public:
  SpokenControl(QWidget* w, std::optional<SpokenAs> as) : QAccessibleWidget(w, QAccessible::Button), as_(as) {}

  QAccessible::Role role() const override {
    if (as_) return roleOf(*as_);
    const QAbstractButton* b = button();
    if (b && b->isCheckable()) return b->autoExclusive() ? QAccessible::RadioButton : QAccessible::CheckBox;
    return QAccessible::Button;
  }
  QString text(QAccessible::Text t) const override {
    QString own = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && own.isEmpty())
      if (const QAbstractButton* b = button()) own = QString(b->text()).remove(QLatin1Char('&'));
    return own;
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const QAbstractButton* b = button();
    if (b && b->isDown()) s.pressed = true;
    if (b && b->isCheckable()) {
      s.checkable = true;
      s.checked = b->isChecked();
    }
    if (auto* p = qobject_cast<const QPushButton*>(b); p && (p->isDefault() || p->autoDefault())) s.defaultButton = true;
    if (!as_) return s;
    const bool on = isOn();
    switch (*as_) {
      case SpokenAs::tab:
        s.selectable = true;
        s.selected = on;
        break;
      case SpokenAs::choice:
        s.checkable = true;
        s.checked = on;
        break;
      case SpokenAs::latch:
        s.checkable = true;
        s.checked = on;
        s.pressed = on;
        break;
      case SpokenAs::tabs:
      case SpokenAs::group:
      case SpokenAs::picture:
        break;
    }
    return s;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    const QAbstractButton* b = button();
    if (b && b->isEnabled()) names.prepend(b->isCheckable() && !as_ ? toggleAction() : pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    QAbstractButton* b = button();
    if (b && b->isEnabled() && (name == pressAction() || name == toggleAction()))
      clickSoon(b, [b] { b->click(); });
    else
      QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }
  static QAccessible::Role roleOf(SpokenAs as) {
    switch (as) {
      case SpokenAs::tab: return QAccessible::PageTab;
      case SpokenAs::tabs: return QAccessible::PageTabList;
      case SpokenAs::choice: return QAccessible::RadioButton;
      case SpokenAs::group: return QAccessible::Grouping;
      case SpokenAs::latch: return QAccessible::Button;
      case SpokenAs::picture: return QAccessible::Canvas;
    }
    return QAccessible::Client;
  }
  bool isOn() const {
    const QVariant on = widget()->property(kSpokenOn);
    if (on.isValid()) return on.toBool();
    const QAbstractButton* b = button();
    return b && b->isChecked();
  }
  std::optional<SpokenAs> as_;
};

// A settings row that opens something: a button that a screen reader can press.
class OpeningRow : public QAccessibleWidget {
 public:
  explicit OpeningRow(SettingRow* row) : QAccessibleWidget(row, QAccessible::Button) {}
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name == pressAction())
      clickSoon(widget(), [row = static_cast<SettingRow*>(widget())] { row->open(); });
    else
      QAccessibleWidget::doAction(name);
  }
};

QAccessibleInterface* ownInterfaces(const QString&, QObject* o) {
  if (!o || !o->isWidgetType()) return nullptr;
  auto* w = static_cast<QWidget*>(o);
  if (const QVariant as = w->property(kSpokenAs); as.isValid()) return new SpokenControl(w, SpokenAs(as.toInt()));
  if (qobject_cast<QAbstractButton*>(w)) return new SpokenControl(w, std::nullopt);
  if (auto* box = qobject_cast<QComboBox*>(w); box && !box->isEditable()) return new LabelledComboBox(box);
  if (dynamic_cast<ModalOverlay*>(w)) return new ModalDialog(w);
  if (qobject_cast<QDialog*>(w)) return new ModalDialog(w);
  auto* row = dynamic_cast<SettingRow*>(w);
  if (!row || !row->opens()) return nullptr;
  return new OpeningRow(row);
}

}  // namespace

void speakAs(QWidget* w, SpokenAs as) { w->setProperty(kSpokenAs, int(as)); }

void setSpokenOn(QWidget* w, bool on) {
  const QVariant was = w->property(kSpokenOn);
  w->setProperty(kSpokenOn, on);
  if (was.isValid() && was.toBool() == on) return;
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  const QVariant as = w->property(kSpokenAs);
  if (as.isValid() && SpokenAs(as.toInt()) == SpokenAs::tab) {
    changed.selected = true;
  } else {
    changed.checked = true;
    changed.pressed = as.isValid() && SpokenAs(as.toInt()) == SpokenAs::latch;
  }
  QAccessibleStateChangeEvent event(w, changed);
  QAccessible::updateAccessibility(&event);
}

void nameControlsForScreenReaders(QApplication& app) {
  static QApplication* installed = nullptr;
  if (installed == &app) return;
  installed = &app;
  app.installEventFilter(new TooltipNames(&app));
  QAccessible::installFactory(ownInterfaces);
}

}  // namespace zelk::app
