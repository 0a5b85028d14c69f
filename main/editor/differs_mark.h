// A user whose values are not its group's stands out in the configuration
// tree and in its group's list of users: blue text, yellow while selected.
#pragma once

#include <QColor>
#include <QStyledItemDelegate>

class QListWidgetItem;
class QTreeWidgetItem;

namespace qv {

// The text of what differs from the group: in the tree, the users' list and
// on the check boxes of the user page and the restrictions dialog.
inline const QColor kDiffersTextColor{0, 0, 255};

void MarkDiffers(QTreeWidgetItem* item, bool differs);
void MarkDiffers(QListWidgetItem* item, bool differs);

// Set on a view whose items MarkDiffers marks: a selected marked item keeps
// its own colour (yellow) instead of the highlight text colour.
class DiffersDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace qv
