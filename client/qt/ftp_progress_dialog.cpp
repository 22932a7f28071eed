// Layout and repainting of the transfer dialog. The texts come ready-made from TfrmFTP, so
// the dialog only places them; it never talks to the FTP client itself.
#include "client/qt/ftp_progress_dialog.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <climits>

namespace telvo::client {
namespace {

// Converts with the explicit length, since the view need not be terminated.
QString Text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QFrame* ThinPanel(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A 32×32 pixmap of the widget style's standard icon.
QLabel* Picture(QWidget* parent, QStyle::StandardPixmap which) {
  auto* label = new QLabel(parent);
  label->setPixmap(parent->style()->standardIcon(which).pixmap(32, 32));
  return label;
}

}  // namespace

TFtpFormPaint MakeFtpFormPaint(const TFtpFormState& state, TFtpFormChange change) {
  // For fcInfo, only the newest info line is carried; for example, info {"a", "b"} gives new_line
  // "b".
  TFtpFormPaint paint{state, {}, change};
  if (change == TFtpFormChange::fcInfo && !state.info.empty()) paint.new_line = state.info.back();
  // The full log never travels in a paint; the dialog's own pane accumulates the lines.
  paint.state.info.clear();  // the dialog keeps its own pane
  return paint;
}

TelvoFtpProgressDialog::TelvoFtpProgressDialog(QWidget* parent) : QDialog(parent) {
  // A dialog frame without the buttons of its title bar: the transfer decides when it ends.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowTitle(Text(sFtpFormCaption));
  setFixedSize(TfrmFTP::kWidth, TfrmFTP::kHeight);

  auto* top = new QVBoxLayout(this);
  auto* pictures = new QHBoxLayout;
  pictures->addWidget(Picture(this, QStyle::SP_ComputerIcon));
  pictures->addStretch();
  pictures->addWidget(Picture(this, QStyle::SP_DriveNetIcon));
  top->addLayout(pictures);
  top->addWidget(ThinPanel(this));

  auto* grid = new QGridLayout;
  // Places the caption in column 0 and a named, mouse-selectable value label in column 1, then
  // returns that label for later updates.
  auto add_row = [&](int row, std::string_view caption, const char* name, const char* initial) {
    grid->addWidget(new QLabel(Text(caption), this), row, 0);
    auto* value = new QLabel(QString::fromUtf8(initial), this);
    value->setObjectName(QString::fromLatin1(name));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(value, row, 1);
    return value;
  };
  local_ = add_row(0, sFtpLocalCaption, "labLocal", "");
  remote_ = add_row(1, sFtpRemoteCaption, "labRemote", "");
  file_size_ = add_row(2, sFtpSizeCaption, "labFileSize", "0 Bytes");
  elapse_ = add_row(3, sFtpElapseCaption, "labElapse", "00m00s00ms");
  grid->setColumnStretch(1, 1);
  top->addLayout(grid);
  top->addWidget(ThinPanel(this));

  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("ProgressBar1"));
  bar_->setRange(0, 100);
  bar_->setValue(0);
  top->addWidget(bar_);
  top->addWidget(ThinPanel(this));

  info_ = new QPlainTextEdit(this);
  info_->setObjectName(QStringLiteral("RichEdit1"));
  info_->setReadOnly(true);
  // Beyond kInfoLines, the oldest lines are dropped from the pane.
  info_->setMaximumBlockCount(static_cast<int>(TfrmFTP::kInfoLines));
  top->addWidget(info_, 1);

  // Centred on the primary screen's available area, when there is a screen; otherwise the position
  // is left unchanged.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TelvoFtpProgressDialog::Apply(const TFtpFormPaint& paint) {
  const TFtpFormState& s = paint.state;
  // An info change only appends its line and leaves the labels and bar untouched.
  if (paint.change == TFtpFormChange::fcInfo) {
    info_->appendPlainText(Text(paint.new_line));
    return;
  }
  local_->setText(Text(s.local));
  remote_->setText(Text(s.remote));
  file_size_->setText(Text(s.file_size));
  elapse_->setText(Text(s.elapse));
  // A negative maximum counts as 0.
  const std::int64_t maximum = s.progress_max > 0 ? s.progress_max : 0;
  // Scales the range to fit an int. For example, a maximum of 5,000,000,000 gives a unit of
  // 5,000,000,000 / 2,147,483,647 + 1 = 3 and a range up to 1,666,666,666. The position is clamped
  // to the maximum before the same division.
  bar_unit_ = maximum > INT_MAX ? maximum / INT_MAX + 1 : 1;
  bar_->setRange(0, static_cast<int>(maximum / bar_unit_));
  bar_->setValue(static_cast<int>(std::min(s.progress_position, maximum) / bar_unit_));
  // The caption last: whoever watches it sees the labels of the same moment.
  setWindowTitle(Text(s.caption));
  // Showing happens once; a state with visible false never hides the dialog here.
  if (s.visible && !isVisible()) show();
}

}  // namespace telvo::client
