"""Prints what an .xlsx workbook holds, one fact a line, as openpyxl reads it:
   sheet NAME
   merged RANGE            (sorted)
   width COL WIDTH         (2 decimals)
   margins L R T B H F     (the page margins, 2 decimals)
   COORD key=value ...     for every cell with a value, a border or a format
Used by the export's tests: python3 read_workbook.py FILE"""
import sys

import openpyxl


def side(s):
    return s.style if s is not None and s.style else "-"


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    ws = wb.worksheets[0]
    print("sheets", len(wb.worksheets))
    print("sheet", ws.title)
    for r in sorted(str(m) for m in ws.merged_cells.ranges):
        print("merged", r)
    for col, dim in sorted(ws.column_dimensions.items()):
        if dim.width:
            print("width", col, "%.2f" % dim.width)
    m = ws.page_margins
    print("margins", " ".join("%.2f" % v for v in (m.left, m.right, m.top, m.bottom, m.header, m.footer)))
    for row in ws.iter_rows():
        for c in row:
            b = c.border
            borders = "".join(k for k, s in (("L", b.left), ("R", b.right), ("T", b.top), ("B", b.bottom))
                              if side(s) == "thin")
            if c.value is None and not borders and c.number_format == "General":
                continue
            a = c.alignment
            print(c.coordinate, "value=%r" % (c.value,), "bold=%d" % bool(c.font.b),
                  "h=%s" % a.horizontal, "v=%s" % a.vertical, "wrap=%d" % bool(a.wrap_text),
                  "format=%s" % c.number_format, "borders=%s" % (borders or "-"))


main()
