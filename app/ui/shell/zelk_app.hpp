#pragma once
// The root view: the window's content. It shows the welcome flow until it has been finished, then the
// app shell, in the chosen language and theme, and builds its screen again when one of those changes.
#include <QPointer>
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/shell/app_context.hpp"

namespace zelk::app {

// The screens and services the root view is given, so that it is built and tested without them.
struct ZelkAppParts {
  // The first-run flow; it calls `onDone` when the user finishes it.
  std::function<QWidget*(AppContext&, std::function<void()> onDone)> welcome;
  std::function<QWidget*(AppContext&)> shell;
  // Applies the theme for the stored choice: "light", "dark", anything else follows the system.
  std::function<void(const QString& choice)> applyTheme;
  // Brings a kept screen (the app shell with session tabs) to the theme and language now in effect;
  // none: the screen gets Qt's LanguageChange event and is built again once the last tab closes.
  std::function<void(QWidget* screen)> refresh;
};

class ZelkApp : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "zelk Remote";

  ZelkApp(AppContext& ctx, ZelkAppParts parts, QWidget* parent = nullptr);

  QWidget* screen() const { return screen_; }
  bool showingWelcome() const { return welcome_; }
  // The interface's language: the stored one, else the system locale's when it is tr, en or de, else en.
  static QString languageFor(const std::optional<QString>& stored, const QString& systemLocaleName);
  // The theme was applied from outside (the desktop's light or dark preference arrived): the screen
  // follows it.
  void themeApplied();

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  struct Looks {
    std::optional<QString> language;
    QString theme;
    bool onboarded = false;
    bool operator==(const Looks&) const = default;
  };
  Looks current() const;
  void settingsChanged();
  void rebuild();
  // Puts the language and theme of `looks` into effect where they changed.
  void applyLooks(const Looks& looks);
  // Whether the widgets were told of the change already.
  bool applyLanguage(const std::optional<QString>& stored);
  // The app shell stays while session tabs are open: a new one would end every session.
  bool keepsScreen(const Looks& looks) const;
  void welcomeDone();

  AppContext& ctx_;
  ZelkAppParts parts_;
  Looks built_;
  // The language and theme in effect (none before the first build).
  std::optional<Looks> applied_;
  QPointer<QWidget> screen_;
  bool welcome_ = false;
  bool rebuildQueued_ = false;
  // A rebuild that waits for the last session tab to close.
  bool rebuildPending_ = false;
  std::unique_ptr<QTranslator> qtTexts_;
};

}  // namespace zelk::app
