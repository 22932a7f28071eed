// The clock panel's tick: one caption update per timer interval. The caption is filled at
// construction as well, so the panel never shows blank for its first interval.
#include "server/ui/clock_label.h"

#include <QDateTime>

namespace telvo::server {

ClockLabel::ClockLabel(QWidget* parent) : QLabel(parent), timer_(this) {
  setObjectName("ZedudeDu");
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setAlignment(Qt::AlignCenter);
  timer_.setInterval(kDefaultInterval);
  connect(&timer_, &QTimer::timeout, this, &ClockLabel::ClockTick);
  SetFontColor(QColor(kDefaultRed, kDefaultGreen, kDefaultBlue));
  setText(CaptionFor(QDateTime::currentDateTime()));
  timer_.start();
}

void ClockLabel::SetClockInterval(int ms) { timer_.setInterval(ms < 1 ? 1 : ms); }

void ClockLabel::SetClockEnabled(bool enabled) {
  if (enabled) {
    timer_.start();
  } else {
    timer_.stop();
  }
}

void ClockLabel::SetFontColor(const QColor& color) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, color);
  setPalette(pal);
}

QString ClockLabel::CaptionFor(const QDateTime& when) {
  return when.toString("yyyy/MM/dd hh:mm:ss");
}

void ClockLabel::ClockTick() {
  setText(CaptionFor(QDateTime::currentDateTime()));
  Q_EMIT Ticked();
}

}  // namespace telvo::server
