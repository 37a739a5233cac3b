#include "ui/shell/app_shell.hpp"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QWheelEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/address_book.hpp"
#include "core/app_update.hpp"
#include "core/strings.hpp"
#include "ui/home/home_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/title_bar.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/spoken_names.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

QString nameOf(const OpenSession& s, AddressBook& book) {
  const std::optional<SavedComputer> saved = book.find(s.target.target);
  if (saved && !saved->name.isEmpty()) return saved->name;
  return s.hostName;
}

// One tab of the strip: a leading dot or icon, the label, and for sessions a close button. It takes the
// keyboard, Space or Enter opens it, and the arrow keys go from tab to tab.
class Tab : public Hoverable<QAbstractButton> {
 public:
  Tab(const QString& id, const QString& label, bool selected, std::function<void()> onClick, QWidget* parent = nullptr)
      : Hoverable(parent), selected_(selected) {
    speakAs(this, SpokenAs::tab);
    setSpokenOn(this, selected);
    setObjectName(id);
    setAccessibleName(label);
    // A click opens the tab and leaves the keyboard where it was: with the remote computer when the tab
    // is the session's own.
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [go = std::move(onClick)] {
      if (go) go();
    });
    setMinimumWidth(120);
    setMaximumWidth(240);
    setFixedHeight(34);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(12, 0, 6, 0);
    row_->setSpacing(8);
    label_ = new ElidedLabel(label);
    label_->setObjectName(QStringLiteral("tab_label"));
    full_ = label;
    const QColor c = selected ? Theme::current().colors.onSurface : QColor(255, 255, 255, 170);
    label_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: %2;")
                              .arg(c.name(QColor::HexArgb))
                              .arg(selected ? 600 : 500));
  }
  void addLead(QWidget* w) { row_->addWidget(w, 0, Qt::AlignVCenter); }
  void finishRow(QWidget* trailing) {
    row_->addWidget(label_, 1);
    if (trailing) row_->addWidget(trailing, 0, Qt::AlignVCenter);
    else row_->addSpacing(6);
  }
  QString fullLabel() const { return full_; }
  QSize sizeHint() const override {
    // The whole label in its own style sheet font (semi-bold, taken once polished) beside the row's
    // other items as they are.
    label_->ensurePolished();
    const QMargins m = row_->contentsMargins();
    int w = m.left() + m.right() + label_->fontMetrics().horizontalAdvance(full_) + 2;
    for (int i = 0; i < row_->count(); ++i) {
      QLayoutItem* item = row_->itemAt(i);
      if (item->widget() != label_) w += item->sizeHint().width();
      if (i > 0) w += row_->spacing();
    }
    return {std::clamp(w, 120, 240), 34};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r = QRectF(rect()).adjusted(0, 0, 0, 8);  // rounded at the top only
    path.addRoundedRect(r, 8, 8);
    if (selected_)
      p.fillPath(path, Theme::current().colors.pageBackground);
    else if (hovered())
      p.fillPath(path, QColor(255, 255, 255, 22));
    // On the selected tab the theme's ring on the page's colour; on the others white on the dark band,
    // where the theme's blue would not stand out.
    if (showsKeyboardFocus(this)) {
      const ColorScheme& c = Theme::current().colors;
      paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 8, selected_ ? c.focusRing : QColor(Qt::white),
                     selected_ ? c.pageBackground : QColor::fromRgba(Brand::band));
    }
  }
  void keyPressEvent(QKeyEvent* e) override {
    const int k = e->key();
    if ((k != Qt::Key_Left && k != Qt::Key_Right) || e->modifiers() != Qt::NoModifier)
      return Hoverable::keyPressEvent(e);
    QList<Tab*> row;
    for (QWidget* w : tabStopsInLayoutOrder(parentWidget()))
      if (auto* tab = dynamic_cast<Tab*>(w)) row << tab;
    const int at = int(row.indexOf(this));
    const int to = stepTab(int(row.size()), at, k == Qt::Key_Right ? 1 : -1, false);
    if (at >= 0 && to != at) {
      // A key moved it, as Tab does: the window shows the ring from now on.
      window()->setAttribute(Qt::WA_KeyboardFocusChange);
      focusInView(row[to], k == Qt::Key_Right ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    }
    e->accept();
  }

 private:
  bool selected_;
  QHBoxLayout* row_;
  ElidedLabel* label_;
  QString full_;
};

}  // namespace

