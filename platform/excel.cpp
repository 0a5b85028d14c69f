/*
 * Collects one worksheet in memory and writes it with libxlsxwriter in Save. Cells live in a map
 * keyed by row then column, 1-based, and At creates each one on first touch. Every range setter
 * goes through ForEach, so it creates every cell in its range. Save sets column widths, then
 * writes the cells in row order, writing each merged range once from its top-left cell; Formats
 * shares one format object per distinct look. Errors are remembered, the workbook is still closed,
 * and the last error is reported.
 */
#include "platform/excel.h"

#include <locale.h>
#include <xlsxwriter.h>

namespace qv::excel {

void Sheet::SetColumn(int col, double width, int horizontalAlignment) {
  columns_[col] = {width, horizontalAlignment};
}

Sheet::Cell& Sheet::At(int col, int row) {
  // The key puts the row first, so iterating cells_ visits the sheet row by row.
  auto [it, added] = cells_.try_emplace({row, col});
  // A new cell takes its column's alignment, as a spreadsheet's does.
  if (added) it->second.HAlign = columns_.count(col) ? columns_[col].HAlign : 0;
  return it->second;
}

template <class F>
void Sheet::ForEach(const Range& r, F&& f) {
  for (int row = r.FirstRow; row <= r.LastRow; ++row)
    for (int col = r.FirstCol; col <= r.LastCol; ++col) f(At(col, row));
}

void Sheet::SetCell(int col, int row, std::string text, bool bold) {
  Cell& c = At(col, row);
  // A cell holds at most 32,767 characters; a longer text (a URL of the
  // logs) would fail the whole workbook, so it is cut there.
  constexpr size_t kMaxCellChars = 32767;
  // Counts UTF-8 characters by skipping continuation bytes. The cut falls at the lead byte of
  // character 32,768, so no character is split; for example, 32,767 two-byte characters keep
  // 65,534 bytes.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (++chars > kMaxCellChars) {
      text.resize(i);
      break;
    }
  }
  c.Text = std::move(text);
  // Bold only ever turns on: a later SetCell without bold keeps it.
  c.Bold = c.Bold || bold;
}

void Sheet::Merge(const Range& r) {
  merges_.push_back(r);
  // Creates every cell of the range, so Save finds the top-left cell even when no text was set
  // there, and the other cells can be skipped.
  ForEach(r, [](Cell&) {});
}
void Sheet::SetHorizontalAlignment(const Range& r, int v) {
  ForEach(r, [v](Cell& c) { c.HAlign = v; });
}
void Sheet::SetVerticalAlignment(const Range& r, int v) {
  ForEach(r, [v](Cell& c) { c.VAlign = v; });
}
void Sheet::SetWrapText(const Range& r, bool on) {
  ForEach(r, [on](Cell& c) { c.Wrap = on; });
}
void Sheet::SetNumberFormat(const Range& r, const std::string& format) {
  ForEach(r, [&format](Cell& c) { c.NumberFormat = format; });
}
void Sheet::SetBorder(const Range& r, int index, int lineStyle) {
  // Indices outside 1 to 4 are ignored; Formats reads the same four slots.
  if (index < 1 || index > 4) return;
  ForEach(r, [index, lineStyle](Cell& c) { c.Borders[index] = lineStyle; });
}

namespace {

// Any value not listed maps to no alignment.
uint8_t HAlignOf(int v) {
  switch (v) {
    case 2: return LXW_ALIGN_LEFT;
    case 3: return LXW_ALIGN_CENTER;
    case 4: return LXW_ALIGN_RIGHT;
    default: return LXW_ALIGN_NONE;
  }
}

uint8_t VAlignOf(int v) {
  switch (v) {
    case 1: return LXW_ALIGN_VERTICAL_TOP;
    case 2: return LXW_ALIGN_VERTICAL_CENTER;
    case 3: return LXW_ALIGN_VERTICAL_BOTTOM;
    default: return LXW_ALIGN_NONE;
  }
}

// Only a continuous line becomes a thin border; every other style gives none.
uint8_t LineOf(int style) { return style == kLineContinuous ? LXW_BORDER_THIN : LXW_BORDER_NONE; }

// One format per distinct look.
class Formats {
 public:
  explicit Formats(lxw_workbook* wb) : wb_(wb) {}
  lxw_format* Get(bool bold, int hAlign, int vAlign, bool wrap, const std::string& numberFormat,
                  const int* borders) {
    // The key joins every attribute, so cells that look alike share one format. A null borders
    // pointer keys as four zeros, which looks the same as all-zero borders.
    std::string key = std::to_string(bold) + "|" + std::to_string(hAlign) + "|" + std::to_string(vAlign) + "|" +
                      std::to_string(wrap) + "|" + numberFormat;
    for (int i = 1; i <= 4; ++i) key += "|" + std::to_string(borders ? borders[i] : 0);
    auto it = made_.find(key);
    if (it != made_.end()) return it->second;
    lxw_format* f = workbook_add_format(wb_);
    if (bold) format_set_bold(f);
    if (hAlign) format_set_align(f, HAlignOf(hAlign));
    if (vAlign) format_set_align(f, VAlignOf(vAlign));
    if (wrap) format_set_text_wrap(f);
    if (!numberFormat.empty()) format_set_num_format(f, numberFormat.c_str());
    if (borders) {
      format_set_left(f, LineOf(borders[kBorderLeft]));
      format_set_right(f, LineOf(borders[kBorderRight]));
      format_set_top(f, LineOf(borders[kBorderTop]));
      format_set_bottom(f, LineOf(borders[kBorderBottom]));
    }
    made_[key] = f;
    return f;
  }

