#include "main/editor/differs_mark.h"

#include <QListWidgetItem>
#include <QTreeWidgetItem>

namespace qv {

namespace {

constexpr int kDiffersRole = Qt::UserRole + 40;
const QColor kDiffersSelectedText(255, 255, 0);

}  // namespace

void MarkDiffers(QTreeWidgetItem* item, bool differs) {
  item->setForeground(0, differs ? QBrush(kDiffersTextColor) : QBrush());
  item->setData(0, kDiffersRole, differs);
}

void MarkDiffers(QListWidgetItem* item, bool differs) {
  item->setForeground(differs ? QBrush(kDiffersTextColor) : QBrush());
  item->setData(kDiffersRole, differs);
}

void DiffersDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  if ((option->state & QStyle::State_Selected) && index.data(kDiffersRole).toBool())
    option->palette.setColor(QPalette::HighlightedText, kDiffersSelectedText);
}

}  // namespace qv
