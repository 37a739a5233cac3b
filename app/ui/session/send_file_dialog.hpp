#pragma once
// The chooser of the files that Send file sends: it opens in the folder of the last file chosen in this
// run of the app, or else in the user's home, never in the folder the app happened to start from.
#include <functional>

#include <QString>
#include <QStringList>

class QWidget;

namespace zelk::app {

// Opens the chooser over `view` without blocking; `done` gets the chosen files, and is not called when
// the chooser is cancelled.
void openSendFileDialog(QWidget* view, std::function<void(QStringList)> done);

// Where the next chooser opens.
QString sendFileStartFolder();

}  // namespace zelk::app
