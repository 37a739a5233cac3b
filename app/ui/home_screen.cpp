#include "ui/home_screen.hpp"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/open_sessions.hpp"
#include "core/strings.hpp"
#include "core/target.hpp"
#include "ui/app_context.hpp"
#include "ui/app_shell.hpp"
#include "ui/connect.hpp"
#include "ui/device_card.hpp"
#include "ui/home_nav.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace zelk::app {

namespace {

// Children left to right, wrapping onto new rows.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent, int spacing = 8) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~FlowLayout() override {
    while (QLayoutItem* i = takeAt(0)) delete i;
  }
  void addItem(QLayoutItem* item) override { items_ << item; }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return run(QRect(0, 0, w, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    QSize s;
    for (QLayoutItem* i : items_) s = s.expandedTo(i->minimumSize());
    return s;
  }
  void setGeometry(const QRect& r) override {
    QLayout::setGeometry(r);
    run(r, true);
  }

 private:
  int run(const QRect& r, bool apply) const {
    int x = r.x(), y = r.y(), rowH = 0;
    for (QLayoutItem* i : items_) {
      const QSize s = i->sizeHint().boundedTo(QSize(r.width(), INT_MAX));
      if (x > r.x() && x + s.width() > r.right() + 1) {
        x = r.x();
        y += rowH + gap_;
        rowH = 0;
      }
      if (apply) i->setGeometry(QRect(QPoint(x, y), s));
      x += s.width() + gap_;
      rowH = std::max(rowH, s.height());
    }
    return y + rowH - r.y();
  }
  QList<QLayoutItem*> items_;
  int gap_;
};

QLabel* label(const QString& text, TextStyle style, const QFont& base, bool muted = false) {
  auto* l = new QLabel(text);
  l->setFont(Theme::current().font(style, base));
  if (muted) l->setProperty("muted", true);
  return l;
}

