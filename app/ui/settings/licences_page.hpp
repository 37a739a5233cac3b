#pragma once
// The open-source licences page over the settings: the app's name, mark and version, a list of the
// components that the app and the service are built from (name, version, licence, which program uses
// it), and the licence texts behind it.
class QWidget;

namespace zelk::app {

// Opens the page over `context`'s window.
void openLicencesPage(QWidget* context);

}  // namespace zelk::app
