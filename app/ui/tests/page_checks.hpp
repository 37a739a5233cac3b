#pragma once
// The settings pages' wheel and keyboard checks, shared by their tests (the benchmarks include the support
// header without gtest).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "ui/tests/ui_test_support.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app::testing {

// The wheel one notch each way over `box`, not yet focused by the user: it keeps its value and the page
// that holds it scrolls instead.
inline void expectWheelPassesToThePage(QComboBox* box) {
  const int index = box->currentIndex();
  for (int notches : {-1, 1}) {
    const int scrolled = pageScroll(box);
    wheel(box, notches);
    EXPECT_EQ(box->currentIndex(), index);
    EXPECT_NE(pageScroll(box), scrolled) << "the page did not scroll";
  }
}

// The control Tab (`next`) or Shift+Tab reaches from `from`, pressed as the user presses them; the
// keyboard is back on `from` afterwards.
inline QWidget* tabStop(QWidget* from, bool next) {
  from->setFocus(next ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  QTest::keyClick(from, next ? Qt::Key_Tab : Qt::Key_Backtab);
  QWidget* to = QApplication::focusWidget();
  if (!to || to == from) return nullptr;
  QTest::keyClick(to, next ? Qt::Key_Backtab : Qt::Key_Tab);
  return to;
}

inline std::string nameOf(const QWidget* w) {
  if (!w) return "nothing";
  return w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
}

// What a screen reader reads as the name of `w`.
inline QString spokenName(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

// The names of the items of a drop-down's list that a screen reader reads as selected.
inline QStringList selectedEntries(QComboBox* box) {
  QStringList out;
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(box)->child(0);
  if (!list) return {QStringLiteral("<no list>")};
  for (int i = 0; i < list->childCount(); ++i)
    if (QAccessibleInterface* item = list->child(i); item && item->state().selected) out << item->text(QAccessible::Name);
  return out;
}

// What a screen reader hears of a drop-down: its label as the name, and the shown entry as its value, as
// its text (what the accessibility bus carries) and as the one selected item of its list.
inline void expectReadsShownEntry(QComboBox* box, const QString& label, const std::string& where) {
  ASSERT_NE(box, nullptr) << where;
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
  EXPECT_EQ(a->role(), QAccessible::ComboBox) << where;
  EXPECT_EQ(a->text(QAccessible::Name), label) << where;
  const QString shown = box->currentText();
  EXPECT_FALSE(shown.isEmpty()) << where;
  EXPECT_EQ(a->text(QAccessible::Value), shown) << where;
  QAccessibleTextInterface* text = a->textInterface();
  ASSERT_NE(text, nullptr) << where << ": no text for the accessibility bus";
  EXPECT_EQ(text->text(0, text->characterCount()), shown) << where;
  EXPECT_EQ(selectedEntries(box), QStringList{shown}) << where;
}

// The shown controls under `root` (what takes the keyboard, every button, drop-down and field) that a
// screen reader finds no name for. A field's own icons are drawings, not controls.
inline QStringList namelessControls(QWidget* root) {
  QStringList out;
  for (QWidget* c : root->findChildren<QWidget*>()) {
    if (!c->isVisible() || c->isWindow()) continue;
    const bool fieldPart = qobject_cast<QLineEdit*>(c->parentWidget()) && c->focusPolicy() == Qt::NoFocus;
    const bool control = (c->focusPolicy() & Qt::TabFocus) || qobject_cast<QComboBox*>(c) ||
                         qobject_cast<QLineEdit*>(c) || (qobject_cast<QAbstractButton*>(c) && !fieldPart);
    if (control && spokenName(c).trimmed().isEmpty())
      out << QString::fromStdString(nameOf(c)) + u' ' + QString::fromLatin1(c->metaObject()->className());
  }
  return out;
}

// The keyboard's ring on a drop-down: its edge in the theme's primary colour.
inline bool showsFocusRing(QComboBox* box) {
  const QImage img = box->grab().toImage();
  const QColor edge = img.pixelColor(int(img.devicePixelRatio()), img.height() / 2);
  const QColor ring = Theme::current().colors.primary;
  return qAbs(edge.red() - ring.red()) + qAbs(edge.green() - ring.green()) + qAbs(edge.blue() - ring.blue()) < 40;
}

enum class ChangeBy { key, wheel };

// The drop-down `name` under `window`, reached with Tab and changed to its neighbour entry `by` a key or
// the wheel, then back with the wheel: each time the page is built anew for the stored value, the box
// that shows it has the keyboard and its ring, and takes the wheel; Tab then goes on to the control that
// followed it.
inline void expectChangeKeepsFocus(QWidget* window, const QString& name, ChangeBy by) {
  QComboBox* box = live<QComboBox>(window, name);
  ASSERT_TRUE(box);
  QWidget* previous = tabStop(box, false);
  ASSERT_TRUE(previous);
  previous->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(previous, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), box) << nameOf(QApplication::focusWidget());
  QWidget* after = tabStop(box, true);
  ASSERT_TRUE(after);
  const QString next = after->objectName();
  ASSERT_FALSE(next.isEmpty()) << nameOf(after);

  const QVariant was = box->currentData();
  const bool down = box->currentIndex() < box->count() - 1;
  const QVariant target = box->itemData(box->currentIndex() + (down ? 1 : -1));
  if (by == ChangeBy::key)
    QTest::keyClick(box, down ? Qt::Key_Down : Qt::Key_Up);
  else
    wheel(box, down ? -1 : 1);
  for (const QVariant& value : {target, was}) {
    SCOPED_TRACE(value.toString().toStdString());
    const QPointer<QComboBox> changed = box;
    ASSERT_TRUE(spin([&] {
      auto* now = live<QComboBox>(window, name);
      return (changed.isNull() || !changed->isVisible()) && now && now->currentData() == value;
    })) << "the page did not show the change";
    box = live<QComboBox>(window, name);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->currentData(), value);
    ASSERT_EQ(QApplication::focusWidget(), box) << "the keyboard went to " << nameOf(QApplication::focusWidget());
    EXPECT_TRUE(showsFocusRing(box)) << "no focus ring on the changed box";
    // A custom entry goes once the box shows a preset: then there is no way back to it.
    if (value == was || box->findData(was) < 0) break;
    // Back with the wheel: the box still takes it, as the user gave it the keyboard.
    const int scrolled = pageScroll(box);
    wheel(box, down ? 1 : -1);
    EXPECT_EQ(pageScroll(box), scrolled) << "the page scrolled under the focused box";
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(nameOf(QApplication::focusWidget()), next.toStdString()) << "Tab did not go on from the box";
}

}  // namespace zelk::app::testing
