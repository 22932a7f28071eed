// The about box. The title is painted twice, the first time offset in grey, as a shadow.
#include "server/ui/about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "server/ui/images.h"

namespace telvo::server {
namespace {

// Paints the fixed title itself instead of using a label, so the same text can be drawn twice:
// once as a shadow and once on top.
class ShadowTitle : public QWidget {
 public:
  explicit ShadowTitle(QWidget* parent) : QWidget(parent) {
    setObjectName("lblTitle");
    QFont f = font();
    f.setPixelSize(30);
    f.setBold(true);
    f.setItalic(true);
    setFont(f);
    setMinimumSize(140, 44);
  }

 protected:
  // r is 3 px smaller on the right and bottom, so the grey copy shifted by (3,3) still ends at the
  // widget's edge. For a 200x44 widget, the blue text fills (0,0)-(197,41) and the grey fills
  // (3,3)-(200,44). Grey is drawn first so the blue covers it.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRect r = rect().adjusted(0, 0, -3, -3);
    p.setPen(QColor(150, 150, 150));
    p.drawText(r.translated(3, 3), Qt::AlignLeft | Qt::AlignVCenter, "Telvo");
    p.setPen(QColor(20, 50, 140));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, "Telvo");
  }
};

}  // namespace

// The text panel and button are created with the dialog as parent, so the dialog deletes them. The
// panel's text begins with kVersionLine.
AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent), memo_(new QTextEdit(this)), button1_(new QPushButton("&OK", this)) {
  setObjectName("FormTelvoAbout");
  setWindowTitle("About Telvo");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  memo_->setObjectName("RichEdit1");
  memo_->setReadOnly(true);
  memo_->setPlainText(QString(kVersionLine) +
                      "\n\nThe Telvo project\n"
                      "Three-tier database middleware: TelvoServer and the Telvo client "
                      "library.\n");
  memo_->setFixedHeight(110);
  button1_->setObjectName("Button1");
  button1_->setDefault(true);

  auto* picture = new QLabel(this);
  picture->setObjectName("Image1");
  picture->setPixmap(ApplicationIcon().pixmap(64, 64));
  auto* head = new QHBoxLayout;
  head->addWidget(picture);
  // Stretch factor 1 gives all spare width to the title, so the 64 px picture stays at its own
  // size.
  head->addWidget(new ShadowTitle(this), 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button1_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addWidget(memo_);
  layout->addLayout(buttons);
  setMinimumWidth(360);

  // OK ends the modal loop with Accepted.
  connect(button1_, &QPushButton::clicked, this, &AboutDialog::Button1Click);
}

// Returns the whole panel text, version line included.
QString AboutDialog::InfoText() const { return memo_->toPlainText(); }

void AboutDialog::Button1Click() { accept(); }

}  // namespace telvo::server
