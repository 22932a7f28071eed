// Icons of the desktop console, drawn at run time so that the program carries no image
// files: the tool-bar glyphs, the two row images of the slot list and the application
// (tray) icon. Pure painting; call from the GUI thread only (QPixmap needs it).
#pragma once

#include <QIcon>

namespace telvo::server {

// Tool-bar images in the order of the tool bar: connect, disconnect, font, properties,
// database configuration.
enum class TToolImage { kConnect = 0, kDisconnect, kFont, kProperties, kBde };

QIcon ToolImage(TToolImage which);
// Row images of the slot list: 0 ready, 1 running (anything else draws as ready).
QIcon RowImage(int index);
// The program's own icon, used for the window and the tray.
QIcon ApplicationIcon();

}  // namespace telvo::server
