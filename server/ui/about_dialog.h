// AboutDialog: the "About Telvo" box — a picture, the shadowed title and the version.
#pragma once

#include <QDialog>

class QPushButton;
class QTextEdit;

namespace telvo::server {

// Modal; GUI thread only. Children are owned by the dialog.
class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kVersionLine = "Telvo version 1.0";

  explicit AboutDialog(QWidget* parent = nullptr);

  // The text of the read-only panel.
  QString InfoText() const;

  void Button1Click();

 private:
  QTextEdit* memo_;
  QPushButton* button1_;
};

}  // namespace telvo::server
