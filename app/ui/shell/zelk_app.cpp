#include "ui/shell/zelk_app.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/test_mode.hpp"
#include "ui/views/keyboard.hpp"

namespace zelk::app {

ZelkApp::ZelkApp(AppContext& ctx, ZelkAppParts parts, QWidget* parent)
    : QWidget(parent), ctx_(ctx), parts_(std::move(parts)) {
  setObjectName(QStringLiteral("zelk_app"));
  setWindowTitle(QString::fromLatin1(kTitle));
  if (parent) window()->setWindowTitle(QString::fromLatin1(kTitle));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  connect(&ctx_.settings, &AppSettings::changed, this, &ZelkApp::settingsChanged);
  connect(&ctx_.openSessions, &OpenSessions::changed, this, [this] {
    if (rebuildPending_ && ctx_.openSessions.sessions().isEmpty()) rebuild();
  });
  rebuild();
}

QString ZelkApp::languageFor(const std::optional<QString>& stored, const QString& systemLocaleName) {
  return stored && !stored->isEmpty() ? S(*stored).language() : S::languageOf(systemLocaleName);
}

ZelkApp::Looks ZelkApp::current() const {
  return {ctx_.settings.language(), ctx_.settings.theme(), ctx_.settings.onboarded()};
}

void ZelkApp::settingsChanged() {
  // Only what the root view is built from; other settings belong to the screens that read them.
  const Looks looks = current();
  // The language and theme take effect at once, before the other listeners of this notification run:
  // a screen that rebuilds itself on it (the settings page) then reads the new ones.
  applyLooks(looks);
  if (looks == built_ || rebuildQueued_) return;
  // Later, not inside the notification: the screen that changed the setting may be the one replaced.
  rebuildQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildQueued_ = false;
    if (current() != built_) rebuild();
  });
}

void ZelkApp::applyLooks(const Looks& looks) {
  if (!applied_ || applied_->language != looks.language) applyLanguage(looks.language);
  if ((!applied_ || applied_->theme != looks.theme) && parts_.applyTheme) parts_.applyTheme(looks.theme);
  applied_ = looks;
}

bool ZelkApp::keepsScreen(const Looks& looks) const {
  if (!screen_) return false;
  // The welcome flow follows the language it offers in place, so the tile just chosen animates to its
  // new colours instead of coming up already chosen on a new screen.
  if (welcome_) return !looks.onboarded && looks.theme == built_.theme;
  return looks.onboarded && !ctx_.openSessions.sessions().isEmpty();
}

void ZelkApp::themeApplied() {
  if (screen_) rebuild();
}

bool ZelkApp::applyLanguage(const std::optional<QString>& stored) {
  const QString language = languageFor(stored, QLocale::system().name());
  S::setLanguage(stored ? language : QString());
  QLocale::setDefault(stored ? QLocale(language) : QLocale::system());
  // Qt's own texts (dialog buttons, context menus) in the same language. Changing the translators
  // tells every widget (Qt's LanguageChange event).
  const bool had = qtTexts_ != nullptr;
  if (qtTexts_) QCoreApplication::removeTranslator(qtTexts_.get());
  qtTexts_.reset();
  if (language == QLatin1String("en")) return had;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_") + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return had;
  QCoreApplication::installTranslator(translator.get());
  qtTexts_ = std::move(translator);
  return true;
}

void ZelkApp::rebuild() {
  const Looks looks = current();
  const bool languageChanged = looks.language != built_.language;
  applyLooks(looks);

  // The app shell holds the session tabs, and a new shell would end every session: while any is open,
  // the shell stays and is brought to the new language and theme in place.
  if (keepsScreen(looks)) {
    built_ = looks;
    // The welcome screen follows the settings itself; its title bar learns the language from Qt's
    // LanguageChange, which a language without Qt's own translations does not bring.
    if (welcome_) {
      if (languageChanged) {
        QEvent change(QEvent::LanguageChange);
        for (QWidget* w : screen_->findChildren<QWidget*>()) QCoreApplication::sendEvent(w, &change);
      }
      return;
    }
    if (parts_.refresh) {
      const HeldFocus held = holdFocus(screen_);
      parts_.refresh(screen_);
      restoreFocus(screen_, held);
      return;
    }
    // A screen without its own refresh learns the language and is built again once the last tab closes.
    rebuildPending_ = true;
    if (languageChanged) {
      QEvent change(QEvent::LanguageChange);
      QCoreApplication::sendEvent(screen_, &change);
    }
    return;
  }
  built_ = looks;
  rebuildPending_ = false;

  // The control that made the change (the theme's choice, the language box) keeps the keyboard in the
  // new screen, as the user gave it, where it stood.
  const HeldFocus held = holdFocus(screen_);
  if (screen_) {
    screen_->hide();
    screen_->deleteLater();
  }
  welcome_ = !looks.onboarded;
  QPointer<ZelkApp> self(this);
  QWidget* next = nullptr;
  if (welcome_) {
    if (parts_.welcome) next = parts_.welcome(ctx_, [self] {
        if (self) self->welcomeDone();
      });
  } else if (parts_.shell) {
    next = parts_.shell(ctx_);
  }
  screen_ = next ? next : new QWidget;
  layout()->addWidget(screen_);
  screen_->show();
  if (restoreFocus(screen_, held) || !held.held()) return;
  // The control that had the keyboard has no namesake in the new screen (Continue on the welcome
  // screen): the keyboard goes to its first control, where the user sees it, with its ring.
  const QList<QWidget*> stops = tabStopsInLayoutOrder(screen_);
  if (!stops.isEmpty()) focusInView(stops.first(), handedOnReason(held.reason));
}

bool ZelkApp::focusNextPrevChild(bool next) {
  // The stops follow the layouts, not the order the widgets were made in: the pages and bars are built
  // anew as the user goes, which would otherwise put a new page after the sidebar beside it.
  return moveFocusInLayoutOrder(this, next) || QWidget::focusNextPrevChild(next);
}

void ZelkApp::welcomeDone() {
  // Storing the flag notifies, and the root view turns to the app shell.
  // The welcome flow asks the autostart question itself.
  if (!ctx_.settings.onboarded()) ctx_.settings.setOnboarded(true);
}

}  // namespace zelk::app
