// ClockLabel: a status-bar panel that shows the local date and time, refreshed by its own
// timer. The main window puts one in its status bar with black text.
#pragma once

#include <QLabel>
#include <QTimer>

namespace telvo::server {

// A framed label whose caption is the current time "yyyy/mm/dd hh:nn:ss". Owns its timer
// (a child object). GUI thread only, like every widget.
class ClockLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(int ClockInterval READ ClockInterval WRITE SetClockInterval)
  Q_PROPERTY(bool ClockEnabled READ ClockEnabled WRITE SetClockEnabled)

 public:
  static constexpr int kDefaultInterval = 1000;
  // 16767272 as a BGR colour value: red 40, green 217, blue 255.
  static constexpr int kDefaultRed = 40, kDefaultGreen = 217, kDefaultBlue = 255;

  explicit ClockLabel(QWidget* parent = nullptr);

  // Milliseconds between ticks; values below 1 are taken as 1.
  int ClockInterval() const { return timer_.interval(); }
  void SetClockInterval(int ms);
  bool ClockEnabled() const { return timer_.isActive(); }
  void SetClockEnabled(bool enabled);

  // The text colour of the caption.
  void SetFontColor(const QColor& color);

  // The caption format, in Qt's date-time notation.
  static QString CaptionFor(const QDateTime& when);

 Q_SIGNALS:
  void Ticked();

 private:
  void ClockTick();

  QTimer timer_;
};

}  // namespace telvo::server