int stepTab(int count, int at, int by, bool round) {
  if (count <= 0) return 0;
  const int to = at + by;
  if (round) return ((to % count) + count) % count;
  return std::clamp(to, 0, count - 1);
}

QString tabLabel(const OpenSession& session, const OpenSessions& sessions, AddressBook& book) {
  const QString name = nameOf(session, book);
  if (name.isEmpty()) return session.target.display();
  int same = 0;
  for (const OpenSession& other : sessions.sessions())
    if (nameOf(other, book) == name) ++same;
  if (same < 2) return name;
  return name + QStringLiteral(" \u00B7 ") + session.target.display();
}

void confirmEndSessions(QWidget* context, const OpenSessions& sessions, AddressBook& book,
                        std::function<void(bool)> answer) {
  QStringList labels;
  for (const OpenSession& os : sessions.sessions())
    if (os.connected) labels << tabLabel(os, sessions, book);
  if (labels.isEmpty()) {
    answer(true);
    return;
  }
  const S s = S::of();
  // The app ends with the answer, so the question says so rather than asking as a tab's hang-up does.
  confirmDialog(context, s.t(QStringLiteral("quit_confirm")), labels.join(QStringLiteral(", ")),
                s.t(QStringLiteral("tray_quit")), QStringLiteral("link_off"), std::move(answer), true);
}

// ---- TabStrip ----

