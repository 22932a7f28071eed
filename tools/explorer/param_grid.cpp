// Loading parameters into the grid and storing typed values back.
#include "tools/explorer/param_grid.h"

#include <QHeaderView>
#include <QMap>

#include "protocol/value_text.h"

namespace telvo::tools {

using client::TParam;
using client::TParams;
using protocol::TFieldType;
using protocol::TParamType;

namespace {

// ptUnknown, and any value not listed, falls through to "unknown".
QString Direction(TParamType type) {
  switch (type) {
    case TParamType::ptInput: return QStringLiteral("input");
    case TParamType::ptOutput: return QStringLiteral("output");
    case TParamType::ptInputOutput: return QStringLiteral("input/output");
    case TParamType::ptResult: return QStringLiteral("result");
    case TParamType::ptUnknown: break;
  }
  return QStringLiteral("unknown");
}

// These rows are editable and Store writes them back; output and result rows stay read-only and
// are skipped by Store.
bool TakesInput(TParamType type) {
  return type == TParamType::ptInput || type == TParamType::ptInputOutput ||
         type == TParamType::ptUnknown;
}

}  // namespace

ParamGrid::ParamGrid(QWidget* parent) : QTableWidget(0, 4, parent) {
  setHorizontalHeaderLabels({tr("Parameter"), tr("Type"), tr("Direction"), tr("Value")});
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->hide();
}

// Names match case-insensitively and the first matching row wins. Rows with no name cell are
// passed over.
QTableWidgetItem* ParamGrid::ValueItem(const QString& name) const {
  for (int r = 0; r < rowCount(); ++r) {
    if (item(r, kName) && item(r, kName)->text().compare(name, Qt::CaseInsensitive) == 0) {
      return item(r, kValue);
    }
  }
  return nullptr;
}

// The values typed so far are saved by upper-cased name before the rows are rebuilt. For example,
// "Paris" typed for "City" reappears in the row of a new parameter "CITY". Names that are no
// longer present lose their values.
void ParamGrid::Load(const TParams& params, bool values_from_params) {
  QMap<QString, QString> typed;
  for (int r = 0; r < rowCount(); ++r) {
    if (item(r, kName) && item(r, kValue)) typed[item(r, kName)->text().toUpper()] = item(r, kValue)->text();
  }
  setRowCount(params.Count());
  for (int r = 0; r < params.Count(); ++r) {
    const TParam& p = params.Items(r);
    const QString name = QString::fromStdString(p.Name());
    // The name, type and direction cells are never editable.
    auto fixed = [](const QString& text) {
      auto* cell = new QTableWidgetItem(text);
      cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
      return cell;
    };
    setItem(r, kName, fixed(name));
    setItem(r, kType, fixed(QString::fromUtf8(protocol::FieldTypeName(p.DataType()).data())));
    setItem(r, kDirection, fixed(Direction(p.ParamType())));
    const QString value = values_from_params ? QString::fromStdString(p.AsString())
                                             : typed.value(name.toUpper());
    auto* cell = new QTableWidgetItem(value);
    // With values_from_params every value cell is read-only, whatever the direction.
    if (values_from_params || !TakesInput(p.ParamType())) cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
    setItem(r, kValue, cell);
  }
}

void ParamGrid::Store(TParams& params) const {
  for (int i = 0; i < params.Count(); ++i) {
    TParam& p = params.Items(i);
    // Output and result parameters keep their values, and so do parameters that have no row in the
    // grid.
    if (!TakesInput(p.ParamType())) continue;
    const QTableWidgetItem* cell = ValueItem(QString::fromStdString(p.Name()));
    if (!cell) continue;
    const std::string text = cell->text().toStdString();
    // An empty cell clears the parameter for every type, so the grid has no way to send an empty
    // string.
    if (text.empty()) {
      p.Clear();
      continue;
    }
    // Integer-like types are parsed as 64-bit integers and float-like types as floats, so "42" for
    // an ftInteger parameter is stored as the number 42. An unknown type goes through SetAsString,
    // and every other type keeps the text as a string value.
    switch (p.DataType()) {
      case TFieldType::ftSmallint: case TFieldType::ftInteger: case TFieldType::ftWord:
      case TFieldType::ftAutoInc:
        p.SetValue(protocol::StrToInt64(text));
        break;
      case TFieldType::ftFloat: case TFieldType::ftCurrency: case TFieldType::ftBCD:
        p.SetValue(protocol::StrToFloat(text));
        break;
      case TFieldType::ftUnknown:
        p.SetAsString(text);
        break;
      default:
        p.SetValue(text);
        break;
    }
  }
}

}  // namespace telvo::tools
