#include "ui/home/home_screen.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/open_sessions.hpp"
#include "core/strings.hpp"
#include "core/target.hpp"
#include "ui/home/connect.hpp"
#include "ui/home/dashboard_page.hpp"
#include "ui/home/devices_page.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

namespace zelk::app {

// ---- HomeScreen ----

namespace {

// A navigation entry: it takes the keyboard and opens its page with Space or Enter; the arrow keys go
// from entry to entry, as in a desktop toolkit's list of places.
class NavItem : public Hoverable<QAbstractButton> {
 public:
  NavItem(const QString& id, const QString& text, std::function<void()> onClick) {
    setObjectName(QStringLiteral("nav_") + id);
    setAccessibleName(text);
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, [go = std::move(onClick)] { go(); });
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const int k = e->key();
    const bool back = k == Qt::Key_Up || k == Qt::Key_Left;
    if (!back && k != Qt::Key_Down && k != Qt::Key_Right) return Hoverable::keyPressEvent(e);
    QList<NavItem*> group;
    for (QWidget* w : tabStopsInLayoutOrder(parentWidget()))
      if (auto* item = dynamic_cast<NavItem*>(w)) group << item;
    const qsizetype at = group.indexOf(this);
    const qsizetype to = at + (back ? -1 : 1);
    if (at >= 0 && to >= 0 && to < group.size()) {
      // A key moved it, as Tab does: the window shows the ring from now on.
      window()->setAttribute(Qt::WA_KeyboardFocusChange);
      group[to]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    }
    e->accept();
  }
};

class SideItem : public NavItem {
 public:
  SideItem(const QString& id, const QString& icon, const QString& text, bool selected, bool compact,
           std::function<void()> onClick)
      : NavItem(id, text, std::move(onClick)), icon_(icon), text_(text), selected_(selected), compact_(compact) {
    setFixedHeight(44);
    if (compact) setToolTip(text);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(10, 2, -10, -2);
    if (selected_ || hovered()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, selected_ ? 30 : 14));
      p.drawRoundedRect(r, 8, 8);
    }
    if (selected_) {
      p.setBrush(QColor::fromRgba(Brand::blue));
      p.drawRoundedRect(QRectF(r.left(), r.center().y() - 10, 3, 20), 1.5, 1.5);
    }
    // White on the dark band, where the theme's blue would not stand out.
    if (showsKeyboardFocus(this)) paintFocusRing(p, r, 8, Qt::white, QColor::fromRgba(Brand::band));
    const QColor c = selected_ ? QColor(Qt::white) : QColor(255, 255, 255, 165);
    const qreal iconX = compact_ ? r.center().x() - 11 : r.left() + 14;
    p.setFont(iconFont(22));
    p.setPen(c);
    p.drawText(QRectF(iconX, r.center().y() - 11, 22, 22), Qt::AlignCenter, icon_);
    if (!compact_) {
      QFont f = font();
      f.setPixelSize(14);
      f.setWeight(selected_ ? QFont::DemiBold : QFont::Normal);
      p.setFont(f);
      const QRectF tr(iconX + 34, r.top(), r.right() - iconX - 40, r.height());
      p.drawText(tr, Qt::AlignVCenter | Qt::AlignLeft, QFontMetrics(f).elidedText(text_, Qt::ElideRight, int(tr.width())));
    }
  }

 private:
  QString icon_, text_;
  bool selected_, compact_;
};

// The state of this computer's host agent at the bottom of the sidebar.
class HostBadge : public QWidget {
 public:
  HostBadge(HostController& host, HomeNav& nav, bool compact) : host_(host), nav_(nav), compact_(compact) {
    setObjectName(QStringLiteral("host_badge"));
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(compact ? 0 : 24, 0, 12, 0);
    h->setSpacing(10);
    dot_ = new StatusDot(Qt::gray, 10, false);
    text_ = new QLabel;
    text_->setObjectName(QStringLiteral("host_badge_text"));
    text_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200); font-size: 12px;"));
    if (compact) {
      h->addStretch(1);
      h->addWidget(dot_);
      h->addStretch(1);
      text_->hide();
    } else {
      h->addWidget(dot_);
      h->addWidget(text_, 1);
    }
    connect(&host_, &HostController::changed, this, [this] { refresh(); });
    refresh();
  }
  void refresh() {
    const HostBadgeState st = hostBadgeState(host_.phase, host_.online(), host_.serverSet());
    dot_->setColour(QColor::fromRgba(st.colour));
    dot_->setPulse(st.pulse);
    const QString t = S::of().t(st.textKey);
    text_->setText(text_->fontMetrics().elidedText(t, Qt::ElideRight, std::max(40, text_->width())));
    text_->setProperty("fullText", t);
    setToolTip(compact_ ? t : QString());
  }

 protected:
  void resizeEvent(QResizeEvent*) override { refresh(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) nav_.go(QStringLiteral("access"));
  }

 private:
  HostController& host_;
  HomeNav& nav_;
  bool compact_;
  StatusDot* dot_;
  QLabel* text_;
};

