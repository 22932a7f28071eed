// PropertiesDialog: the "Properties" dialog that edits Property.ini — a check list of the
// database entries (checked = active), the fields of one entry, the port and the auto
// connect flag. Reading and writing go through TPropertyFile, the same code the slot pool
// reads the file with, so what the dialog saves is what Connect sees.
#pragma once

#include <QDialog>
#include <QStringList>
#include <filesystem>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace telvo::server {

// Modal; GUI thread only. Children are owned by the dialog. File errors are shown in a
// message box; they never leave the dialog as exceptions.
class PropertiesDialog : public QDialog {
  Q_OBJECT

 public:
  // dir: the configuration folder holding Property.ini. aliases: the engine's alias names.
  PropertiesDialog(std::filesystem::path dir, QStringList aliases, QWidget* parent = nullptr);

  std::filesystem::path FilePath() const;

  void FormShow();
  void lstAliasListClick();
  void cmdAddClick();
  void cmdUpdateClick();
  void cmdDeleteClick();
  void cmdSaveClick();
  void cmdExitClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString EntryFromFields() const;
  void ShowError(const QString& text);

  std::filesystem::path dir_;
  QStringList aliases_;
  bool shown_ = false;
  QListWidget* lst_alias_list_;
  QComboBox* cbo_database_;
  QLineEdit* edt_user_id_;
  QLineEdit* edt_password_;
  QLineEdit* edt_count_;
  QLineEdit* edt_port_;
  QCheckBox* chk_auto_connect_;
  QPushButton* cmd_add_;
  QPushButton* cmd_update_;
  QPushButton* cmd_save_;
  QPushButton* cmd_delete_;
  QPushButton* cmd_exit_;
};

}  // namespace telvo::server
