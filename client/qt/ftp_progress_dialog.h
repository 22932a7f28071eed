// The transfer window as a Qt dialog: the bar, the four labelled values and the information
// pane of a TfrmFTP, repainted from its state. A widget like any other: GUI thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "client/transfer/ftp_form.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;

namespace telvo::client {

// What one repaint carries: the window's state without its pane, plus the pane's new line.
struct TFtpFormPaint {
  TFtpFormState state;  // info left empty
  std::string new_line;
  TFtpFormChange change = TFtpFormChange::fcLabels;
};
TFtpFormPaint MakeFtpFormPaint(const TFtpFormState& state, TFtpFormChange change);

// Owned by its Qt parent (or by whoever made it without one). Child widgets carry the object
// names ProgressBar1, labLocal, labRemote, labFileSize, labElapse and RichEdit1.
class TelvoFtpProgressDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TelvoFtpProgressDialog(QWidget* parent = nullptr);
  void Apply(const TFtpFormPaint& paint);

 private:
  QProgressBar* bar_;
  QLabel* local_;
  QLabel* remote_;
  QLabel* file_size_;
  QLabel* elapse_;
  QPlainTextEdit* info_;
  // A bar holds an int; files past 2 GiB are shown in steps of this many bytes.
  std::int64_t bar_unit_ = 1;
};

}  // namespace telvo::client
