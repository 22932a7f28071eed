// Simple vector glyphs: a plug for connect, a broken plug for disconnect, an "A" for font,
// a sheet for properties, a cylinder for the database configuration; round lamps for the
// row states.
#include "server/ui/images.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace telvo::server {
namespace {

// Tool glyphs are drawn on a square of this many pixels; DrawPlug and the properties sheet use
// absolute coordinates that assume it, and the tool bar's icon size is set to the same 28.
constexpr int kToolSize = 28;
constexpr int kRowSize = 16;

// A square pixmap cleared to transparent, so only the painted shapes show on any background.
QPixmap Blank(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  return pm;
}

// Draws with the caller's pen. The lid is a fifth of the height: for a 16 by 20 rectangle at y 4,
// cap is 4, the sides run from y 6 to 22 and the lower half-ellipse arc closes the body; the
// lighter lid is drawn last, over the body's top edge.
void DrawCylinder(QPainter& p, QRectF r, const QColor& fill) {
  const qreal cap = r.height() / 5;
  QPainterPath body;
  body.moveTo(r.left(), r.top() + cap / 2);
  body.lineTo(r.left(), r.bottom() - cap / 2);
  body.arcTo(QRectF(r.left(), r.bottom() - cap, r.width(), cap), 180, 180);
  body.lineTo(r.right(), r.top() + cap / 2);
  body.closeSubpath();
  p.setBrush(fill);
  p.drawPath(body);
  p.setBrush(fill.lighter(130));
  p.drawEllipse(QRectF(r.left(), r.top(), r.width(), cap));
}

// Coordinates fit the 28-pixel tool square; broken turns the body red, shortens the cable to end
// at x 21 and adds a red slash where it is cut.
void DrawPlug(QPainter& p, bool broken) {
  p.setPen(QPen(QColor(30, 30, 30), 1.5));
  p.setBrush(broken ? QColor(200, 60, 50) : QColor(40, 150, 60));
  // Plug body with two prongs on the left, cable on the right.
  p.drawRoundedRect(QRectF(9, 8, 9, 12), 2, 2);
  p.drawLine(QPointF(4, 11), QPointF(9, 11));
  p.drawLine(QPointF(4, 17), QPointF(9, 17));
  if (broken) {
    p.drawLine(QPointF(18, 14), QPointF(21, 14));
    p.setPen(QPen(QColor(200, 60, 50), 2));
    p.drawLine(QPointF(21, 9), QPointF(26, 19));
  } else {
    p.drawLine(QPointF(18, 14), QPointF(26, 14));
  }
}

}  // namespace

QIcon ToolImage(TToolImage which) {
  QPixmap pm = Blank(kToolSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  switch (which) {
    case TToolImage::kConnect:
      DrawPlug(p, false);
      break;
    case TToolImage::kDisconnect:
      DrawPlug(p, true);
      break;
    case TToolImage::kFont: {
      QFont f;
      f.setPixelSize(20);
      f.setBold(true);
      f.setFamily("serif");
      p.setFont(f);
      p.setPen(QColor(20, 40, 140));
      p.drawText(QRect(0, 0, kToolSize, kToolSize), Qt::AlignCenter, "A");
      break;
    }
    case TToolImage::kProperties:
      p.setPen(QPen(QColor(60, 60, 60), 1));
      p.setBrush(QColor(250, 250, 240));
      p.drawRect(QRectF(6, 3.5, 16, 21));
      p.setPen(QPen(QColor(90, 110, 160), 1.5));
      // Four ruled lines, at y 8, 12, 16 and 20.
      for (int y = 8; y <= 20; y += 4) p.drawLine(QPointF(9, y), QPointF(19, y));
      break;
    case TToolImage::kBde:
      p.setPen(QPen(QColor(40, 40, 60), 1));
      DrawCylinder(p, QRectF(6, 4, 16, 20), QColor(230, 180, 60));
      break;
  }
  return QIcon(pm);
}

QIcon RowImage(int index) {
  QPixmap pm = Blank(kRowSize);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Index 1 gives orange, every other value green.
  const QColor lamp = index == 1 ? QColor(235, 120, 20) : QColor(40, 170, 70);
  // The gradient centre at (6, 6) sits up and left of the lamp's centre (8, 8), which gives the
  // lamp a highlight.
  QRadialGradient g(QPointF(6, 6), 8);
  g.setColorAt(0, lamp.lighter(160));
  g.setColorAt(1, lamp);
  p.setPen(QPen(lamp.darker(150), 1));
  p.setBrush(g);
  p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  return QIcon(pm);
}

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pm = Blank(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn in a 32-unit design space and scaled: 0.5 for 16 pixels, 2 for 64; the three sizes let
    // the icon pick the nearest one.
    p.scale(size / 32.0, size / 32.0);
    p.setPen(QPen(QColor(20, 40, 90), 1));
    DrawCylinder(p, QRectF(4, 6, 18, 22), QColor(70, 120, 200));
    p.setBrush(QColor(240, 200, 60));
    p.drawEllipse(QRectF(17, 15, 12, 12));
    p.setPen(QPen(QColor(20, 40, 90), 2));
    p.drawLine(QPointF(20, 21), QPointF(26, 21));
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace telvo::server
