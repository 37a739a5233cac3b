#include "ui/home/devices_page.hpp"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/address_book.hpp"
#include "core/strings.hpp"
#include "ui/home/device_card.hpp"
#include "ui/home/device_grid.hpp"
#include "ui/home/home_logic.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/shell/screen_factory.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/flow_layout.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/keyboard.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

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
  hh->addWidget(fontLabel(s.t(QStringLiteral("nav_devices")), TextStyle::titleLarge, font()));
  count_ = fontLabel(QString(), TextStyle::titleLarge, font(), true);
  count_->setObjectName(QStringLiteral("devices_count"));
  count_->setStyleSheet(QStringLiteral("font-weight: 400;"));
  hh->addWidget(count_);
  hh->addStretch(1);
  frame->addSection(header);

  search_ = new QLineEdit(ctx_.homeNav.searchText());
  search_->setObjectName(QStringLiteral("device_search"));
  search_->setAccessibleName(s.t(QStringLiteral("search")));
  search_->setPlaceholderText(s.t(QStringLiteral("search")));
  search_->setMaximumWidth(460);
  search_->setClearButtonEnabled(true);
  search_->addAction(makeIcon(QStringLiteral("search"), 18, Theme::current().colors.onSurfaceVariant),
                     QLineEdit::LeadingPosition);
  frame->addSection(search_);
  HomeNav* nav = &ctx_.homeNav;
  connect(search_, &QLineEdit::textChanged, this, [nav](const QString& t) { nav->search(t); });

  // The chips wrap onto a second row where the window is too narrow for them (German at 500 px), so
  // the last one never meets the window's edge.
  auto* chipRow = new QWidget;
  chipRow->setObjectName(QStringLiteral("filter_chips"));
  auto* ch = new FlowLayout(chipRow, 8);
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
  frame->addSection(chipRow);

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

  // A card that had the keyboard and goes (removed, filtered out) hands it to the card now in its place,
  // else to what the list shows instead.
  FocusParking parking(content_);
  int cardAt = 0, stopAt = 0;
  for (QWidget* w = parking.held(); w && w != grid_; w = w->parentWidget())
    if (auto* card = dynamic_cast<DeviceCard*>(w)) {
      cardAt = int(grid_->order().indexOf(card->computer().target));
      stopAt = int(tabStopsInLayoutOrder(card).indexOf(parking.held()));
    }
  parking.fallback = [this, cardAt, stopAt]() -> QWidget* {
    const QStringList order = grid_->order();
    DeviceCard* card = grid_->isVisible() && !order.isEmpty()
                           ? grid_->card(order[std::clamp(cardAt, 0, int(order.size()) - 1)])
                           : nullptr;
    const QList<QWidget*> stops = tabStopsInLayoutOrder(card ? card : content_);
    if (!stops.isEmpty()) return stops[card ? std::clamp(stopAt, 0, int(stops.size()) - 1) : 0];
    // Nothing in the list: the page's own controls, from the search field on.
    const QList<QWidget*> page = tabStopsInLayoutOrder(this);
    return page.isEmpty() ? nullptr : page.first();
  };
  clearLayout(contentLayout_, {grid_});
  buildContent(s, items, sessions);
}

void DevicesPage::buildContent(const S& s, const QList<SavedComputer>& items, const OpenSessions& sessions) {
  if (items.isEmpty()) {
    grid_->setComputers({});
    QPushButton* go = makeButton(ButtonKind::filled, s.t(QStringLiteral("control_remote")), QStringLiteral("add_link"));
    go->setObjectName(QStringLiteral("devices_empty_action"));
    HomeNav* nav = &ctx_.homeNav;
    connect(go, &QPushButton::clicked, go, [nav] { nav->go(QStringLiteral("home")); });
    auto* empty = new EmptyState(QStringLiteral("devices"), s.t(QStringLiteral("devices_empty_title")),
                                 s.t(QStringLiteral("board_empty")), go);
    contentLayout_->addWidget(empty);
    empty->show();  // now, not once idle: the keyboard may go to its button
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

}  // namespace zelk::app
