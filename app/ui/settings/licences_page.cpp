#include "ui/settings/licences_page.hpp"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/strings.hpp"
#include "ui/host_panel/host_panel_logic.hpp"
#include "ui/settings/settings_logic.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

// A copyright file larger than this (Boost's is 2 MB) is named, not shown.
constexpr qint64 kMaxCopyrightFile = 256 * 1024;

// The component's heading, licence and notice, then the full texts of its packages' copyright files
// (each file once: packages of one source share theirs). The plain-text view lays out lazily, so the
// whole set stays quick to open; blank lines stand in for the margins it does not draw. Gives the
// heading's position.
int addComponent(QTextCursor& c, const S& s, const OpenSourceComponent& component, const QFont& mono) {
  QFont sans = QApplication::font();
  sans.setPixelSize(13);
  QFont bold = sans;
  bold.setBold(true);
  QFont title = bold;
  title.setPixelSize(16);
  auto line = [&c](const QString& text, const QFont& font, int headingLevel = 0) {
    QTextBlockFormat block;
    block.setHeadingLevel(headingLevel);
    QTextCharFormat chars;
    chars.setFont(font);
    if (c.document()->isEmpty() && c.block().text().isEmpty() && c.position() == 0) {
      c.setBlockFormat(block);
      c.setCharFormat(chars);
    } else {
      c.insertBlock(block, chars);
    }
    c.insertText(text);
  };
  if (!c.document()->isEmpty()) line(QString(), sans);
  line(component.name, title, 2);
  const int heading = c.block().position();
  line(s.t(QStringLiteral("oss_license")) + QStringLiteral(": ") + component.licence, bold);
  line(component.notice, sans);
  QSet<QByteArray> shown;
  for (const QString& package : component.packages) {
    const QString path = QStringLiteral("/usr/share/doc/") + package + QStringLiteral("/copyright");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = f.read(kMaxCopyrightFile + 1);
    if (shown.contains(text)) continue;
    shown.insert(text);
    line(QString(), sans);
    line(text.size() > kMaxCopyrightFile ? s.t(QStringLiteral("oss_full_text"), {{QStringLiteral("path"), path}})
                                         : QString::fromUtf8(text).trimmed(),
         mono);
  }
  return heading;
}

// The list's columns share its width: the version, licence and user columns take what their texts need
// on one line up to a limit (a longer licence wraps), the name the rest, at least a useful width; where
// that leaves too little, the three give up width down to a least one each and their texts wrap (a
// version, which has no blanks, is cut and whole in its tooltip). Below that the list scrolls sideways.
class ComponentList : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  // A screen reader takes the current row for the focused one whether the list has the keyboard or not:
  // the row stays chosen (selected) while the keyboard is elsewhere, and is current again when it comes
  // back. The texts stay where the reader left them.
  void focusOutEvent(QFocusEvent* e) override {
    QTreeWidget::focusOutEvent(e);
    if (!currentIndex().isValid()) return;
    kept_ = currentIndex();
    const QSignalBlocker quiet(this);
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  }
  void focusInEvent(QFocusEvent* e) override {
    if (kept_.isValid() && !currentIndex().isValid()) {
      const QSignalBlocker quiet(this);
      selectionModel()->setCurrentIndex(kept_, QItemSelectionModel::NoUpdate);
    }
    QTreeWidget::focusInEvent(e);
  }
  void resizeEvent(QResizeEvent* e) override {
    QTreeWidget::resizeEvent(e);
    const int view = viewport()->width();
    constexpr int kName = 200;
    const int limits[] = {0, 200, 150, 160};
    const int least[] = {0, 80, 80, 60};
    int wanted[4] = {};
    int total = 0;
    for (int c = 1; c < 4; ++c) {
      wanted[c] = std::min(limits[c], textWidth(c));
      total += wanted[c];
    }
    // Short of room for the name: each of the three gives up the same share of what it has above its least.
    const int over = total + kName - view;
    int spare = 0;
    for (int c = 1; c < 4; ++c) spare += wanted[c] - std::min(wanted[c], least[c]);
    int others = 0;
    for (int c = 1; c < 4; ++c) {
      int w = wanted[c];
      if (over > 0 && spare > 0) w -= std::min(over, spare) * (wanted[c] - std::min(wanted[c], least[c])) / spare;
      setColumnWidth(c, w);
      others += w;
    }
    const int name = std::max(kName * 3 / 4, view - others);
    if (name != columnWidth(0) || view != laidOutFor_) {
      laidOutFor_ = view;
      setColumnWidth(0, name);
      // The rows' heights follow the wrapped texts of the new widths.
      scheduleDelayedItemsLayout();
    }
  }

 private:
  // The widest text of a column on one line, with the cell's margins, or its heading's width.
  int textWidth(int column) const {
    const QFontMetrics fm(font());
    int w = header()->sectionSizeHint(column);
    for (int row = 0; row < topLevelItemCount(); ++row)
      w = std::max(w, fm.horizontalAdvance(topLevelItem(row)->text(column)) + 14);
    return w;
  }
  int laidOutFor_ = -1;
  QPersistentModelIndex kept_;  // the current row while the keyboard is elsewhere
};

