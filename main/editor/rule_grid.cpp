/*
 * Builds the grids shared by the rule pages. MakeRuleGrid stores a copy of the spec in a child
 * object and wires the grid's drawing, cell text, sorting and header clicks to the spec's
 * functions. FitRuleColumns later finds that child to widen the columns. LayOutRulePanel and
 * BindRulePanel place the grid and its four buttons on a settings page, and the page's binding
 * only refills the grid. The two field helpers show a refusal and focus the control.
 */
#include "main/editor/rule_grid.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/editor/settings_pages.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"

namespace qv {

namespace {

// The grid's spec, kept beside it for fitting its columns.
class RuleGridSpecHolder : public QObject {
 public:
  RuleGridSpecHolder(const RuleGridSpec& spec, QObject* parent) : QObject(parent), spec(spec) {}
  RuleGridSpec spec;
};

}  // namespace

void FitRuleColumns(TDGrid* grid) {
  // The holder is looked up among the grid's children; a grid without one keeps its widths
  // unchanged.
  const RuleGridSpecHolder* holder = nullptr;
  for (const QObject* child : grid->children())
    if (const auto* h = dynamic_cast<const RuleGridSpecHolder*>(child)) holder = h;
  if (!holder) return;
  const RuleGridSpec& spec = holder->spec;
  const QFontMetrics metrics(grid->font());
  for (int col = 0; col < static_cast<int>(spec.widths.size()); ++col) {
    // Room for the cell's margins, and in the header for the sort mark.
    int w = std::max(spec.widths[static_cast<size_t>(col)],
                     metrics.horizontalAdvance(ToQt(LoadStr(spec.headerText + col))) + 16);
    for (int row = 0; row < grid->DataRowCount(); ++row)
      w = std::max(w, metrics.horizontalAdvance(spec.cell(grid->Data(row), col)) + 6);
    grid->SetColWidths(col, w);
  }
}

void StyleSwitchedOffRow(QPainter& p, TDGridDrawState state) {
  if (!(state & gdSelected)) p.setPen(QColor(0x80, 0x80, 0x80));
  QFont font = p.font();
  font.setItalic(true);
  p.setFont(font);
}

TDGrid* MakeRuleGrid(QWidget* parent, const RuleGridSpec& spec) {
  auto* grid = new TDGrid(parent);
  new RuleGridSpecHolder(spec, grid);
  grid->setObjectName(QString::fromLatin1(spec.name));
  grid->SetColCount(static_cast<int>(spec.widths.size()));
  for (size_t i = 0; i < spec.widths.size(); ++i) grid->SetColWidths(static_cast<int>(i), spec.widths[i]);
  // Selecting a cell selects its whole row.
  grid->SetOptions(grid->Options() | goRowFocusSelected);
  const int header = spec.headerText;
  auto cell = spec.cell;
  auto disabled = spec.disabled;
  // The header row shows text headerText + column; a body cell without a row pointer shows
  // nothing.
  const auto text = [header, cell](const TDGridDataCell& c) {
    if (c.State & gdFixed) return ToQt(LoadStr(header + c.Col));
    return c.Data ? cell(c.Data, c.Col) : QString();
  };
  grid->OnDrawCell = [text, disabled](TDGrid&, TDGridDataCell& c, QPainter& p) {
    // Only body rows that the spec reports as disabled are restyled; the header keeps the
    // painter's pen and font.
    if (!(c.State & gdFixed) && c.Data && disabled(c.Data)) StyleSwitchedOffRow(p, c.State);
    p.drawText(c.Rect.adjusted(2, 0, -1, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text(c));
  };
  grid->OnCellText = [text](TDGrid&, const TDGridDataCell& c) { return text(c); };
  auto compare = spec.compare;
  grid->OnSortCompare = [compare](TDGrid&, int col, void* a, void* b) { return compare(col, a, b); };
  // Clicking a column header re-sorts by that column; column 0 is the sort column at the start.
  grid->OnChangeSelectCol = [](TDGrid& g, int) { g.SortData(); };
  grid->SetSelectCol(0);
  return grid;
}

void LayOutRulePanel(QWidget* panel, TDGrid* grid, const char* const names[4],
                     const std::function<void(int mode)>& run) {
  // Text ids of the add, edit, delete and on/off buttons, in mode order 0 to 3.
  static const int texts[4] = {111, 112, 113, 120};
  auto* row = new QHBoxLayout;
  for (int mode = 0; mode < 4; ++mode) {
    auto* button = new QPushButton(ToQt(LoadStr(texts[mode])), panel);
    button->setObjectName(QString::fromLatin1(names[mode]));
    QObject::connect(button, &QPushButton::clicked, panel, [run, mode] { run(mode); });
    row->addWidget(button);
  }
  row->addStretch(1);
  // A double click runs mode 1, edit.
  grid->OnDblClick = [run](TDGrid&) { run(1); };
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(grid, 1);
  layout->addLayout(row);
}

void BindRulePanel(SettingsPage* page, QWidget* panel, int at, std::function<void()> fill) {
  auto* layout = static_cast<QBoxLayout*>(page->layout());
  layout->insertWidget(at, panel, 1);
  // The grid takes the page's height; the stretch below the form gives up its share.
  layout->setStretch(layout->count() - 1, 0);
  // The binding only refills the grid: its check always passes and its store writes nothing, so
  // the rows reach the settings only through the caller's own hooks.
  page->Bindings().push_back({[fill](const SysSettings&) { fill(); }, [] { return true; },
                              [](SysSettings&, const SysSettings&, std::vector<ProfileWrite>&) {}});
}

int RefuseRuleField(QWidget* control, int code) {
  // Code 1 shows text 1331 and code 2 shows text 1332.
  QMessageBox::warning(control->window(), ToQt(kAppTitle), ToQt(LoadStr(1330 + code)));
  control->setFocus();
  return code;
}

bool ReadRulePort(QLineEdit* edit, uint16_t& port) {
  const auto v = EditTextToInt(FromQt(edit->text()));
  // 0, anything above 65535 and text that is not a number are all refused.
  if (!v || *v < 1 || *v > 65535) return RefuseNumber(edit);
  port = static_cast<uint16_t>(*v);
  return true;
}

}  // namespace qv
