// The Add Thread dialog: a group of three fields and OK/Cancel. The alias list is filled
// each time the dialog is shown.
#include "server/ui/add_thread_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace telvo::server {

// The aliases are only stored here. The combo is filled in FormShow each time the dialog is shown.
AddThreadDialog::AddThreadDialog(QStringList aliases, QWidget* parent)
    : QDialog(parent),
      aliases_(std::move(aliases)),
      cbo_database_(new QComboBox(this)),
      edt_user_id_(new QLineEdit(this)),
      edt_password_(new QLineEdit(this)),
      button1_(new QPushButton("&OK", this)),
      button2_(new QPushButton("&Cancel", this)) {
  setObjectName("formAddThread");
  setWindowTitle("Thread Information");
  cbo_database_->setObjectName("cboDatabase");
  // Not editable, so Database() returns one of the listed aliases, or empty text when the list is
  // empty.
  cbo_database_->setEditable(false);
  edt_user_id_->setObjectName("edtUserID");
  edt_password_->setObjectName("edtPassword");
  // Masks the typing only. Password() still returns the plain text.
  edt_password_->setEchoMode(QLineEdit::Password);
  button1_->setObjectName("Button1");
  button2_->setObjectName("Button2");
  button1_->setDefault(true);

  auto* group = new QGroupBox(this);
  group->setObjectName("GroupBox1");
  auto* form = new QFormLayout(group);
  // QFormLayout makes each text a label buddied to its field, so the & mnemonics move focus to the
  // field.
  form->addRow("&Database:", cbo_database_);
  form->addRow("&UserID:", edt_user_id_);
  form->addRow("&Password:", edt_password_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button1_);
  buttons->addWidget(button2_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
  setMinimumWidth(300);

  connect(button1_, &QPushButton::clicked, this, &AddThreadDialog::Button1Click);
  connect(button2_, &QPushButton::clicked, this, &AddThreadDialog::Button2Click);
}

QString AddThreadDialog::Database() const { return cbo_database_->currentText(); }
QString AddThreadDialog::UserID() const { return edt_user_id_->text(); }
QString AddThreadDialog::Password() const { return edt_password_->text(); }

// FormShow runs before the base show, so the list is refilled before the dialog appears.
void AddThreadDialog::showEvent(QShowEvent* event) {
  FormShow();
  QDialog::showEvent(event);
}

void AddThreadDialog::FormShow() {
  // Cleared first; otherwise each new showing would append the aliases again and reset nothing.
  cbo_database_->clear();
  cbo_database_->addItems(aliases_);
}

// Accept or reject ends exec. The caller reads Database, UserID and Password afterwards.
void AddThreadDialog::Button1Click() { accept(); }
void AddThreadDialog::Button2Click() { reject(); }

}  // namespace telvo::server