void clearLayout(QLayout* layout, const QList<QWidget*>& keep) {
  for (int i = layout->count() - 1; i >= 0; --i) {
    QLayoutItem* item = layout->itemAt(i);
    QWidget* w = item->widget();
    if (w && keep.contains(w)) {
      layout->takeAt(i);
      delete item;
      w->hide();
      continue;
    }
    layout->takeAt(i);
    if (w) {
      // Out of the tree at once (so lookups by name see only the new build), deleted once idle.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
}

// A chip of the dashboard's open-session row.
class SessionChip : public QFrame {
 public:
  static constexpr int kMaxChipWidth = 280;

  SessionChip(AppContext& ctx, const OpenSession& s, QWidget* parent = nullptr) : QFrame(parent) {
    const int id = s.id;
    setObjectName(QStringLiteral("chip_%1").arg(id));
    setProperty("card", true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QFrame[card=\"true\"] { border-radius: 8px; }"));
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(12, 4, 4, 4);
    h->setSpacing(8);
    h->addWidget(new StatusDot(QColor::fromRgba(s.connected ? Brand::green : Brand::amber), 8, !s.connected));
    // A long computer name is cut with an ellipsis, as in the tabs, so the chip never widens the page
    // past the window and its close button stays in reach; the whole name is the tooltip.
    const QString name = tabLabel(s, ctx.openSessions, ctx.addressBook);
    auto* l = new ElidedLabel(name);
    l->setObjectName(QStringLiteral("chip_label"));
    l->setFont(Theme::current().font(TextStyle::labelLarge, font()));
    setToolTip(name);
    setMaximumWidth(kMaxChipWidth);
    h->addWidget(l, 1);
    auto* close = new IconButton(QStringLiteral("close"), S::of().t(QStringLiteral("disconnect")), 16);
    close->setObjectName(QStringLiteral("chip_close_%1").arg(id));
    h->addWidget(close);
    OpenSessions* sessions = &ctx.openSessions;
    // From the dashboard the tab closes at once, without the tab strip's question.
    connect(close, &QAbstractButton::clicked, this, [sessions, id] { sessions->close(id); });
    onClick_ = [sessions, id] { sessions->show(id); };
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

// ---- DeviceGrid ----

DeviceGrid::DeviceGrid(AppContext& ctx, std::function<WakeDeps()> wakeDeps, QWidget* parent)
    : QWidget(parent), ctx_(ctx), wakeDeps_(std::move(wakeDeps)) {
  setObjectName(QStringLiteral("device_grid"));
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

void DeviceGrid::setComputers(const QList<SavedComputer>& computers) {
  computers_ = computers;
  QStringList next;
  for (const SavedComputer& c : computers) {
    next << c.target;
    auto it = cards_.find(c.target);
    if (it != cards_.end() && it->second) it->second->setComputer(c);
  }
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (next.contains(it->first) && it->second) {
      ++it;
      continue;
    }
    if (it->second) {
      it->second->hide();
      it->second->setParent(nullptr);
      it->second->deleteLater();
    }
    it = cards_.erase(it);
  }
  order_ = next;
  updateGeometry();
  place();
}

DeviceCard* DeviceGrid::card(const QString& target) const {
  auto it = cards_.find(target);
  return it == cards_.end() ? nullptr : it->second.data();
}

int DeviceGrid::heightForWidth(int w) const {
  if (order_.isEmpty()) return 0;
  const GridGeometry g = gridGeometry(w);
  const int rows = int((order_.size() + g.columns - 1) / g.columns);
  return int(std::ceil(rows * g.cellHeight + (rows - 1) * 16));
}

QRect DeviceGrid::wantedArea() const {
  if (!isVisible()) return {};
  if (!scroller_) return rect();
  // The viewport's part of the grid, grown by one viewport height each way so a scroll finds the
  // next cards ready.
  const QWidget* vp = scroller_->viewport();
  const QRect seen(mapFrom(vp, QPoint(0, 0)), vp->size());
  return seen.adjusted(0, -vp->height(), 0, vp->height());
}

void DeviceGrid::place() {
  const GridGeometry g = gridGeometry(width());
  const QRect wanted = wantedArea();
  for (int i = 0; i < computers_.size(); ++i) {
    const int col = i % g.columns, row = i / g.columns;
    const QRect r = QRectF(col * (g.cellWidth + 16), row * (g.cellHeight + 16), g.cellWidth, g.cellHeight).toRect();
    DeviceCard* c = card(computers_[i].target);
    if (!c) {
      if (!r.intersects(wanted)) continue;
      c = new DeviceCard(ctx_, computers_[i], wakeDeps_, this);
      cards_[computers_[i].target] = c;
    }
    c->setGeometry(r);
    c->show();
  }
}

void DeviceGrid::resizeEvent(QResizeEvent*) { place(); }

void DeviceGrid::showEvent(QShowEvent*) {
  if (!scroller_) {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
      if (auto* sa = qobject_cast<QAbstractScrollArea*>(w)) {
        scroller_ = sa;
        connect(sa->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
        break;
      }
  }
  place();
}

// ---- ConnectCard ----

ConnectCard::ConnectCard(AppContext& ctx, QWidget* parent) : QFrame(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("connect_card"));
  setProperty("card", true);
  const S s = S::of();
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(10);
  v->addWidget(makeCardHead(QStringLiteral("connected_tv"), s.t(QStringLiteral("control_remote")),
                            s.t(QStringLiteral("control_remote_hint")), "connect_title", "connect_hint"));
  v->addSpacing(4);
  v->addWidget(label(s.t(QStringLiteral("remote_address")), TextStyle::bodySmall, font(), true));
  field_ = new QLineEdit;
  field_->setObjectName(QStringLiteral("partner_id"));
  field_->setPlaceholderText(s.t(QStringLiteral("remote_address_hint")));
  field_->addAction(makeIcon(QStringLiteral("tag"), 18, Theme::current().colors.onSurfaceVariant),
                    QLineEdit::LeadingPosition);
  field_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferNumbers);
  v->addWidget(field_);
  error_ = new QLabel;
  error_->setObjectName(QStringLiteral("partner_error"));
  error_->setProperty("errorText", true);
  error_->setWordWrap(true);
  error_->hide();
  v->addWidget(error_);
  QPushButton* go = makeButton(ButtonKind::filled, s.t(QStringLiteral("connect")), QStringLiteral("arrow_forward"));
  go->setObjectName(QStringLiteral("partner_connect"));
  v->addWidget(go);
  v->addStretch(1);
  connect(go, &QPushButton::clicked, this, [this] { connectNow(); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { connectNow(); });
  connect(field_, &QLineEdit::textEdited, this, [this] {
    if (!error_->isHidden()) setError(QString());
  });
}

QString ConnectCard::error() const { return error_->isHidden() ? QString() : error_->text(); }

void ConnectCard::setError(const QString& e) {
  error_->setText(e);
  error_->setVisible(!e.isEmpty());
  setStyleProp(field_, "error", !e.isEmpty());
}

void ConnectCard::connectNow() {
  const std::optional<Target> t = Target::parse(field_->text());
  if (!t) {
    setError(S::of().t(QStringLiteral("invalid_address")));
    return;
  }
  setError(QString());
  connectTo(ctx_, this, *t);
}

// ---- DashboardPage ----

DashboardPage::DashboardPage(AppContext& ctx, const ScreenFactory& factory, QWidget* parent)
    : QWidget(parent), ctx_(ctx), factory_(factory) {
  setObjectName(QStringLiteral("page_home"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  frame_ = new PageFrame(1240);
  v->addWidget(frame_);

  header_ = new QWidget;
  auto* hh = new QHBoxLayout(header_);
  hh->setContentsMargins(0, 0, 0, 0);
  hh->setSpacing(10);
  hh->addWidget(new ZelkMark(28));
  hh->addWidget(label(S::of().t(QStringLiteral("app_title")), TextStyle::titleLarge, font()));
  hh->addStretch(1);
  frame_->addSection(header_);

  connectArea_ = new QWidget;
  connectArea_->setObjectName(QStringLiteral("connect_area"));
  connect_ = new ConnectCard(ctx_, connectArea_);
  if (!factory_.testMode && factory_.accessCard) access_ = factory_.accessCard(connectArea_);
  frame_->addSection(connectArea_);
  connectArea_->installEventFilter(this);

  dynamic_ = new QWidget;
  dynamicLayout_ = new QVBoxLayout(dynamic_);
  dynamicLayout_->setContentsMargins(0, 0, 0, 0);
  dynamicLayout_->setSpacing(12);
  frame_->addSection(dynamic_);
  grid_ = new DeviceGrid(ctx_, factory_.wakeDeps, dynamic_);

  connect(&ctx_.addressBook, &AddressBook::changed, this, [this] { rebuild(); });
  connect(&ctx_.openSessions, &OpenSessions::changed, this, [this] { rebuild(); });
  connect(&ctx_.thumbs, &ThumbStore::changed, this, [this] { rebuild(); });
  rebuild();
}

void DashboardPage::placeConnectArea() {
  // Side by side from 760 pixels of area, the access card first; else the connect card on top.
  delete connectArea_->layout();
  const bool sideBySide = access_ && connectArea_->width() >= 760;
  QBoxLayout* l = sideBySide ? static_cast<QBoxLayout*>(new QHBoxLayout(connectArea_))
                             : static_cast<QBoxLayout*>(new QVBoxLayout(connectArea_));
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(16);
  if (sideBySide) {
    l->addWidget(access_, 1);
    l->addWidget(connect_, 1);
  } else {
    l->addWidget(connect_);
    if (access_) l->addWidget(access_);
  }
  connectArea_->setProperty("sideBySide", sideBySide);
}

void DashboardPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const bool wide = isWide(window()->width());
  if (wide != wide_) rebuild();
}

bool DashboardPage::eventFilter(QObject* o, QEvent* e) {
  if (o == connectArea_ && e->type() == QEvent::Resize) {
    const bool want = access_ && connectArea_->width() >= 760;
    if (connectArea_->property("sideBySide").toBool() != want) placeConnectArea();
  }
  return QWidget::eventFilter(o, e);
}

void DashboardPage::rebuild() {
  const S s = S::of();
  wide_ = isWide(window()->width());
  header_->setVisible(!wide_);
  if (!connectArea_->layout()) placeConnectArea();
  clearLayout(dynamicLayout_, {grid_});

  const OpenSessions& sessions = ctx_.openSessions;
  if (!sessions.sessions().isEmpty()) {
    auto* t = new SectionTitle(s.t(QStringLiteral("open_sessions")), int(sessions.sessions().size()));
    dynamicLayout_->addWidget(t);
    auto* chips = new QWidget;
    chips->setObjectName(QStringLiteral("session_chips"));
    auto* flow = new FlowLayout(chips, 8);
    for (const OpenSession& os : sessions.sessions()) flow->addWidget(new SessionChip(ctx_, os));
    dynamicLayout_->addWidget(chips);
    dynamicLayout_->addSpacing(8);
  }
  const QList<SavedComputer> items = ctx_.addressBook.items();
  QPushButton* seeAll = nullptr;
  if (!items.isEmpty()) {
    seeAll = makeButton(ButtonKind::text, s.t(QStringLiteral("see_all")), QStringLiteral("grid_view"));
    seeAll->setObjectName(QStringLiteral("see_all"));
    HomeNav* nav = &ctx_.homeNav;
    connect(seeAll, &QPushButton::clicked, seeAll, [nav] { nav->go(QStringLiteral("devices")); });
  }
  dynamicLayout_->addWidget(new SectionTitle(s.t(QStringLiteral("recent_devices")),
                                             items.isEmpty() ? std::nullopt : std::optional<int>(int(items.size())),
                                             seeAll));
  if (!items.isEmpty()) {
    grid_->setComputers(recentDevices(items, window()->width()));
    dynamicLayout_->addWidget(grid_);
    grid_->show();
  } else {
    grid_->setComputers({});
    dynamicLayout_->addWidget(new EmptyState(QStringLiteral("devices"), s.t(QStringLiteral("devices_empty_title")),
                                             s.t(QStringLiteral("board_empty"))));
  }
}

// ---- DevicesPage ----

DevicesPage::DevicesPage(AppContext& ctx, const ScreenFactory& factory, QWidget* parent)
    : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("page_devices"));
  const S s = S::of();
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  auto* frame = new PageFrame(1240);
  v->addWidget(frame);

  auto* header = new QWidget;
  auto* hh = new QHBoxLayout(header);
  hh->setContentsMargins(0, 0, 0, 0);
  hh->setSpacing(10);
  hh->addWidget(label(s.t(QStringLiteral("nav_devices")), TextStyle::titleLarge, font()));
  count_ = label(QString(), TextStyle::titleLarge, font(), true);
  count_->setObjectName(QStringLiteral("devices_count"));
  count_->setStyleSheet(QStringLiteral("font-weight: 400;"));
  hh->addWidget(count_);
  hh->addStretch(1);
  frame->addSection(header);

  search_ = new QLineEdit(ctx_.homeNav.searchText());
  search_->setObjectName(QStringLiteral("device_search"));
  search_->setPlaceholderText(s.t(QStringLiteral("search")));
  search_->setMaximumWidth(460);
  search_->setClearButtonEnabled(true);
  search_->addAction(makeIcon(QStringLiteral("search"), 18, Theme::current().colors.onSurfaceVariant),
                     QLineEdit::LeadingPosition);
  frame->addSection(search_);
  HomeNav* nav = &ctx_.homeNav;
  connect(search_, &QLineEdit::textChanged, this, [nav](const QString& t) { nav->search(t); });

  auto* chipRow = new QWidget;
  auto* ch = new QHBoxLayout(chipRow);
  ch->setContentsMargins(0, 0, 0, 0);
  ch->setSpacing(8);
  for (const QString& id : {QStringLiteral("all"), QStringLiteral("fav"), QStringLiteral("saved"), QStringLiteral("open")}) {
    auto* chip = new QPushButton;
    chip->setObjectName(QStringLiteral("filter_") + id);
    chip->setProperty("chip", true);
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    connect(chip, &QPushButton::clicked, this, [this, id] { setFilter(id); });
    chips_[id] = chip;
    ch->addWidget(chip);
  }
  ch->addStretch(1);
  auto* chipScroll = new QScrollArea;
  chipScroll->setWidget(chipRow);
  chipScroll->setWidgetResizable(true);
  chipScroll->setFrameShape(QFrame::NoFrame);
  chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipScroll->setFixedHeight(46);
  frame->addSection(chipScroll);

  content_ = new QWidget;
  contentLayout_ = new QVBoxLayout(content_);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  frame->addSection(content_);
  grid_ = new DeviceGrid(ctx_, factory.wakeDeps, content_);

  connect(&ctx_.addressBook, &AddressBook::changed, this, [this] { rebuild(); });
  connect(&ctx_.openSessions, &OpenSessions::changed, this, [this] { rebuild(); });
  connect(&ctx_.thumbs, &ThumbStore::changed, this, [this] { rebuild(); });
  connect(&ctx_.homeNav, &HomeNav::changed, this, [this] { rebuild(); });
  rebuild();
}

void DevicesPage::setFilter(const QString& id) {
  filter_ = id;
  rebuild();
}

void DevicesPage::rebuild() {
  const S s = S::of();
  const QList<SavedComputer> items = ctx_.addressBook.items();
  const OpenSessions& sessions = ctx_.openSessions;
  count_->setText(items.isEmpty() ? QString() : QString::number(items.size()));
  search_->setVisible(!items.isEmpty());
  if (search_->text() != ctx_.homeNav.searchText()) {
    const QSignalBlocker block(search_);
    search_->setText(ctx_.homeNav.searchText());
  }
  const std::pair<const char*, const char*> labels[] = {
      {"all", "filter_all"}, {"fav", "filter_fav"}, {"saved", "filter_saved"}, {"open", "filter_open"}};
  for (const auto& [id, key] : labels) {
    QPushButton* chip = chips_[QString::fromLatin1(id)];
    // Counts over all saved computers, not over the search result.
    chip->setText(s.t(QString::fromLatin1(key)) + QStringLiteral("  ") +
                  QString::number(filterCount(QString::fromLatin1(id), items, sessions)));
    chip->setChecked(filter_ == QLatin1String(id));
  }

  clearLayout(contentLayout_, {grid_});
  if (items.isEmpty()) {
    grid_->setComputers({});
    QPushButton* go = makeButton(ButtonKind::filled, s.t(QStringLiteral("control_remote")), QStringLiteral("add_link"));
    go->setObjectName(QStringLiteral("devices_empty_action"));
    HomeNav* nav = &ctx_.homeNav;
    connect(go, &QPushButton::clicked, go, [nav] { nav->go(QStringLiteral("home")); });
    contentLayout_->addWidget(new EmptyState(QStringLiteral("devices"), s.t(QStringLiteral("devices_empty_title")),
                                             s.t(QStringLiteral("board_empty")), go));
    return;
  }
  QList<SavedComputer> shown;
  for (const SavedComputer& c : searchDevices(items, ctx_.homeNav.searchText()))
    if (passesFilter(filter_, c, sessions)) shown << c;
  if (shown.isEmpty()) {
    grid_->setComputers({});
    auto* none = new EmptyState(QStringLiteral("search_off"), s.t(QStringLiteral("no_match")), QString());
    none->setObjectName(QStringLiteral("no_match"));
    contentLayout_->addWidget(none);
    return;
  }
  grid_->setComputers(shown);
  contentLayout_->addWidget(grid_);
  grid_->show();
}

// ---- HomeScreen ----

namespace {

class SideItem : public Hoverable<QWidget> {
 public:
  SideItem(const QString& id, const QString& icon, const QString& text, bool selected, bool compact,
           std::function<void()> onClick)
      : id_(id), icon_(icon), text_(text), selected_(selected), compact_(compact), onClick_(std::move(onClick)) {
    setObjectName(QStringLiteral("nav_") + id);
    setAccessibleName(text);
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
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
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onClick_();
  }

 private:
  QString id_, icon_, text_;
  bool selected_, compact_;
  std::function<void()> onClick_;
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
    const HostBadgeState st = hostBadgeState(host_.phase, host_.online());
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

class BottomItem : public QWidget {
 public:
  BottomItem(const QString& id, const QString& icon, const QString& text, bool selected, std::function<void()> onClick)
      : icon_(icon), text_(text), selected_(selected), onClick_(std::move(onClick)) {
    setObjectName(QStringLiteral("nav_") + id);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& c = Theme::current().colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill(width() / 2.0 - 30, 8, 60, 30);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(c.primaryContainer);
      p.drawRoundedRect(pill, 15, 15);
    }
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
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onClick_();
  }

 private:
  QString icon_, text_;
  bool selected_;
  std::function<void()> onClick_;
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
    showPage(ctx_.homeNav.page());
    rebuildNav();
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
  if (built_) {
    // The new page fades in.
    auto* fade = new QGraphicsOpacityEffect(page);
    page->setGraphicsEffect(fade);
    auto* anim = new QPropertyAnimation(fade, "opacity", page);
    anim->setDuration(160);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    QPointer<QWidget> guard(page);
    connect(anim, &QPropertyAnimation::finished, page, [guard] {
      if (guard) guard->setGraphicsEffect(nullptr);
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void HomeScreen::rebuildNav() {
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