 private:
  lxw_workbook* wb_;
  std::map<std::string, lxw_format*> made_;
};

// libxlsxwriter prints its numbers (column widths, page margins) with
// printf, which follows LC_NUMERIC, and the window takes the desktop's
// locale: a comma-decimal one would write "24,14", which no reader takes.
// The file is written with "C" numbers on this thread only; other threads
// and the other categories keep their locale.
class CNumbersOnThisThread {
 public:
  CNumbersOnThisThread() {
    // On success newlocale takes over base, so base is freed only when newlocale fails.
    if (locale_t base = duplocale(uselocale(nullptr))) {
      c_ = newlocale(LC_NUMERIC_MASK, "C", base);
      if (!c_) freelocale(base);
    }
    // previous_ is set only when the switch happened; the destructor restores it only in that
    // case.
    if (c_) previous_ = uselocale(c_);
  }
  ~CNumbersOnThisThread() {
    if (!c_) return;
    uselocale(previous_);
    freelocale(c_);
  }
  CNumbersOnThisThread(const CNumbersOnThisThread&) = delete;
  CNumbersOnThisThread& operator=(const CNumbersOnThisThread&) = delete;

 private:
  locale_t c_ = nullptr;
  locale_t previous_ = nullptr;
};

}  // namespace

bool Sheet::Save(const std::string& path, std::string* error) const {
  // The guard lasts through workbook_close, which is where the file is actually written.
  const CNumbersOnThisThread numbers;
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  // An empty name lets the library pick its default sheet name.
  lxw_worksheet* ws = workbook_add_worksheet(wb, name_.empty() ? nullptr : name_.c_str());
  lxw_error failed = ws ? LXW_NO_ERROR : LXW_ERROR_MEMORY_MALLOC_FAILED;
  Formats formats(wb);
  for (const auto& [col, c] : columns_) {
    if (!ws) break;
    lxw_format* f = formats.Get(false, c.HAlign, 0, false, "", nullptr);
    // Columns are 1-based here and 0-based in the library.
    const lxw_error e = worksheet_set_column(ws, static_cast<lxw_col_t>(col - 1), static_cast<lxw_col_t>(col - 1),
                                             c.Width, f);
    if (e != LXW_NO_ERROR) failed = e;
  }
  const auto formatOf = [&formats](const Cell& c) {
    return formats.Get(c.Bold, c.HAlign, c.VAlign, c.Wrap, c.NumberFormat, c.Borders);
  };
  const auto mergedAt = [this](int col, int row) {
    for (const Range& r : merges_)
      if (row >= r.FirstRow && row <= r.LastRow && col >= r.FirstCol && col <= r.LastCol) return &r;
    return static_cast<const Range*>(nullptr);
  };
  for (const auto& [at, c] : cells_) {
    if (!ws) break;
    const auto row = static_cast<lxw_row_t>(at.first - 1);
    const auto col = static_cast<lxw_col_t>(at.second - 1);
    const Range* m = mergedAt(at.second, at.first);
    lxw_error e = LXW_NO_ERROR;
    // Cells inside a merge other than its top-left one are skipped; the top-left cell writes the
    // whole range with its own text and format.
    if (m && (m->FirstCol != at.second || m->FirstRow != at.first)) continue;  // written with its range
    if (m)
      e = worksheet_merge_range(ws, row, col, static_cast<lxw_row_t>(m->LastRow - 1),
                                static_cast<lxw_col_t>(m->LastCol - 1), c.Text.c_str(), formatOf(c));
    else if (c.Text.empty())
      e = worksheet_write_blank(ws, row, col, formatOf(c));
    else
      e = worksheet_write_string(ws, row, col, c.Text.c_str(), formatOf(c));
    if (e != LXW_NO_ERROR) failed = e;
  }
  // The workbook is closed even after errors; its close error is reported only when nothing failed
  // before it.
  const lxw_error closed = workbook_close(wb);
  if (failed == LXW_NO_ERROR) failed = closed;
  if (failed != LXW_NO_ERROR && error) *error = lxw_strerror(failed);
  return failed == LXW_NO_ERROR;
}

}  // namespace qv::excel
