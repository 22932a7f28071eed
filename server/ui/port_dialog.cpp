// The port dialog: one field, OK and Cancel. OK closes only with a valid port.
#include "server/ui/port_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace telvo::server {

// Every child is parented to the dialog, which deletes them with it. The field starts at "8888",
// so pressing OK without typing accepts port 8888.
PortDialog::PortDialog(QWidget* parent)
    : QDialog(parent),
      edt_port_(new QLineEdit("8888", this)),
      lbl_error_(new QLabel(this)),
      cmd_ok_(new QPushButton("&OK", this)),
      button1_(new QPushButton("&Cancel", this)) {
  setObjectName("FormPort");
  setWindowTitle("Server Port");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  edt_port_->setObjectName("edtPort");
  lbl_error_->setObjectName("lblError");
  cmd_ok_->setObjectName("cmdOK");
  button1_->setObjectName("Button1");
  // Enter in the field presses OK, so it goes through the same check as a click.
  cmd_ok_->setDefault(true);

  auto* label = new QLabel("&Port :", this);
  label->setBuddy(edt_port_);
  lbl_error_->setStyleSheet("color: #b00000");
  // Hidden until an OK fails, so the layout has no empty error line at first.
  lbl_error_->hide();

  auto* field = new QHBoxLayout;
  field->addWidget(label);
  field->addWidget(edt_port_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmd_ok_);
  buttons->addWidget(button1_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(field);
  layout->addWidget(lbl_error_);
  layout->addLayout(buttons);

  connect(cmd_ok_, &QPushButton::clicked, this, &PortDialog::cmdOKClick);
  connect(button1_, &QPushButton::clicked, this, &PortDialog::Button1Click);
}

int PortDialog::ParsePort(const QString& text) {
  bool ok = false;
  // Trimming accepts " 80 " as 80. "80x" fails to convert, so ok is false.
  const int port = text.trimmed().toInt(&ok, 10);
  // "70000" converts but is out of range, so it gives 0. "0" also gives 0, which lets 0 be the
  // single failure value.
  return ok && port >= 1 && port <= 65535 ? port : 0;
}

void PortDialog::cmdOKClick() {
  const int port = ParsePort(edt_port_->text());
  if (port == 0) {
    lbl_error_->setText(QString("'%1' is not a valid port (1 to 65535)").arg(edt_port_->text()));
    lbl_error_->show();
    // Selecting the bad text means the next keystrokes replace it.
    edt_port_->setFocus();
    edt_port_->selectAll();
    return;
  }
  // port_ is set only here, so Port() stays 0 after Cancel or closing the window.
  port_ = port;
  accept();
}

void PortDialog::Button1Click() { reject(); }

}  // namespace telvo::server
