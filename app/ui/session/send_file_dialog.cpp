#include "ui/session/send_file_dialog.hpp"

#include <algorithm>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMimeDatabase>
#include <QScreen>
#include <QTreeView>
#include <QWidget>

#include "core/strings.hpp"

namespace zelk::app {

namespace {

// The folder of the last chosen file, for this run of the app only.
QString& lastFolder() {
  static QString folder;
  return folder;
}

// Qt's file list writes sizes and dates in the system's locale ("2 bytes" on an English desktop), while
// the app speaks the language the user chose: these columns follow the app's locale instead. A folder's
// type comes from the desktop's MIME database, as every file's does (Qt's own word for it is missing from
// some of its translations, Turkish among them).
class InAppLanguage : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    constexpr int kSize = 1, kType = 2, kModified = 3;
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files || index.column() < kSize || index.column() > kModified)
      return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    switch (index.column()) {
      case kSize:
        // Folders show no size, as in Qt's own list.
        return files->isDir(source) ? QString() : QLocale().formattedDataSize(files->size(source));
      case kType:
        if (files->isDir(source)) return QMimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment();
        return QIdentityProxyModel::data(index, role);
      default:
        return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
    }
  }
};

}  // namespace

QString sendFileStartFolder() {
  const QString& last = lastFolder();
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  return QDir::homePath();
}

void openSendFileDialog(QWidget* view, std::function<void(QStringList)> done) {
  auto* dialog = new QFileDialog(view, S::of().t(QStringLiteral("send_file")), sendFileStartFolder());
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Before the columns are set up: a new model gives the list a new header.
  dialog->setProxyModel(new InAppLanguage(dialog));
  // Qt's own chooser (where the desktop offers none) opens too narrow for its columns and cuts the
  // date: the name takes what the size, type and date leave it, and the dialog is wide enough for all.
  if (auto* files = dialog->findChild<QTreeView*>()) {
    QHeaderView* header = files->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    QSize size(860, 520);
    if (const QScreen* screen = view ? view->screen() : QGuiApplication::primaryScreen())
      size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 40));
    dialog->resize(size.expandedTo(dialog->minimumSizeHint()));
  }
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [done = std::move(done)](const QStringList& files) {
    if (!files.isEmpty()) lastFolder() = QFileInfo(files.first()).absolutePath();
    if (done) done(files);
  });
  dialog->open();  // not a nested event loop: the answer comes through the signal
}

}  // namespace zelk::app
