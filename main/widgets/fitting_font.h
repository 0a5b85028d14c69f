// Figures that must be read whole in a room of fixed width.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>

namespace qv {

// `text` with each digit replaced by the font's widest digit: the widest
// text of its form (most fonts draw all ten digits alike).
QString WidestForm(const QFontMetrics& fm, const QString& text);

// `base` when `text` fits `room` pixels in it; else `base` condensed, and
// only then smaller, as little as makes it fit.
QFont FittingFont(const QFont& base, const QString& text, int room);

// The least width of a window whose title bar shows its whole caption: the
// bar sets it in bold (`font` made bold) beside its icon and its buttons.
int WholeCaptionWidth(QFont font, const QString& caption);

}  // namespace qv
