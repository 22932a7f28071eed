// Points libtelvo's user-interface hooks at Qt: the transfer window becomes a Qt dialog and
// message boxes become QMessageBox. Install once, after the QApplication exists.
#pragma once

class QWidget;

namespace telvo::client {

// Every later transfer window is a TelvoFtpProgressDialog (parent may be null). Transfers may
// run on the GUI thread, which then keeps painting and answering while bytes move, or on any
// other thread, whose repaints are queued to the GUI thread. Returns nothing; the previous
// factory is dropped.
void InstallQtFtpProgressDialog(QWidget* parent = nullptr);

// Message boxes of the library become modal QMessageBoxes. A call from another thread waits
// for the GUI thread to show and dismiss the box, so the GUI thread must not be waiting for
// that thread at the time.
void InstallQtMessageBoxes(QWidget* parent = nullptr);

}  // namespace telvo::client
