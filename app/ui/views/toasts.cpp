#include "ui/views/toasts.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include "core/strings.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

const char* const kToastName = "toast";

}  // namespace

QColor toastColor(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QColor::fromRgba(0xFF9DBBFF);
    case ToastKind::success: return QColor::fromRgba(0xFF4CD49A);
    case ToastKind::error: return QColor::fromRgba(0xFFFF8A93);
    case ToastKind::warning: return QColor::fromRgba(0xFFFFC857);
  }
  return Qt::white;
}

QColor bannerColor(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QColor::fromRgba(Brand::blue);
    case ToastKind::success: return QColor::fromRgba(Brand::green);
    case ToastKind::error: return QColor::fromRgba(Brand::red);
    case ToastKind::warning: return QColor::fromRgba(Brand::amber);
  }
  return QColor::fromRgba(Brand::blue);
}

QString toastIcon(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QStringLiteral("info");
    case ToastKind::success: return QStringLiteral("check_circle");
    case ToastKind::error: return QStringLiteral("error");
    case ToastKind::warning: return QStringLiteral("warning");
  }
  return QStringLiteral("info");
}

QString bannerIcon(ToastKind k) {
  switch (k) {
    case ToastKind::info: return QStringLiteral("info_outline");
    case ToastKind::success: return QStringLiteral("check_circle_outline");
    case ToastKind::error: return QStringLiteral("error_outline");
    case ToastKind::warning: return QStringLiteral("shield");
  }
  return QStringLiteral("info_outline");
}

int defaultToastMs(ToastKind k) { return k == ToastKind::error ? 4500 : 2600; }

// ---- MessageBanner ----

MessageBanner::MessageBanner(const QString& message, ToastKind kind, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("banner"));
  // Marked by a property rather than its name: screens rename their banners for the tests.
  setProperty("banner", true);
  const QColor c = bannerColor(kind);
  auto rgba = [](const QColor& col, qreal a) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(col.red()).arg(col.green()).arg(col.blue()).arg(int(a * 255));
  };
  setStyleSheet(QStringLiteral("QFrame[banner=\"true\"] { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(rgba(c, 0.09), rgba(c, 0.28)));
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(14, 12, 14, 12);
  h->setSpacing(12);
  h->addWidget(new IconView(bannerIcon(kind), 20, c), 0, Qt::AlignTop);
  label_ = new QLabel(message);
  label_->setWordWrap(true);
  label_->setFont(Theme::current().font(TextStyle::bodyMedium, font()));
  h->addWidget(label_, 1);
}

// ---- toasts ----

Toast::Toast(QWidget* host, const QString& message, ToastKind kind, int durationMs)
    : QFrame(host), durationMs_(durationMs), kind_(kind), message_(message) {
  setObjectName(QString::fromLatin1(kToastName));
  const QColor bg = Theme::current().colors.toastBackground;
  setStyleSheet(QStringLiteral("QFrame#toast { background: %1; border-radius: 8px; }"
                               " QFrame#toast QLabel { color: white; font-size: 14px; }")
                    .arg(bg.name()));
  setDropShadow(this, 18, 4, 80);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(16, 14, 16, 14);
  h->setSpacing(12);
  h->addWidget(new IconView(toastIcon(kind), 20, toastColor(kind)), 0, Qt::AlignVCenter);
  auto* l = new QLabel(message);
  l->setObjectName(QStringLiteral("toast_text"));
  l->setWordWrap(true);
  h->addWidget(l, 1);
  host->installEventFilter(this);
  // Bars it keeps clear of may come (a narrower window gets its bottom navigation), go or move while it
  // is shown: the application tells it of every widget's, for the few seconds it shows.
  qApp->installEventFilter(this);
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this] {
    hide();
    deleteLater();
  });
  timer->start(durationMs);
  place();
}

Toast* Toast::shownIn(const QWidget* context) {
  if (!context) return nullptr;
  for (QObject* c : context->window()->children())
    if (auto* t = dynamic_cast<Toast*>(c); t && t->isVisibleTo(context->window())) return t;
  return nullptr;
}

void Toast::place() {
  QWidget* host = parentWidget();
  if (!host) return;
  const int w = isWide(host->width()) ? 440 : std::max(0, host->width() - 32);
  const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : sizeHint().height();
  const int left = (host->width() - w) / 2;
  int bottom = host->height() - 16;
  for (QWidget* bar : host->findChildren<QWidget*>()) {
    if (!bar->property(kKeepsToastsClear).toBool() || !bar->isVisible()) continue;
    const QRect r(bar->mapTo(host, QPoint(0, 0)), bar->size());
    if (r.left() < left + w && r.right() >= left) bottom = std::min(bottom, r.top() - 12);
  }
  setGeometry(left, std::max(0, bottom - h), w, h);
  raise();
}

bool Toast::eventFilter(QObject* o, QEvent* e) {
  switch (e->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
      if (o == parentWidget() ? e->type() == QEvent::Resize : keepsClearOf(o)) place();
      break;
    default:
      break;
  }
  return QFrame::eventFilter(o, e);
}

bool Toast::keepsClearOf(const QObject* o) const {
  if (!o->isWidgetType() || !o->property(kKeepsToastsClear).toBool()) return false;
  const auto* w = static_cast<const QWidget*>(o);
  return w->window() == parentWidget();
}

void showToast(QWidget* context, const QString& message, ToastKind kind, std::optional<int> durationMs) {
  if (!context) return;
  QWidget* host = context->window();
  for (QObject* c : host->children())
    if (auto* old = dynamic_cast<Toast*>(c)) {
      old->hide();
      old->deleteLater();
      old->setObjectName(QString());
    }
  auto* t = new Toast(host, message, kind, durationMs.value_or(defaultToastMs(kind)));
  t->show();
  t->raise();
}

void copyWithToast(QWidget* context, const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  showToast(context, S::of().t(QStringLiteral("copied")), ToastKind::success);
}

}  // namespace zelk::app
