#pragma once
// The home screen's rules without widgets: layout choices by width, the device grid's geometry, the
// device search and filters, and what the device cards derive from a saved computer.
#include <QColor>
#include <QList>
#include <QString>

#include "core/address_book.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"

namespace zelk::app {

// ---- navigation layout ----
enum class HomeLayout { bottomBar, compactSidebar, fullSidebar };
HomeLayout homeLayoutFor(int windowWidth);  // < 720 bottom bar, < 1040 compact (76), else full (228)
int sidebarWidth(HomeLayout l);

// ---- device grid ----
struct GridGeometry {
  int columns;
  double cellWidth;
  double cellHeight;
};
// Columns so that no card is wider than 300: n = ceil((W + 16) / 316), at least 1; 16 between cells;
// a 16:10 picture plus 64 × textScale of text.
GridGeometry gridGeometry(double width, double textScale = 1.0);

// ---- devices ----
// Trimmed, lower-cased match on the title and the host name; the text without blanks on the target.
QList<SavedComputer> searchDevices(const QList<SavedComputer>& items, const QString& text);
// "all", "fav", "saved", "open".
bool passesFilter(const QString& filter, const SavedComputer& c, const OpenSessions& sessions);
int filterCount(const QString& filter, const QList<SavedComputer>& items, const OpenSessions& sessions);
// The dashboard's recent devices: by last use, newest first, 4 in a narrow window and 8 otherwise.
QList<SavedComputer> recentDevices(QList<SavedComputer> items, int windowWidth);

// ---- device card ----
QString cardDisplay(const SavedComputer& c);  // the target's display form, or the raw text
QString cardTitle(const SavedComputer& c);    // name, else host name, else the display form
QString initialsOf(const QString& title);     // up to two upper-cased initials, "?" with none
QColor placeholderAccent(const QString& target);
// The first open tab of the computer, if any.
const OpenSession* openTabOf(const SavedComputer& c, const OpenSessions& sessions);

// ---- host badge ----
struct HostBadgeState {
  QRgb colour;
  bool pulse;
  QString textKey;
};
// `serverSet`: the agent has a signalling server address (with none, nothing is unreachable).
HostBadgeState hostBadgeState(HostPhase phase, bool online, bool serverSet = true);

}  // namespace zelk::app
