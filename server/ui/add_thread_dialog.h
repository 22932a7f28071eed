// AddThreadDialog: the "Thread Information" dialog of Add Thread — the database alias, user
// id and (masked) password of one more slot. The aliases are the engine's, handed in by
// the caller, so the dialog opens no database session of its own.
#pragma once

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace telvo::server {

// Modal; GUI thread only. Children are owned by the dialog.
class AddThreadDialog : public QDialog {
  Q_OBJECT

 public:
  // aliases: the names to offer, in order (empty when the engine's alias file is missing).
  explicit AddThreadDialog(QStringList aliases, QWidget* parent = nullptr);

  QString Database() const;
  QString UserID() const;
  QString Password() const;

  void FormShow();
  void Button1Click();
  void Button2Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QStringList aliases_;
  QComboBox* cbo_database_;
  QLineEdit* edt_user_id_;
  QLineEdit* edt_password_;
  QPushButton* button1_;
  QPushButton* button2_;
};

}  // namespace telvo::server
