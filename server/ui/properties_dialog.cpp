// The Properties dialog. Texts cross between the file and the widgets in the machine's
// 8-bit code page (the local encoding), as everything else the server reads and writes.
#include "server/ui/properties_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "server/engine/core/property_file.h"

namespace telvo::server {
namespace {

// The explicit length means the conversion does not rely on a terminator. ToLocal below is the
// reverse step, used on every text that goes back to TPropertyFile.
QString FromLocal(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }
std::string ToLocal(const QString& s) { return s.toLocal8Bit().toStdString(); }

// The flags leave out ItemIsEditable, so an entry's text changes only through Update. The check
// box is the entry's active mark that Save writes out. The caller passes the item to the list,
// which then owns it.
QListWidgetItem* NewEntry(const QString& text, bool checked) {
  auto* item = new QListWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  return item;
}

}  // namespace

PropertiesDialog::PropertiesDialog(std::filesystem::path dir, QStringList aliases, QWidget* parent)
    : QDialog(parent),
      dir_(std::move(dir)),
      aliases_(std::move(aliases)),
      lst_alias_list_(new QListWidget(this)),
      cbo_database_(new QComboBox(this)),
      edt_user_id_(new QLineEdit(this)),
      edt_password_(new QLineEdit(this)),
      edt_count_(new QLineEdit(this)),
      edt_port_(new QLineEdit("0", this)),
      chk_auto_connect_(new QCheckBox("Auto Connect", this)),
      cmd_add_(new QPushButton("&Add", this)),
      cmd_update_(new QPushButton("&Update", this)),
      cmd_save_(new QPushButton("Sa&ve", this)),
      cmd_delete_(new QPushButton("&Delete", this)),
      cmd_exit_(new QPushButton("E&xit", this)) {
  setObjectName("FormProperties");
  setWindowTitle("Properties");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  lst_alias_list_->setObjectName("lstAliasList");
  cbo_database_->setObjectName("cboDatabase");
  // Not editable: the database can only be one of aliases_, and currentText() is empty when there
  // are none.
  cbo_database_->setEditable(false);
  edt_user_id_->setObjectName("edtUserID");
  edt_password_->setObjectName("edtPassword");  // shown in clear, as in the file
  edt_count_->setObjectName("edtCount");
  edt_port_->setObjectName("edtPort");
  chk_auto_connect_->setObjectName("chkAutoConnect");
  cmd_add_->setObjectName("cmdAdd");
  cmd_update_->setObjectName("cmdUpdate");
  cmd_save_->setObjectName("cmdSave");
  cmd_delete_->setObjectName("cmdDelete");
  cmd_exit_->setObjectName("cmdExit");

  auto* list_label = new QLabel("Database &Entry:", this);
  list_label->setBuddy(lst_alias_list_);

  auto* entry_panel = new QGroupBox("Input Data for a Database Entry:", this);
  entry_panel->setObjectName("Panel1");
  auto* entry_form = new QFormLayout(entry_panel);
  entry_form->addRow("Data&base:", cbo_database_);
  entry_form->addRow("User&ID:", edt_user_id_);
  entry_form->addRow("Pass&word:", edt_password_);
  entry_form->addRow("# of Data&base:", edt_count_);

  auto* server_panel = new QGroupBox(this);
  server_panel->setObjectName("Panel2");
  auto* server_form = new QFormLayout(server_panel);
  server_form->addRow("&Port:", edt_port_);
  server_form->addRow(chk_auto_connect_);

  auto* side = new QVBoxLayout;
  side->addWidget(entry_panel);
  side->addWidget(server_panel);
  side->addStretch();
  auto* lists = new QVBoxLayout;
  lists->addWidget(list_label);
  lists->addWidget(lst_alias_list_);
  auto* body = new QHBoxLayout;
  body->addLayout(lists, 3);
  body->addLayout(side, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cmd_add_);
  buttons->addWidget(cmd_update_);
  buttons->addWidget(cmd_save_);
  buttons->addWidget(cmd_delete_);
  buttons->addStretch();
  buttons->addWidget(cmd_exit_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body);
  layout->addLayout(buttons);
  resize(720, 360);

  connect(lst_alias_list_, &QListWidget::itemClicked, this, [this] { lstAliasListClick(); });
  // Both signals are needed. Clicking the row that is already current emits no row change, and
  // keyboard moves emit no click.
  connect(lst_alias_list_, &QListWidget::currentRowChanged, this, [this] { lstAliasListClick(); });
  connect(cmd_add_, &QPushButton::clicked, this, &PropertiesDialog::cmdAddClick);
  connect(cmd_update_, &QPushButton::clicked, this, &PropertiesDialog::cmdUpdateClick);
  connect(cmd_save_, &QPushButton::clicked, this, &PropertiesDialog::cmdSaveClick);
  connect(cmd_delete_, &QPushButton::clicked, this, &PropertiesDialog::cmdDeleteClick);
  connect(cmd_exit_, &QPushButton::clicked, this, &PropertiesDialog::cmdExitClick);
}

std::filesystem::path PropertiesDialog::FilePath() const { return dir_ / TPropertyFile::kFileName; }

// shown_ runs FormShow only on the first show. Showing the same dialog again keeps the list as
// edited rather than reloading the file.
void PropertiesDialog::showEvent(QShowEvent* event) {
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
  QDialog::showEvent(event);
}

void PropertiesDialog::ShowError(const QString& text) {
  QMessageBox::warning(this, windowTitle(), text);
}

void PropertiesDialog::FormShow() {
  cbo_database_->clear();
  // The combo is filled before the list, because lstAliasListClick looks entries' aliases up in
  // it.
  cbo_database_->addItems(aliases_);
  const auto path = FilePath();
  std::vector<std::string> lines;
  try {
    // When Load reports no file, an empty one is written and the view is built from no lines. If
    // Load or Save throws, the message is shown and every field keeps its constructor value.
    if (!TPropertyFile::Load(path, lines)) {
      TPropertyFile::Save(path, std::string());
      lines.clear();
    }
  } catch (const std::exception& e) {
    ShowError(FromLocal(e.what()));
    return;
  }
  const TPropertyDialogView view = TPropertyFile::ReadForDialog(lines);
  // A file without a port line leaves the field at its initial "0".
  for (const auto& line : lines) {
    if (TPropertyFile::IsPortLine(line)) {
      edt_port_->setText(FromLocal(view.port));
      break;
    }
  }
  chk_auto_connect_->setChecked(view.auto_connect);
  {
    // Blocked so that clearing and refilling does not reload the fields once per row. The single
    // explicit call after the block does it once.
    const QSignalBlocker block(lst_alias_list_);
    lst_alias_list_->clear();
    for (const auto& entry : view.entries) {
      lst_alias_list_->addItem(NewEntry(FromLocal(entry.text), entry.checked));
    }
  }
  lstAliasListClick();
}

void PropertiesDialog::lstAliasListClick() {
  // With an empty list the fields keep whatever they held.
  if (lst_alias_list_->count() == 0) return;
  int row = lst_alias_list_->currentRow();
  if (row < 0) {
    row = 0;
    // Blocked so that setting row 0 does not call this method again from currentRowChanged.
    const QSignalBlocker block(lst_alias_list_);
    lst_alias_list_->setCurrentRow(0);
  }
  const std::string text = ToLocal(lst_alias_list_->item(row)->text());
  const TPropertyEntry e = TPropertyFile::ParseEntry(text, row + 1);
  const int alias = cbo_database_->findText(FromLocal(e.alias), Qt::MatchExactly | Qt::MatchCaseSensitive);
  // The match is exact and case-sensitive. For aliases {PG, DEMO} and an entry naming "demo",
  // nothing matches, so index 0 (PG) is shown, and a later Update would write PG. With no aliases
  // the index is -1.
  cbo_database_->setCurrentIndex(alias >= 0 ? alias : (cbo_database_->count() > 0 ? 0 : -1));
  edt_user_id_->setText(FromLocal(e.user_id));
  edt_password_->setText(FromLocal(e.password));
  edt_count_->setText(FromLocal(e.count_text));
}

// The list text is built by the same TPropertyFile code that formats file entries, so ParseEntry
// can read it back when the row is clicked.
QString PropertiesDialog::EntryFromFields() const {
  return FromLocal(TPropertyFile::EntryText(ToLocal(cbo_database_->currentText()),
                                            ToLocal(edt_user_id_->text()),
                                            ToLocal(edt_password_->text()),
                                            ToLocal(edt_count_->text())));
}

void PropertiesDialog::cmdAddClick() {
  // The new entry is unchecked and goes to the end. Blocking keeps the fields from reloading if
  // the add makes a current row.
  const QSignalBlocker block(lst_alias_list_);
  lst_alias_list_->addItem(NewEntry(EntryFromFields(), false));
}

void PropertiesDialog::cmdUpdateClick() {
  if (lst_alias_list_->count() == 0) return;
  QListWidgetItem* item = lst_alias_list_->currentItem();
  if (!item) return;
  // The check state is read before the text changes and set again after, so the entry keeps its
  // active mark.
  const Qt::CheckState checked = item->checkState();
  item->setText(EntryFromFields());
  item->setCheckState(checked);
}

void PropertiesDialog::cmdDeleteClick() {
  const int row = lst_alias_list_->currentRow();
  if (row < 0) return;
  // takeItem only detaches the item, and the unique_ptr deletes it here. The row change this
  // causes refills the fields from the entry now current.
  std::unique_ptr<QListWidgetItem> gone(lst_alias_list_->takeItem(row));
}

// The list is written in its shown order, with each check state as the active flag. The port text
// goes to Write as typed. On an error the list stays as it is, so Save can be pressed again.
void PropertiesDialog::cmdSaveClick() {
  std::vector<TPropertyListItem> entries;
  for (int i = 0; i < lst_alias_list_->count(); ++i) {
    const QListWidgetItem* item = lst_alias_list_->item(i);
    entries.push_back(TPropertyListItem{item->checkState() == Qt::Checked, ToLocal(item->text())});
  }
  try {
    TPropertyFile::Save(FilePath(), TPropertyFile::Write(entries, ToLocal(edt_port_->text()),
                                                         chk_auto_connect_->isChecked()));
  } catch (const std::exception& e) {
    ShowError(FromLocal(e.what()));
  }
}

// Anything not yet saved is dropped. The file changes only through Save.
void PropertiesDialog::cmdExitClick() { reject(); }

}  // namespace telvo::server
