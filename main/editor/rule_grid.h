// What the two rule pages share: a grid of rows that are the page's own
// records, painted grey while switched off, and the row of four buttons
// (add, edit, delete, on/off) that run the page's dialog in modes 0..3.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QBoxLayout;
class QWidget;

namespace qv {

class TDGrid;

struct RuleGridSpec {
  const char* name;            // the grid's object name
  std::vector<int> widths;     // one per column
  int headerText;              // text of column 0; the others follow
  std::function<QString(void* row, int col)> cell;
  std::function<bool(void* row)> disabled;
  std::function<int(int col, void* a, void* b)> compare;
};

TDGrid* MakeRuleGrid(QWidget* parent, const RuleGridSpec& spec);

// The buttons, named by `names` (add, edit, delete, on/off), call run(mode);
// a double click on the grid edits.
QBoxLayout* MakeRuleButtons(QWidget* parent, TDGrid* grid, const char* const names[4],
                            const std::function<void(int mode)>& run);

}  // namespace qv
