#include "ui/settings/welcome_screen.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "core/desktop_shell.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/test_mode.hpp"
#include "ui/settings/settings_logic.hpp"
#include "ui/shell/title_bar.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/spoken_names.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

namespace {

// One language choice: the label at the left, a radio mark at the right.
class LanguageTile : public QAbstractButton {
 public:
  LanguageTile(const QString& text, bool selected, QWidget* parent = nullptr) : QAbstractButton(parent), selected_(selected) {
    // One of three exclusive choices, read as a radio button that is checked while chosen.
    speakAs(this, SpokenAs::choice);
    setSpokenOn(this, selected);
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(52);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont f = Theme::current().font(TextStyle::titleSmall, font());
    setFont(f);
    anim_ = new QVariantAnimation(this);
    anim_->setDuration(200);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      mix_ = v.toReal();
      update();
    });
    mix_ = selected_ ? 1.0 : 0.0;
  }
  QSize sizeHint() const override { return {320, 52}; }
  bool selected() const { return selected_; }
  void setSelected(bool on) {
    if (on == selected_) return;
    selected_ = on;
    setSpokenOn(this, on);
    // The first choice is shown as it is; only a change is animated.
    if (!isVisible()) {
      mix_ = on ? 1.0 : 0.0;
      update();
      return;
    }
    anim_->setDirection(on ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
    anim_->start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& c = Theme::current().colors;
    auto blend = [this](QColor a, QColor b) {
      return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * mix_, a.greenF() + (b.greenF() - a.greenF()) * mix_,
                              a.blueF() + (b.blueF() - a.blueF()) * mix_, a.alphaF() + (b.alphaF() - a.alphaF()) * mix_);
    };
    QColor off = c.surfaceContainerHighest;
    off.setAlphaF(0.5);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(blend(off, c.primaryContainer));
    p.drawRoundedRect(QRectF(rect()), 12, 12);
    p.setPen(blend(c.onSurface, c.onPrimaryContainer));
    p.setFont(font());
    p.drawText(rect().adjusted(18, 0, -48, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    const QRectF mark(width() - 18 - 20, (height() - 20) / 2.0, 20, 20);
    const QColor ring = blend(c.onSurfaceVariant, c.primary);
    p.setPen(QPen(ring, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(mark.adjusted(1, 1, -1, -1));
    if (mix_ > 0) {
      p.setPen(Qt::NoPen);
      QColor dot = c.primary;
      dot.setAlphaF(mix_);
      p.setBrush(dot);
      p.drawEllipse(mark.adjusted(5, 5, -5, -5));
    }
    if (showsKeyboardFocus(this)) paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 12, c.focusRing, c.surface);
  }

 private:
  bool selected_;
  qreal mix_ = 0;
  QVariantAnimation* anim_;
};

}  // namespace

WelcomeScreen::WelcomeScreen(AppContext& ctx, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), ctx_(ctx), onDone_(std::move(onDone)) {
  setObjectName(QStringLiteral("welcome_screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The window has no system caption, so the app's own bar is what moves and closes it here too.
  if (!isTestMode()) outer->addWidget(new TitleBar);
  auto* scroll = new QScrollArea;
  // The tiles and buttons take the keyboard; the page itself shows no focus, so it takes none.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  box_ = new QVBoxLayout(content);
  box_->setContentsMargins(24, 24, 24, 24);
  box_->addStretch(1);
  box_->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  build();
  connect(&ctx_.settings, &AppSettings::changed, this, [this] { refresh(); });
  refresh();
}

void WelcomeScreen::build() {
  step_ = new QWidget;
  step_->setObjectName(QStringLiteral("welcome_language"));
  step_->setMaximumWidth(440);
  step_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* l = new QVBoxLayout(step_);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  l->addWidget(new ZelkMark(48), 0, Qt::AlignLeft);
  l->addSpacing(8);
  title_ = new QLabel;
  title_->setObjectName(QStringLiteral("welcome_title"));
  title_->setWordWrap(true);
  title_->setFont(Theme::current().font(TextStyle::headlineSmall, title_->font()));
  l->addWidget(title_);
  subtitle_ = new QLabel;
  subtitle_->setObjectName(QStringLiteral("welcome_subtitle"));
  subtitle_->setWordWrap(true);
  subtitle_->setProperty("muted", true);
  subtitle_->setFont(Theme::current().font(TextStyle::bodyMedium, subtitle_->font()));
  l->addWidget(subtitle_);
  l->addSpacing(14);
  AppSettings& st = ctx_.settings;
  for (const auto& [value, name] : languageChoices()) {
    auto* tile = new LanguageTile(name, false);
    tile->setObjectName(QStringLiteral("welcome_lang_") + value);
    const QString v = value;
    connect(tile, &QAbstractButton::clicked, this, [&st, v] {
      S::setLanguage(v);
      st.setLanguage(v);
    });
    l->addWidget(tile);
    tiles_.append({value, tile});
  }
  l->addSpacing(14);
  continue_ = makeButton(ButtonKind::filled, QString());
  continue_->setObjectName(QStringLiteral("welcome_continue"));
  connect(continue_, &QPushButton::clicked, this, [this] { finish(); });
  l->addWidget(continue_);
  // Centred and at most 440 wide, but as wide as that when there is room: a row of stretches, since a
  // widget aligned inside a layout shrinks to its size hint.
  auto* holder = new QWidget;
  auto* hl = new QHBoxLayout(holder);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->addStretch();
  hl->addWidget(step_, 100);
  hl->addStretch();
  box_->insertWidget(1, holder);
}

void WelcomeScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (std::exchange(focusShown_, true)) return;
  // The keyboard starts on the language shown, with its ring: the user sees where keys go from the
  // start, and a key pressed before looking (Space, Return) chooses what is chosen already.
  const QString chosen = shownLanguage(ctx_.settings);
  for (const auto& [value, tile] : tiles_)
    if (value == chosen) {
      window()->setAttribute(Qt::WA_KeyboardFocusChange);
      tile->setFocus(Qt::OtherFocusReason);
    }
}

void WelcomeScreen::refresh() {
  // The tiles stay and only change their choice, so the chosen one's colours change over their 200 ms.
  const S s = S::of();
  const QString chosen = shownLanguage(ctx_.settings);
  title_->setText(s.t(QStringLiteral("welcome_title")));
  subtitle_->setText(s.t(QStringLiteral("welcome_language")));
  continue_->setText(s.t(QStringLiteral("welcome_continue")));
  for (const auto& [value, tile] : tiles_) {
    static_cast<LanguageTile*>(tile)->setSelected(value == chosen);
    tile->setProperty("selected", value == chosen);
  }
}

void WelcomeScreen::finish() {
  AppSettings& st = ctx_.settings;
  // Stored even when no tile was tapped, so the language shown now is the one kept.
  const QString language = shownLanguage(st);
  S::setLanguage(language);
  st.setLanguage(language);
  QPointer<QWidget> window = this->window();
  auto done = onDone_;
  st.setOnboarded(true);
  if (done) done();
  if (isTestMode()) return;
  // The question comes once the app shell is up; it is asked only while the window still stands.
  QTimer::singleShot(kAutostartDelayMs, [window, &st] {
    if (!window) return;
    Autostart::askOnce(st, [window](std::function<void(bool)> answer) {
      if (!window) return answer(false);
      const S s = S::of();
      confirmDialog(window, s.t(QStringLiteral("autostart_ask_title")),
                    s.t(Autostart::askKey(QSystemTrayIcon::isSystemTrayAvailable())),
                    s.t(QStringLiteral("autostart_yes")), QStringLiteral("power_settings_new"), std::move(answer));
    });
  });
}

}  // namespace zelk::app
