// A spreadsheet workbook of one sheet, written as an .xlsx file through
// libxlsxwriter. The calls keep the spreadsheet object model the export is
// written against: columns and rows count from 1, ranges are first and last
// column and row, alignments, border indexes and line styles are the
// model's numbers. Everything is kept until Save, which writes the file.
// Texts are UTF-8.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::excel {

// HorizontalAlignment: 1 general, 2 left, 3 centre, 4 right.
// VerticalAlignment: 1 top, 2 centre, 3 bottom.
inline constexpr int kAlignLeft = 2, kAlignCenter = 3;
inline constexpr int kVAlignCenter = 2;
// Borders.Item: 1 left, 2 right, 3 top, 4 bottom (of every cell of a range).
inline constexpr int kBorderLeft = 1, kBorderRight = 2, kBorderTop = 3, kBorderBottom = 4;
// LineStyle: 0 none, 1 a continuous thin line.
inline constexpr int kLineContinuous = 1;

struct Range {
  int FirstCol, FirstRow, LastCol, LastRow;
};

class Sheet {
 public:
  void SetName(std::string name) { name_ = std::move(name); }
  // Columns: width in characters, and the alignment of their cells.
  void SetColumn(int col, double width, int horizontalAlignment);
  // A cell's text, and bold when `bold`.
  void SetCell(int col, int row, std::string text, bool bold = false);
  void Merge(const Range& r);
  void SetHorizontalAlignment(const Range& r, int v);
  void SetVerticalAlignment(const Range& r, int v);
  void SetWrapText(const Range& r, bool on);
  void SetNumberFormat(const Range& r, const std::string& format);
  void SetBorder(const Range& r, int index, int lineStyle);

  // Writes the workbook to `path` (which must not exist or is replaced);
  // false with `error` set when it could not be written.
  bool Save(const std::string& path, std::string* error) const;

 private:
  struct Cell {
    std::string Text;
    bool Bold = false;
    int HAlign = 0, VAlign = 0;
    bool Wrap = false;
    std::string NumberFormat;
    int Borders[5] = {};  // by index 1..4
  };
  struct Column {
    double Width = 0;
    int HAlign = 0;
  };
  Cell& At(int col, int row);
  template <class F>
  void ForEach(const Range& r, F&& f);

  std::string name_;
  std::map<int, Column> columns_;
  std::map<std::pair<int, int>, Cell> cells_;  // by (row, col)
  std::vector<Range> merges_;
};

}  // namespace qv::excel
