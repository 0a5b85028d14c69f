// The connections tree page: clients, their sessions and connections as an
// indented list with icons and dotted connectors, drawn off-screen from a
// copy made under hMutexUsers (the page waits for nobody: a busy lock keeps
// the last picture). A click selects a row; a round action button then
// shows under it for six seconds and cuts the client off, ends the session
// or breaks the connection.
#pragma once

#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <cstdint>

#include "main/pages/tree/tree_rows.h"

class QScrollBar;

namespace qv {

// The rounded action button: its face picture stretched, its caption blue.
class TreeButton : public QPushButton {
 public:
  // Its captions for a client, a session and a connection.
  static constexpr int kCaptions[] = {25, 26, 27};

  explicit TreeButton(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap face_;
};

class TreePage : public QWidget {
 public:
  static constexpr int kRowHeight = 16;
  static constexpr int kButtonSeconds = 5;  // gone in the sixth handled second

  explicit TreePage(QWidget* parent = nullptr);

  void SetBackground(const QPixmap& picture);
  // Draws the tree into a picture of the page's size (the lock taken only
  // to copy the rows); false when the lock was busy and nothing was drawn.
  bool PaintConnectionTree(QPixmap& target, bool tryOnly);

  void ShowTreeButton(int y);
  void HideTreeButton();
  // Every handled second (the housekeeping).
  void TickTreeButton();
  void Button10Click();

  TreeLevel SelectedLevel() const { return selLevel_; }
  int TreeButtonAge() const { return buttonAge_; }
  TreeButton* Button10() const { return button_; }
  QScrollBar* SBTC() const { return scroll_; }
  // The rows drawn by the last paint.
  const TreeSnapshot& Shown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool IsSelected(const TreeRow& row) const;
  // The button's top for a selected row whose icon is at y: 50 pixels
  // below it, or as low as the page lets it be.
  int ButtonTop(int y) const;
  void Select(const TreeRow& row);

  QScrollBar* scroll_;
  TreeButton* button_;
  QPixmap icons_;
  QPixmap background_;
  QPixmap picture_;  // the last drawing, kept while the lock is busy
  TreeSnapshot shown_;
  bool clickWaiting_ = false;
  int clickY_ = 0;
  TreeLevel selLevel_ = kTreeNone;
  uint64_t selClient_ = 0, selSession_ = 0, selConn_ = 0;
  int buttonAge_ = -1;
};

}  // namespace qv