TabStrip::TabStrip(AppContext& ctx, std::function<void(int)> closeTab, QWidget* parent)
    : QScrollArea(parent), ctx_(ctx), closeTab_(std::move(closeTab)) {
  setObjectName(QStringLiteral("tab_strip"));
  setFocusPolicy(Qt::NoFocus);  // its tabs take the keyboard, the row itself shows none
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  inner_ = new QWidget;
  speakAs(inner_, SpokenAs::tabs);
  row_ = new QHBoxLayout(inner_);
  row_->setContentsMargins(4, 0, 4, 0);
  row_->setSpacing(2);
  row_->setAlignment(Qt::AlignLeft);
  setWidget(inner_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(34);
  rebuild();
}

QSize TabStrip::sizeHint() const {
  // Summed over the tabs themselves: tabs just added show only once idle, and a layout leaves hidden
  // widgets out, so the row's own hint would miss them.
  const QMargins m = row_->contentsMargins();
  int w = m.left() + m.right();
  for (int i = 0; i < row_->count(); ++i)
    if (QWidget* tab = row_->itemAt(i)->widget()) w += tab->sizeHint().width() + (i > 0 ? row_->spacing() : 0);
  return {w, 34};
}

void TabStrip::wheelEvent(QWheelEvent* e) {
  // The wheel moves the row sideways.
  QScrollBar* bar = horizontalScrollBar();
  const QPoint d = e->angleDelta();
  bar->setValue(bar->value() - (d.y() != 0 ? d.y() : d.x()));
  e->accept();
}

void TabStrip::rebuild() {
  // The tab that has the keyboard is made again: its namesake takes it, the way the user gave it.
  FocusParking park(this);
  // A close button that went with its tab: the tab now shown takes the keyboard.
  park.fallback = [this]() -> QWidget* {
    const std::optional<int> sel = ctx_.openSessions.selected();
    const QString name = sel ? QStringLiteral("tab_%1").arg(*sel) : QStringLiteral("tab_home");
    for (QWidget* w : findChildren<QWidget*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  };
  while (QLayoutItem* item = row_->takeAt(0)) {
    // The click that got here may come from an old tab: it leaves the strip now and goes once idle.
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  const S s = S::of();
  OpenSessions& sessions = ctx_.openSessions;
  const std::optional<int> selected = sessions.selected();
  auto* home = new Tab(QStringLiteral("tab_home"), s.t(QStringLiteral("nav_home")), !selected,
                       [&sessions] { sessions.show(std::nullopt); });
  home->addLead(new IconView(QStringLiteral("home"), 16,
                             !selected ? QColor::fromRgba(Brand::blue) : QColor(255, 255, 255, 170)));
  home->finishRow(nullptr);
  row_->addWidget(home);
  // Shown at once, not once idle, so that the keyboard can be handed to them now.
  if (inner_->isVisible()) home->show();
  for (const OpenSession& os : sessions.sessions()) {
    const int id = os.id;
    const bool on = selected && *selected == id;
    const QString label = tabLabel(os, sessions, ctx_.addressBook);
    auto* tab = new Tab(QStringLiteral("tab_%1").arg(id), label, on, [&sessions, id] { sessions.show(id); });
    tab->addLead(new StatusDot(QColor::fromRgba(os.connected ? Brand::green : Brand::amber), 8, !os.connected));
    auto* close = new IconButton(QStringLiteral("close"), s.t(QStringLiteral("disconnect")), 14);
    close->setObjectName(QStringLiteral("tab_close_%1").arg(id));
    close->setAccessibleName(s.t(QStringLiteral("disconnect_from"), {{QStringLiteral("name"), label}}));
    if (!on) close->setColour(QColor(255, 255, 255, 170));
    QObject::connect(close, &QAbstractButton::clicked, this, [this, id] { closeTab_(id); });
    tab->finishRow(close);
    row_->addWidget(tab);
    if (inner_->isVisible()) tab->show();
    if (on) {
      // Once laid out, the selected tab is scrolled into view.
      QPointer<QWidget> shown(tab);
      QTimer::singleShot(0, this, [this, shown] {
        if (shown) ensureWidgetVisible(shown, 0, 0);
      });
    }
  }
  inner_->adjustSize();
  updateGeometry();
}

// ---- UpdateBanner ----

UpdateBanner::UpdateBanner(AppUpdater* updater, std::function<void()> restart, QWidget* parent)
    : QWidget(parent), updater_(updater), restart_(std::move(restart)) {
  setObjectName(QStringLiteral("update_banner"));
  setAttribute(Qt::WA_StyledBackground);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(16, 6, 12, 6);
  h->setSpacing(12);
  icon_ = new IconView(QStringLiteral("system_update"), 20, QColor());
  h->addWidget(icon_);
  text_ = new QLabel;
  text_->setObjectName(QStringLiteral("update_text"));
  text_->setWordWrap(true);
  h->addWidget(text_, 1);
  later_ = makeButton(ButtonKind::text, QString());
  later_->setObjectName(QStringLiteral("update_later"));
  restartButton_ = makeButton(ButtonKind::filled, QString());
  restartButton_->setObjectName(QStringLiteral("update_banner_restart"));
  h->addWidget(later_);
  h->addWidget(restartButton_);
  connect(later_, &QPushButton::clicked, this, [this] {
    if (updater_ && updater_->version()) dismissed_ = *updater_->version();
    rebuild();
  });
  connect(restartButton_, &QPushButton::clicked, this, [this] {
    if (restart_) restart_();
  });
  if (updater_) connect(updater_, &AppUpdater::changed, this, [this] { rebuild(); });
  restyle();
}

void UpdateBanner::restyle() {
  const ColorScheme& c = Theme::current().colors;
  setStyleSheet(QStringLiteral("QWidget#update_banner { background: %1; }").arg(c.primaryContainer.name()));
  icon_->setColour(c.onPrimaryContainer);
  text_->setStyleSheet(QStringLiteral("color: %1;").arg(c.onPrimaryContainer.name()));
  const S s = S::of();
  later_->setText(s.t(QStringLiteral("update_later")));
  restartButton_->setText(s.t(QStringLiteral("update_restart")));
  rebuild();
}

void UpdateBanner::rebuild() {
  const bool show = updater_ && updater_->state() == UpdateState::ready && updater_->version() &&
                    !updater_->version()->isEmpty() && *updater_->version() != dismissed_;
  if (show)
    text_->setText(S::of().t(QStringLiteral("update_banner"), {{QStringLiteral("v"), *updater_->version()}}));
  setVisible(show);
}

// ---- AppShell ----

AppShell::AppShell(AppContext& ctx, ScreenFactory factory, QWidget* parent)
    : QWidget(parent), ctx_(ctx), factory_(std::move(factory)) {
  setObjectName(QStringLiteral("app_shell"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  strip_ = new TabStrip(ctx_, [this](int id) { closeTab(id); }, this);
  strip_->hide();
  if (!factory_.testMode) {
    titleBar_ = new TitleBar;
    v->addWidget(titleBar_);
    banner_ = new UpdateBanner(factory_.updater, factory_.restartForUpdate);
    v->addWidget(banner_);
  } else {
    // Without a title bar the strip stands on a band of its own.
    stripRow_ = new QWidget;
    stripRow_->setObjectName(QStringLiteral("tab_row"));
    stripRow_->setAttribute(Qt::WA_StyledBackground);
    stripRow_->setStyleSheet(
        QStringLiteral("QWidget#tab_row { background: %1; }").arg(QColor::fromRgba(Brand::band).name()));
    auto* h = new QHBoxLayout(stripRow_);
    h->setContentsMargins(0, 6, 0, 0);
    h->addWidget(strip_, 0, Qt::AlignBottom | Qt::AlignLeft);
    h->addStretch(1);
    v->addWidget(stripRow_);
  }
  body_ = new QStackedWidget;
  body_->setObjectName(QStringLiteral("body"));
  v->addWidget(body_, 1);
  home_ = new HomeScreen(ctx_, factory_);
  home_->setObjectName(QStringLiteral("home"));
  body_->addWidget(home_);
  connect(&ctx_.openSessions, &OpenSessions::changed, this, [this] { onSessions(); });
  connect(&ctx_.addressBook, &AddressBook::changed, this, [this] { strip_->rebuild(); });
  // As in a browser. A connected session's picture takes these keys for the remote computer before any
  // shortcut sees them.
  const std::pair<QKeyCombination, int> steps[] = {
      {Qt::CTRL | Qt::Key_Tab, 1},           {Qt::CTRL | Qt::Key_PageDown, 1},
      {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, -1}, {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, -1},
      {Qt::CTRL | Qt::Key_PageUp, -1}};
  for (const auto& [keys, by] : steps) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    connect(shortcut, &QShortcut::activated, this, [this, by = by] { stepTabs(by); });
  }
  onSessions();
}

void AppShell::stepTabs(int by) {
  if (!ModalOverlay::openIn(window()).isEmpty()) return;
  OpenSessions& sessions = ctx_.openSessions;
  const QList<OpenSession>& list = sessions.sessions();
  if (list.isEmpty()) return;
  // Home is tab 0, the sessions follow in their order.
  int at = 0;
  for (int i = 0; i < int(list.size()); ++i)
    if (sessions.selected() == list[i].id) at = i + 1;
  const int to = stepTab(int(list.size()) + 1, at, by, true);
  const std::optional<int> id = to == 0 ? std::nullopt : std::optional<int>(list[to - 1].id);
  const bool connected = to > 0 && list[to - 1].connected;
  sessions.show(id);
  // A connected session's screen gives its picture the keyboard; elsewhere it goes to the tab now shown,
  // or to the home screen's first control where the strip is not shown.
  if (connected) return;
  window()->setAttribute(Qt::WA_KeyboardFocusChange);
  QTimer::singleShot(0, this, [this, name = id ? QStringLiteral("tab_%1").arg(*id) : QStringLiteral("tab_home")] {
    for (QWidget* w : strip_->findChildren<QWidget*>(name))
      if (w->isVisible()) {
        w->setFocus(Qt::ShortcutFocusReason);
        return;
      }
    if (body_->currentWidget() != home_) return;  // the session's screen places it
    const QList<QWidget*> stops = tabStopsInLayoutOrder(home_);
    if (!stops.isEmpty()) focusInView(stops.first(), Qt::ShortcutFocusReason);
  });
}

AppShell::~AppShell() {
  // Screens go first, while the context they report to is certainly alive.
  for (auto& [id, w] : screens_) delete w.data();
}

QWidget* AppShell::sessionScreen(int tabId) const {
  auto it = screens_.find(tabId);
  return it == screens_.end() ? nullptr : it->second.data();
}

void AppShell::closeTab(int tabId) {
  const OpenSessions& sessions = ctx_.openSessions;
  const OpenSession* found = nullptr;
  for (const OpenSession& s : sessions.sessions())
    if (s.id == tabId) found = &s;
  if (!found) return;
  if (!found->connected) {
    ctx_.openSessions.close(tabId);
    return;
  }
  const S s = S::of();
  QPointer<AppShell> self(this);
  confirmDialog(this, s.t(QStringLiteral("disconnect_confirm")), tabLabel(*found, sessions, ctx_.addressBook),
                s.t(QStringLiteral("disconnect")), QStringLiteral("link_off"),
                [self, tabId](bool yes) {
                  // Looked up again by id: a tab that closed meanwhile is simply not found.
                  if (yes && self) self->ctx_.openSessions.close(tabId);
                },
                true);
}

void AppShell::refreshLooks() {
  if (titleBar_) titleBar_->retranslate();
  if (banner_) banner_->restyle();
  strip_->rebuild();
  // The home screen holds no session: a new one reads the theme and texts afresh (its page and search
  // live in HomeNav). The old one goes once idle, as the click that changed the setting came from it.
  HomeScreen* old = home_;
  const HeldFocus held = holdFocus(old);
  home_ = new HomeScreen(ctx_, factory_, body_);
  home_->setObjectName(QStringLiteral("home"));
  body_->insertWidget(0, home_);
  if (body_->currentWidget() == old) body_->setCurrentWidget(home_);
  body_->removeWidget(old);
  old->hide();
  old->setParent(nullptr);
  old->deleteLater();
  restoreFocus(home_, held);
  // The session screens keep their sessions and retranslate and restyle themselves.
  for (auto& [id, w] : screens_) {
    if (!w) continue;
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &change);
  }
}

void AppShell::onSessions() {
  OpenSessions& sessions = ctx_.openSessions;
  // A closed tab's screen that has the keyboard: the body would hand it to the control the next screen
  // last had, the picture of another session, whose remote computer no one chose to type into. It
  // waits on the body instead and goes to the tab now shown.
  bool parked = false;
  if (QWidget* f = QApplication::focusWidget()) {
    for (auto& [id, w] : screens_) {
      const bool open = std::any_of(sessions.sessions().begin(), sessions.sessions().end(),
                                    [id = id](const OpenSession& s) { return s.id == id; });
      if (!open && w && w->isAncestorOf(f)) {
        body_->setFocus(Qt::OtherFocusReason);
        parked = true;
      }
    }
  }
  const int connected = sessions.connectedCount();
  if (connected != connectedSeen_) {
    connectedSeen_ = connected;
    if (connected == 0) {
      SessionKeepAlive::stop();
    } else {
      QStringList hosts;
      for (const OpenSession& s : sessions.sessions())
        if (s.connected) hosts << s.hostName;
      const S str = S::of();
      const QString title = str.t(QStringLiteral("notif_title"));
      const QString text = str.t(QStringLiteral("notif_text"), {{QStringLiteral("host"), hosts.join(QStringLiteral(", "))}});
      SessionKeepAlive::stop([title, text] { SessionKeepAlive::start(title, text); });
    }
  }
  syncScreens();
  strip_->rebuild();
  placeStrip();
  if (parked && body_->hasFocus()) placeParkedKeyboard();
}

void AppShell::placeParkedKeyboard() {
  const std::optional<int> sel = ctx_.openSessions.selected();
  const QString tab = sel ? QStringLiteral("tab_%1").arg(*sel) : QStringLiteral("tab_home");
  for (QWidget* w : strip_->findChildren<QWidget*>(tab))
    if (w->isVisible()) {
      focusInView(w, Qt::OtherFocusReason);
      return;
    }
  // No strip: Home's first control; a session's screen places it itself, away from its picture.
  if (body_->currentWidget() != home_) return;
  const QList<QWidget*> stops = tabStopsInLayoutOrder(home_);
  if (!stops.isEmpty()) focusInView(stops.first(), Qt::OtherFocusReason);
}

void AppShell::syncScreens() {
  const OpenSessions& sessions = ctx_.openSessions;
  std::map<int, bool> live;
  for (const OpenSession& s : sessions.sessions()) {
    live[s.id] = true;
    if (screens_.count(s.id)) continue;
    QWidget* screen = factory_.session ? factory_.session(s.id, body_) : new QWidget(body_);
    screen->setProperty("tabId", s.id);
    body_->addWidget(screen);
    screens_[s.id] = screen;
  }
  for (auto it = screens_.begin(); it != screens_.end();) {
    if (live.count(it->first)) {
      ++it;
      continue;
    }
    // Its destruction ends the session.
    if (QWidget* w = it->second.data()) {
      body_->removeWidget(w);
      delete w;
    }
    it = screens_.erase(it);
  }
  QWidget* shown = home_;
  if (const std::optional<int> sel = sessions.selected(); sel && screens_.count(*sel)) shown = screens_[*sel];
  if (body_->currentWidget() != shown) {
    body_->setCurrentWidget(shown);
    if (shown != home_) shown->setFocus();
  }
}

void AppShell::placeStrip() {
  const bool show = isWide(window()->width()) && !ctx_.openSessions.sessions().isEmpty();
  if (titleBar_) titleBar_->setTabStrip(show ? strip_ : nullptr);
  if (stripRow_) {
    stripRow_->setVisible(show);
    strip_->setVisible(show);
  }
}

void AppShell::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeStrip();
}

}  // namespace zelk::app
