// The data grid offscreen: one full repaint of a 1000 x 700 grid window over
// 100,000 items whose page draws a text per cell, and sorting the 100,000
// items by a column.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <memory>
#include <random>
#include <vector>

#include "main/widgets/dgrid.h"

namespace {

using namespace qv;

// The item each grid row points to: key is what the rows sort by, and text is what a cell draws.
struct Row {
  int key;
  QString text;
};

// The offscreen platform is set before the QApplication is built, and argc and argv are static
// because they must outlive it.
QApplication& App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench-grid";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

struct Fixture {
  Fixture() {
    // A fixed seed gives the same 100,000 keys, from 0 to 999,999, on every run.
    std::mt19937 rng(7);
    rows.resize(100000);
    for (auto& r : rows) {
      r.key = static_cast<int>(rng() % 1000000);
      r.text = QString::number(r.key);
    }
    grid.SetColCount(7);
    grid.resize(1000, 700);
    grid.OnDrawCell = [](TDGrid&, TDGridDataCell& c, QPainter& p) {
      if (c.Data) p.drawText(c.Rect.adjusted(2, 0, 0, 0), Qt::AlignVCenter, static_cast<Row*>(c.Data)->text);
    };
    // The comparison returns -1, 0 or 1 by key: for example, keys 5 and 9 give -1.
    grid.OnSortCompare = [](TDGrid&, int, void* a, void* b) {
      const int x = static_cast<Row*>(a)->key, y = static_cast<Row*>(b)->key;
      return x < y ? -1 : x > y ? 1 : 0;
    };
    grid.show();
  }
  // Members are built in declaration order, so this one makes the QApplication exist before the
  // TDGrid below.
  struct AppFirst {
    AppFirst() { App(); }
  } app;  // before any widget
  std::vector<Row> rows;
  TDGrid grid;
};

void BM_Repaint(benchmark::State& state) {
  Fixture f;
  // The rows are added and updated once before the loop, so the loop times only the render.
  for (auto& r : f.rows) f.grid.AddData(&r, false);
  f.grid.UpdateData();
  QImage image(f.grid.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) f.grid.render(&image);
}
BENCHMARK(BM_Repaint)->Unit(benchmark::kMillisecond);

void BM_Sort100k(benchmark::State& state) {
  Fixture f;
  std::mt19937 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    // With timing paused, the rows are cleared, shuffled with seed 11 into a new order and added
    // again, so only UpdateData's sort is timed.
    f.grid.ClearData(false);
    std::shuffle(f.rows.begin(), f.rows.end(), rng);
    for (auto& r : f.rows) f.grid.AddData(&r, false);
    f.grid.SetSelectCol(0);
    state.ResumeTiming();
    f.grid.UpdateData();
  }
}
BENCHMARK(BM_Sort100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
