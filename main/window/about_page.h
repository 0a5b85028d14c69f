// The About page: drawn by the program itself over its own pictures, with
// the version and up to twelve links from the string table (texts 1000 to
// 1011: "size;caption#target", "%s" in the target standing for ExeDir).
#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

namespace qv {

struct AboutLink {
  int size = 11;    // font size in points
  QString caption;  // with its leading blanks (16 pixels of indent each)
  QString target;
};

// Link i (0 to 11) from text 1000 + i; a missing text gives size 11 and
// an empty caption and target.
AboutLink ParseAboutLink(int i);

// The target made usable: "%s" becomes the program directory; a plain path
// becomes a file URL.
QUrl AboutLinkUrl(const QString& target);

class AboutPage : public QWidget {
 public:
  static constexpr int kLinks = 12;

  explicit AboutPage(QWidget* parent = nullptr);

  // Link i's rectangle: from its place to the page's right and bottom edges.
  QRect AboutLinkRect(int i) const;
  int HoverLink() const { return hover_; }
  // What opens a link (the desktop's viewer unless a test replaces it).
  void SetOpener(std::function<void(const QUrl&)> opener) { opener_ = std::move(opener); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QFont LinkFont(int i, const AboutLink& link) const;
  void DrawAboutLinks(QPainter& p) const;
  void MouseMove(const QPoint& pos);

  QPixmap background_, makerLogo_, logo_;
  AboutLink links_[kLinks];
  int hover_ = -1;
  std::function<void(const QUrl&)> opener_;
};

}  // namespace qv