class BottomItem : public NavItem {
 public:
  BottomItem(const QString& id, const QString& icon, const QString& text, bool selected, std::function<void()> onClick)
      : NavItem(id, text, std::move(onClick)), icon_(icon), text_(text), selected_(selected) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);  // a share of the bar, its full height
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& c = Theme::current().colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill(width() / 2.0 - 30, 8, 60, 30);
    if (selected_ || hovered()) {
      p.setPen(Qt::NoPen);
      p.setBrush(selected_ ? c.primaryContainer : c.hover);
      p.drawRoundedRect(pill, 15, 15);
    }
    if (showsKeyboardFocus(this)) paintFocusRing(p, QRectF(rect()).adjusted(3, 3, -3, -3), 10, c.focusRing, c.surface);
    p.setFont(iconFont(22));
    p.setPen(selected_ ? c.onPrimaryContainer : c.onSurfaceVariant);
    p.drawText(pill, Qt::AlignCenter, icon_);
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(selected_ ? QFont::Bold : QFont::Medium);
    p.setFont(f);
    p.setPen(selected_ ? c.onSurface : c.onSurfaceVariant);
    const QRectF tr(2, 42, width() - 4, 20);
    p.drawText(tr, Qt::AlignCenter, QFontMetrics(f).elidedText(text_, Qt::ElideRight, int(tr.width())));
  }

 private:
  QString icon_, text_;
  bool selected_;
};

}  // namespace

HomeScreen::HomeScreen(AppContext& ctx, const ScreenFactory& factory, QWidget* parent)
    : QWidget(parent), ctx_(ctx), factory_(factory) {
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);
  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("home_pages"));
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(0);
  row_->addWidget(column_, 1);
  connect(&ctx_.homeNav, &HomeNav::changed, this, [this] { onNav(); });
  layout_ = homeLayoutFor(window()->width());
  rebuildNav();
  onNav();
  built_ = true;
}

QList<HomeScreen::Dest> HomeScreen::destinations() const {
  const S s = S::of();
  QList<Dest> d = {
      {QStringLiteral("home"), QStringLiteral("home"), QStringLiteral("home"), s.t(QStringLiteral("nav_home"))},
      {QStringLiteral("devices"), QStringLiteral("devices"), QStringLiteral("devices"), s.t(QStringLiteral("nav_devices"))},
      {QStringLiteral("access"), QStringLiteral("screen_share"), QStringLiteral("screen_share"),
       s.t(QStringLiteral("nav_remote_access"))},
      {QStringLiteral("settings"), QStringLiteral("settings"), QStringLiteral("settings"), s.t(QStringLiteral("tab_settings"))},
  };
  if (factory_.testMode) d.removeAt(2);
  return d;
}

void HomeScreen::onNav() {
  const QList<Dest> dests = destinations();
  const QString id = ctx_.homeNav.page();
  if (std::none_of(dests.begin(), dests.end(), [&](const Dest& d) { return d.id == id; }))
    ctx_.homeNav.resetQuietly(QStringLiteral("home"));
  if (ctx_.homeNav.page() != shownId_) {
    // A control of the old page that opened the new one ("See all") goes with it: the keyboard goes on
    // to the new page's first control, the same way. On a navigation entry it stays on the entry.
    QWidget* focused = QApplication::focusWidget();
    const bool inPage = focused && page_ && page_->isAncestorOf(focused);
    const Qt::FocusReason reason = inPage ? focusReasonOf(focused) : Qt::NoFocusReason;
    showPage(ctx_.homeNav.page());
    rebuildNav();
    if (inPage) {
      const QList<QWidget*> stops = tabStopsInLayoutOrder(page_);
      if (!stops.isEmpty()) focusInView(stops.first(), reason == Qt::NoFocusReason ? Qt::OtherFocusReason : reason);
    }
  }
}

void HomeScreen::showPage(const QString& id) {
  if (page_) {
    columnLayout_->removeWidget(page_);
    page_->hide();
    page_->setParent(nullptr);
    page_->deleteLater();
  }
  QWidget* page = nullptr;
  if (id == QLatin1String("devices")) {
    page = new DevicesPage(ctx_, factory_);
  } else if (id == QLatin1String("access")) {
    page = factory_.hostPanel ? factory_.hostPanel(nullptr) : new QWidget;
  } else if (id == QLatin1String("settings")) {
    page = factory_.settings ? factory_.settings(nullptr) : new QWidget;
  } else {
    page = new DashboardPage(ctx_, factory_);
  }
  page_ = page;
  shownId_ = id;
  columnLayout_->insertWidget(0, page, 1);
  page->show();
  if (built_) PageEntrance::start(page);
}

