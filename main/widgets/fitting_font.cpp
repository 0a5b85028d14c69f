#include "main/widgets/fitting_font.h"

namespace qv {

QString WidestForm(const QFontMetrics& fm, const QString& text) {
  QChar wide = u'0';
  for (char16_t d = u'1'; d <= u'9'; ++d)
    if (fm.horizontalAdvance(QChar(d)) > fm.horizontalAdvance(wide)) wide = QChar(d);
  QString s = text;
  for (QChar& c : s)
    if (c.isDigit()) c = wide;
  return s;
}

QFont FittingFont(const QFont& base, const QString& text, int room) {
  constexpr int kNarrowest = 62;  // per cent of the normal width
  constexpr qreal kSmallest = 6;  // points
  QFont f = base;
  for (int stretch = 100; stretch >= kNarrowest; stretch -= 2) {
    f.setStretch(stretch);
    if (QFontMetrics(f).horizontalAdvance(text) <= room) return f;
  }
  for (qreal size = base.pointSizeF() - 0.5; size >= kSmallest; size -= 0.5) {
    f.setPointSizeF(size);
    if (QFontMetrics(f).horizontalAdvance(text) <= room) return f;
  }
  return f;
}

int WholeCaptionWidth(QFont font, const QString& caption) {
  constexpr int kTitleBarRoom = 140;  // the icon, the buttons, margins
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(caption) + kTitleBarRoom;
}

}  // namespace qv
