#include "main/editor/rule_grid.h"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/strings.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"

namespace qv {

TDGrid* MakeRuleGrid(QWidget* parent, const RuleGridSpec& spec) {
  auto* grid = new TDGrid(parent);
  grid->setObjectName(QString::fromLatin1(spec.name));
  grid->SetColCount(static_cast<int>(spec.widths.size()));
  for (size_t i = 0; i < spec.widths.size(); ++i) grid->SetColWidths(static_cast<int>(i), spec.widths[i]);
  grid->SetOptions(grid->Options() | goRowFocusSelected);
  const int header = spec.headerText;
  auto cell = spec.cell;
  auto disabled = spec.disabled;
  grid->OnDrawCell = [header, cell, disabled](TDGrid&, TDGridDataCell& c, QPainter& p) {
    QString text;
    if (c.State & gdFixed) {
      text = ToQt(LoadStr(header + c.Col));
    } else if (c.Data) {
      text = cell(c.Data, c.Col);
      if (disabled(c.Data)) p.setPen(QColor(0x80, 0x80, 0x80));
    }
    p.drawText(c.Rect.adjusted(2, 0, -1, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
  };
  auto compare = spec.compare;
  grid->OnSortCompare = [compare](TDGrid&, int col, void* a, void* b) { return compare(col, a, b); };
  grid->OnChangeSelectCol = [](TDGrid& g, int) { g.SortData(); };
  grid->SetSelectCol(0);
  return grid;
}

QBoxLayout* MakeRuleButtons(QWidget* parent, TDGrid* grid, const char* const names[4],
                            const std::function<void(int mode)>& run) {
  static const int texts[4] = {111, 112, 113, 120};
  auto* row = new QHBoxLayout;
  for (int mode = 0; mode < 4; ++mode) {
    auto* button = new QPushButton(ToQt(LoadStr(texts[mode])), parent);
    button->setObjectName(QString::fromLatin1(names[mode]));
    QObject::connect(button, &QPushButton::clicked, parent, [run, mode] { run(mode); });
    row->addWidget(button);
  }
  row->addStretch(1);
  grid->OnDblClick = [run](TDGrid&) { run(1); };
  return row;
}

}  // namespace qv