void HomeScreen::rebuildNav() {
  // The entry that had the keyboard hands it to its namesake in the new bar.
  HeldFocus held;
  for (QWidget* old : {sidebar_, bottomBar_})
    if (old && old->isAncestorOf(QApplication::focusWidget())) held = holdFocus(old);
  // The click that got here may come from an item of the old bar: it goes once idle.
  for (QWidget* old : {sidebar_, bottomBar_}) {
    if (!old) continue;
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
  }
  sidebar_ = nullptr;
  bottomBar_ = nullptr;
  const QList<Dest> dests = destinations();
  const QString current = ctx_.homeNav.page();
  HomeNav* nav = &ctx_.homeNav;
  if (layout_ == HomeLayout::bottomBar) {
    sidebarShownWidth_ = 0;
    bottomBar_ = new QWidget;
    bottomBar_->setObjectName(QStringLiteral("bottom_nav"));
    bottomBar_->setProperty(kKeepsToastsClear, true);
    bottomBar_->setFixedHeight(68);
    bottomBar_->setAttribute(Qt::WA_StyledBackground);
    const ColorScheme& c = Theme::current().colors;
    bottomBar_->setStyleSheet(QStringLiteral("QWidget#bottom_nav { background: %1; border-top: 1px solid %2; }")
                                  .arg(c.surface.name(), c.line.name()));
    auto* h = new QHBoxLayout(bottomBar_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    const bool any = std::any_of(dests.begin(), dests.end(), [&](const Dest& d) { return d.id == current; });
    for (int i = 0; i < dests.size(); ++i) {
      const Dest& d = dests[i];
      const bool sel = any ? d.id == current : i == 0;
      h->addWidget(new BottomItem(d.id, sel ? d.selectedIcon : d.icon, d.label, sel, [nav, id = d.id] { nav->go(id); }), 1);
    }
    columnLayout_->addWidget(bottomBar_);
    bottomBar_->show();
    restoreFocus(bottomBar_, held);
    return;
  }
  const bool compact = layout_ == HomeLayout::compactSidebar;
  sidebar_ = new QWidget;
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  const int width = sidebarWidth(layout_);
  if (sidebarShownWidth_ > 0 && sidebarShownWidth_ != width) {
    // Between compact and full the sidebar slides to its new width.
    sidebar_->setFixedWidth(sidebarShownWidth_);
    auto* anim = new QVariantAnimation(sidebar_);
    anim->setDuration(180);
    anim->setStartValue(sidebarShownWidth_);
    anim->setEndValue(width);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QWidget* bar = sidebar_;
    connect(anim, &QVariantAnimation::valueChanged, bar, [bar](const QVariant& v) { bar->setFixedWidth(v.toInt()); });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    sidebar_->setFixedWidth(width);
  }
  sidebarShownWidth_ = width;
  sidebar_->setAttribute(Qt::WA_StyledBackground);
  sidebar_->setStyleSheet(QStringLiteral("QWidget#sidebar { background: %1; }").arg(QColor::fromRgba(Brand::band).name()));
  auto* v = new QVBoxLayout(sidebar_);
  v->setContentsMargins(0, 12, 0, 12);
  v->setSpacing(2);
  if (factory_.testMode) {
    auto* brand = new QWidget;
    auto* bh = new QHBoxLayout(brand);
    bh->setContentsMargins(compact ? 0 : 22, 4, 0, 12);
    bh->setSpacing(10);
    if (compact) bh->addStretch(1);
    bh->addWidget(new ZelkMark(26, QColor(Qt::white)));
    if (!compact) {
      auto* t = new QLabel(S::of().t(QStringLiteral("app_title")));
      t->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 700;"));
      bh->addWidget(t);
    }
    bh->addStretch(1);
    v->addWidget(brand);
  }
  for (const Dest& d : dests) {
    const bool sel = d.id == current;
    v->addWidget(new SideItem(d.id, sel ? d.selectedIcon : d.icon, d.label, sel, compact, [nav, id = d.id] { nav->go(id); }));
  }
  v->addStretch(1);
  if (!factory_.testMode) v->addWidget(new HostBadge(ctx_.hostCtl, ctx_.homeNav, compact));
  row_->insertWidget(0, sidebar_);
  sidebar_->show();
  restoreFocus(sidebar_, held);
}

void HomeScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const HomeLayout l = homeLayoutFor(window()->width());
  if (l != layout_) {
    layout_ = l;
    rebuildNav();
  }
}

void HomeScreen::mousePressEvent(QMouseEvent* e) {
  // A click on an empty part of the page takes the keyboard away from a text field.
  if (QWidget* f = QApplication::focusWidget(); f && qobject_cast<QLineEdit*>(f)) f->clearFocus();
  QWidget::mousePressEvent(e);
}

}  // namespace zelk::app
