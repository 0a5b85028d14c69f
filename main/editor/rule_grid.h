// What the two rule pages share: a grid of rows that are the page's own
// records, painted grey while switched off, and the row of four buttons
// (add, edit, delete, on/off) that run the page's dialog in modes 0..3.
#pragma once

#include <QString>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/widgets/dgrid.h"

class QBoxLayout;
class QLineEdit;
class QPainter;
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

// The text of a switched-off row of a rule or filter grid: in italics, and
// grey on the grid's ground; on the selection it keeps the selection's own
// text colour, as grey on the highlight cannot be read.
void StyleSwitchedOffRow(QPainter& p, TDGridDrawState state);

// Widens each column of a rule grid to its widest text (never below the
// width it was made with), so an address or a port is never cut short.
void FitRuleColumns(TDGrid* grid);

// The same for rows of type Rule, with its cell and compare functions.
template <class Rule>
TDGrid* MakeRuleGrid(QWidget* parent, const char* name, std::vector<int> widths, int headerText,
                     QString (*cell)(const Rule&, int), int (*compare)(int, const Rule&, const Rule&)) {
  return MakeRuleGrid(parent, {name, std::move(widths), headerText,
                               [cell](void* row, int col) { return cell(*static_cast<Rule*>(row), col); },
                               [](void* row) { return static_cast<Rule*>(row)->Disabled != 0; },
                               [compare](int col, void* a, void* b) {
                                 return compare(col, *static_cast<Rule*>(a), *static_cast<Rule*>(b));
                               }});
}

// The panel's layout: the grid over the buttons, named by `names` (add,
// edit, delete, on/off), which call run(mode); a double click edits.
void LayOutRulePanel(QWidget* panel, TDGrid* grid, const char* const names[4],
                     const std::function<void(int mode)>& run);

class SettingsPage;
// Puts the panel into the page's layout at `at` and binds its filling to
// the page's; the page's saveRules and applyRules are the caller's.
void BindRulePanel(SettingsPage* page, QWidget* panel, int at, std::function<void()> fill);

// The dialogs' refusals: text 1330 + code shown, the control focused;
// returns the code.
int RefuseRuleField(QWidget* control, int code);
// A port 1..65535, or the number's message and false.
bool ReadRulePort(QLineEdit* edit, uint16_t& port);

// The row of the grid's current line, or null.
template <class Rule>
Rule* CurrentRule(TDGrid* grid) {
  const int row = grid->DataRow();
  return row >= 0 && row < grid->DataRowCount() ? static_cast<Rule*>(grid->Data(row)) : nullptr;
}

// Dialog modes 2 (delete, without a question) and 3 (switch on or off) on
// the current row: 1 when done, 2 without a current row.
template <class Rule>
int DeleteOrSwitchRule(int mode, TDGrid* grid, std::vector<std::unique_ptr<Rule>>& rows, Rule* row) {
  if (!row) return 2;
  if (mode == 3) {
    row->Disabled = row->Disabled ? 0 : 1;
    grid->viewport()->update();
    return 1;
  }
  grid->DeleteCurrentData();
  std::erase_if(rows, [&](const auto& p) { return p.get() == row; });
  grid->UpdateData();
  return 1;
}

// OK of a dialog: the image into the edited row, or into a new row when
// adding; the grid sorted with that row current.
template <class Rule>
void StoreRule(TDGrid* grid, std::vector<std::unique_ptr<Rule>>& rows, Rule* edited, const Rule& image) {
  Rule* target = edited;
  if (!target) {
    rows.push_back(std::make_unique<Rule>());
    target = rows.back().get();
    grid->AddData(target, true);  // the view grows by the row
  }
  *target = image;
  grid->SortData();
  FitRuleColumns(grid);
  for (int i = 0; i < grid->DataRowCount(); ++i)
    if (grid->Data(i) == target) grid->SetDataRow(i);
}

// The rules as lines of the file, sorted: two lists with the same lines
// hold the same rules, whatever their order and the file's spacing.
template <class List, class Line>
std::vector<std::string> SortedRuleLines(const List& rules, Line line) {
  std::vector<std::string> lines;
  for (const auto& rule : rules) lines.push_back(line(rule));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The rows shown anew, sorted, the first one current.
template <class Rule>
void ShowRules(TDGrid* grid, const std::vector<std::unique_ptr<Rule>>& rows) {
  grid->ClearData(false);
  for (const auto& row : rows) grid->AddData(row.get(), false);
  grid->SortData();
  grid->UpdateData();
  FitRuleColumns(grid);
  if (grid->DataRowCount() > 0) grid->SetDataRow(0);
}

}  // namespace qv