// A row as tall as its most wrapped cell: the tree view asks its delegate for a row's height without the
// columns' widths, so a wrapped text would get one line.
class WrappingDelegate : public QStyledItemDelegate {
 public:
  explicit WrappingDelegate(QTreeView* view) : QStyledItemDelegate(view), view_(view) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem o(option);
    o.rect = QRect(0, 0, view_->columnWidth(index.column()), std::max(1, o.fontMetrics.height()));
    return QStyledItemDelegate::sizeHint(o, index);
  }

 private:
  QTreeView* view_;
};

// 720 x 760 where the window has room, else what the overlay can give it, so its Close button stays in
// the window.
class LicencesPage : public QFrame {
 public:
  QSize sizeHint() const override { return {720, 760}; }
};

QMap<QString, QString> installedPackages() {
  QFile status(QStringLiteral("/var/lib/dpkg/status"));
  return status.open(QIODevice::ReadOnly) ? installedVersions(status.readAll()) : QMap<QString, QString>();
}

}  // namespace

void openLicencesPage(QWidget* context) {
  const S s = S::of();
  const ColorScheme& colours = Theme::current().colors;
  auto* panel = new LicencesPage;
  panel->setObjectName(QStringLiteral("licenses_page"));
  // The dialog's name: the page shows the title of the settings row that opened it nowhere.
  panel->setAccessibleName(s.t(QStringLiteral("open_source_licenses")));
  panel->setProperty("card", true);
  auto* box = new QVBoxLayout(panel);
  box->setContentsMargins(24, 20, 24, 20);
  box->setSpacing(8);
  auto* head = new QHBoxLayout;
  auto* markBox = new QWidget;
  auto* ml = new QVBoxLayout(markBox);
  ml->setContentsMargins(4, 4, 8, 4);
  ml->addWidget(new ZelkMark(44));
  head->addWidget(markBox);
  auto* names = new QVBoxLayout;
  // One line each: wrapped labels would make the page's height follow its width instead of its hint.
  QLabel* poweredBy = makeLabel(s.t(QStringLiteral("oss_powered_by"), {{QStringLiteral("v"), QString::fromLatin1(qVersion())}}),
                                TextStyle::bodySmall, true);
  poweredBy->setObjectName(QStringLiteral("licenses_powered_by"));
  for (QLabel* l : {makeLabel(QStringLiteral("zelk Remote"), TextStyle::titleLarge),
                    makeLabel(appVersion(), TextStyle::bodyMedium, true), poweredBy}) {
    l->setWordWrap(false);
    names->addWidget(l);
  }
  head->addLayout(names, 1);
  box->addLayout(head);

  // The components at a glance; choosing one shows its licence text below.
  auto* list = new ComponentList;
  list->setObjectName(QStringLiteral("licenses_list"));
  list->setAccessibleName(s.t(QStringLiteral("oss_components")));
  list->setRootIsDecorated(false);
  list->setWordWrap(true);
  list->setItemDelegate(new WrappingDelegate(list));
  list->setHeaderLabels({s.t(QStringLiteral("oss_component")), s.t(QStringLiteral("version")),
                         s.t(QStringLiteral("oss_license")), s.t(QStringLiteral("oss_used_by"))});
  // Both views take the keyboard (arrows choose a component, scroll the texts), so both show it with the
  // ring's colour on their edge, as the fields do.
  list->setStyleSheet(QStringLiteral("QTreeWidget { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; }"
                                     "QTreeWidget:focus { border: 2px solid %7; }"
                                     "QHeaderView::section { background: %1; color: %4; border: none; "
                                     "border-bottom: 1px solid %3; padding: 4px 6px; font-weight: 600; }"
                                     "QTreeWidget::item { padding: 1px 0; }"
                                     "QTreeWidget::item:selected { background: %5; color: %6; }")
                          .arg(colours.surface.name(), colours.onSurface.name(), colours.line.name(),
                               colours.muted.name(), colours.primaryContainer.name(), colours.onPrimaryContainer.name(),
                               colours.focusRing.name()));
  const QMap<QString, QString> installed = installedPackages();
  for (const OpenSourceComponent& c : openSourceComponents()) {
    auto* item = new QTreeWidgetItem(list, {c.name, componentVersion(s, c, installed), c.licence, usedByText(s, c.usedBy)});
    for (int column = 0; column < 4; ++column) item->setToolTip(column, item->text(column));
  }
  list->header()->setStretchLastSection(false);
  list->setTextElideMode(Qt::ElideRight);
  // Both views scroll: at their least they show a few lines each, so the page fits a small window. The
  // list, what a reader looks through first, has the larger share.
  list->setMinimumHeight(72);
  box->addWidget(list, 2);

  auto* textsTitle = makeLabel(s.t(QStringLiteral("oss_texts")), TextStyle::titleSmall);
  textsTitle->setWordWrap(false);  // see the head's labels
  box->addWidget(textsTitle);
  auto* texts = new QPlainTextEdit;
  texts->setObjectName(QStringLiteral("licenses_text"));
  texts->setAccessibleName(s.t(QStringLiteral("oss_texts")));
  texts->setReadOnly(true);
  texts->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 8px; }"
                                      "QPlainTextEdit:focus { border: 2px solid %2; }")
                           .arg(colours.line.name(), colours.focusRing.name()));
  QFont mono(QStringLiteral("DejaVu Sans Mono"));
  mono.setPixelSize(12);
  texts->setFont(mono);
  QTextCursor cursor(texts->document());
  QList<int> headings;
  for (const OpenSourceComponent& c : openSourceComponents()) headings << addComponent(cursor, s, c, mono);
  texts->moveCursor(QTextCursor::Start);
  texts->setMinimumHeight(72);
  box->addWidget(texts, 1);
  QObject::connect(list, &QTreeWidget::currentItemChanged, texts, [list, texts, headings](QTreeWidgetItem* item) {
    const int row = item ? list->indexOfTopLevelItem(item) : -1;
    if (row < 0 || row >= headings.size()) return;
    // From the end back to the heading, so the heading stands at the top of the view.
    texts->moveCursor(QTextCursor::End);
    texts->ensureCursorVisible();
    QTextCursor at(texts->document());
    at.setPosition(headings[row]);
    texts->setTextCursor(at);
    texts->ensureCursorVisible();
  });

  QPushButton* close = makeButton(ButtonKind::outlined, s.t(QStringLiteral("close")));
  close->setObjectName(QStringLiteral("licenses_close"));
  close->setProperty(kDialogDefault, true);  // Enter
  box->addWidget(close, 0, Qt::AlignRight);
  ModalOverlay* o = ModalOverlay::open(context, panel, [] {});
  QObject::connect(close, &QPushButton::clicked, o, [o] { o->close(); });
}

}  // namespace zelk::app
