#include "ui/home/connect.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/address_book.hpp"
#include "core/open_sessions.hpp"
#include "core/strings.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

void connectTo(AppContext& ctx, QWidget* view, const Target& target) {
  OpenSessions& sessions = ctx.openSessions;
  if (sessions.isOpen(target.target)) {
    // Finding the tab, open only selects it.
    sessions.open(target, QString());
    return;
  }
  QPointer<QWidget> guard(view);
  AppContext* c = &ctx;
  ctx.addressBook.password(target.target, [c, guard, target](std::optional<QString> stored) {
    if (stored && !stored->isEmpty()) {
      // Remember again, so the session saves it anew once it connects.
      c->openSessions.open(target, *stored, true);
      return;
    }
    if (!guard) return;
    askPassword(*c, guard, target, [c, target](std::optional<PasswordResult> r) {
      if (r) c->openSessions.open(target, r->password, r->remember);
    });
  });
}

void askPassword(AppContext& ctx, QWidget* view, const Target& target,
                 std::function<void(std::optional<PasswordResult>)> done, bool remember, bool retry) {
  if (!view) {
    if (done) done(std::nullopt);
    return;
  }
  const S s = S::of();
  const std::optional<SavedComputer> saved = ctx.addressBook.find(target.target);
  const QString savedTitle = saved ? saved->title() : QString();
  const QString title = savedTitle.isEmpty() ? target.display() : savedTitle;

  auto* panel = new DialogPanel(QStringLiteral("lock"), QColor::fromRgba(Brand::blue), title);
  panel->setObjectName(QStringLiteral("dialog"));
  panel->setContentWidth(kPasswordContentWidth);
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(10);
  if (saved && !savedTitle.isEmpty()) {
    auto* id = new QLabel(target.display());
    id->setObjectName(QStringLiteral("pw_target"));
    id->setAlignment(Qt::AlignCenter);
    id->setProperty("muted", true);
    v->addWidget(id);
  }
  if (retry) {
    auto* wrong = new QLabel(s.t(QStringLiteral("err_wrong_password")));
    wrong->setObjectName(QStringLiteral("pw_wrong"));
    wrong->setAlignment(Qt::AlignCenter);
    wrong->setProperty("errorText", true);
    v->addWidget(wrong);
  }
  auto* label = new QLabel(s.t(QStringLiteral("password")));
  label->setProperty("muted", true);
  v->addWidget(label);
  auto* field = new PasswordField(QStringLiteral("vpn_key"), QStringLiteral("password_toggle"));
  field->setObjectName(QStringLiteral("password"));
  field->setPlaceholderText(s.t(QStringLiteral("password")));
  field->setAccessibleName(s.t(QStringLiteral("password")));
  v->addWidget(field);
  // Where nothing could keep the password, the box is not offered and the hint says why.
  const bool keepable = ctx.addressBook.canKeepPasswords();
  auto* box = new QCheckBox(s.t(QStringLiteral("remember_password")));
  box->setObjectName(QStringLiteral("remember"));
  box->setChecked(remember && keepable);
  box->setEnabled(keepable);
  if (!keepable) box->setToolTip(s.t(QStringLiteral("remember_password_no_store")));
  v->addWidget(box);
  auto* hint = new QLabel(s.t(keepable ? QStringLiteral("remember_password_hint")
                                       : QStringLiteral("remember_password_unavailable")));
  hint->setObjectName(QStringLiteral("remember_hint"));
  box->setAccessibleDescription(hint->text());
  hint->setWordWrap(true);
  hint->setProperty("muted", true);
  hint->setFont(Theme::current().font(TextStyle::bodySmall, hint->font()));
  hint->setContentsMargins(28, 0, 0, 0);
  v->addWidget(hint);
  panel->content()->addWidget(body);

  auto [cancel, ok] =
      panel->addCancelAndConfirm(s.t(QStringLiteral("connect")), QStringLiteral("pw_cancel"), QStringLiteral("pw_ok"));

  auto answer = std::make_shared<std::function<void(std::optional<PasswordResult>)>>(std::move(done));
  auto finish = [answer](std::optional<PasswordResult> r) {
    if (auto cb = std::exchange(*answer, nullptr)) cb(std::move(r));
  };
  ModalOverlay* o = ModalOverlay::open(view, panel, [finish] { finish(std::nullopt); });
  QObject::connect(cancel, &QPushButton::clicked, o, [o, finish] {
    o->close();
    finish(std::nullopt);
  });
  auto submit = [o, field, box, finish] {
    // Empty: the dialog stays. Blanks are a password like any other.
    if (field->text().isEmpty()) return;
    PasswordResult r{field->text(), box->checkState() == Qt::Checked};
    o->close();
    finish(std::move(r));
  };
  // Return in the field reaches the overlay, which presses `ok` (the default button).
  QObject::connect(ok, &QPushButton::clicked, o, submit);
  o->focusOn(field);
}

}  // namespace zelk::app
