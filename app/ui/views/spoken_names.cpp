#include "ui/views/spoken_names.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>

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

// A drop-down named by its label, with the entry it shows as its value. (The toolkit's own reads the
// shown entry as the name too, leaving the label to a relation that only a label with a buddy makes.)
class LabelledComboBox : public QAccessibleWidget {
 public:
  explicit LabelledComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return box()->currentText();
    const QString own = QAccessibleWidget::text(t);
    return t == QAccessible::Name && own.isEmpty() ? box()->currentText() : own;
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

 private:
  QComboBox* box() const { return static_cast<QComboBox*>(object()); }
};

QAccessibleInterface* ownInterfaces(const QString&, QObject* o) {
  if (auto* box = qobject_cast<QComboBox*>(o); box && !box->isEditable()) return new LabelledComboBox(box);
  auto* row = dynamic_cast<SettingRow*>(o);
  if (!row || !row->opens()) return nullptr;
  return new QAccessibleWidget(row, QAccessible::Button);
}

}  // namespace

void nameControlsForScreenReaders(QApplication& app) {
  static QApplication* installed = nullptr;
  if (installed == &app) return;
  installed = &app;
  app.installEventFilter(new TooltipNames(&app));
  QAccessible::installFactory(ownInterfaces);
}

}  // namespace zelk::app
