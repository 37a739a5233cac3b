#include "ui/home/dashboard_page.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/open_sessions.hpp"
#include "core/strings.hpp"
#include "core/target.hpp"
#include "ui/home/connect.hpp"
#include "ui/home/device_grid.hpp"
#include "ui/home/home_logic.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/screen_factory.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/flow_layout.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

// A chip of the dashboard's open-session row: it opens its session on a click, or with Space or Enter
// once it has the keyboard.
class SessionChip : public QAbstractButton {
 public:
  static constexpr int kMaxChipWidth = 280;

  SessionChip(AppContext& ctx, const OpenSession& s, QWidget* parent = nullptr) : QAbstractButton(parent) {
    const int id = s.id;
    setObjectName(QStringLiteral("chip_%1").arg(id));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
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
    setAccessibleName(name);
    setMaximumWidth(kMaxChipWidth);
    h->addWidget(l, 1);
    auto* close = new IconButton(QStringLiteral("close"), S::of().t(QStringLiteral("disconnect")), 16);
    close->setObjectName(QStringLiteral("chip_close_%1").arg(id));
    close->setAccessibleName(S::of().t(QStringLiteral("disconnect_from"), {{QStringLiteral("name"), name}}));
    h->addWidget(close);
    OpenSessions* sessions = &ctx.openSessions;
    // From the dashboard the tab closes at once, without the tab strip's question.
    connect(close, &QAbstractButton::clicked, this, [sessions, id] { sessions->close(id); });
    connect(this, &QAbstractButton::clicked, this, [sessions, id] { sessions->show(id); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The look of the app's cards, with the keyboard's ring inside the edge.
    const ColorScheme& c = Theme::current().colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c.line, 1));
    p.setBrush(c.surface);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (showsKeyboardFocus(this)) paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 8, c.focusRing, c.surface);
  }
};

}  // namespace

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
  v->addWidget(fontLabel(s.t(QStringLiteral("remote_address")), TextStyle::bodySmall, font(), true));
  field_ = new QLineEdit;
  field_->setObjectName(QStringLiteral("partner_id"));
  field_->setAccessibleName(s.t(QStringLiteral("remote_address")));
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
  hh->addWidget(fontLabel(S::of().t(QStringLiteral("app_title")), TextStyle::titleLarge, font()));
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
  // A card's star or menu keeps the keyboard while the list is made again around it.
  FocusParking parking(dynamic_);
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

}  // namespace zelk::app
