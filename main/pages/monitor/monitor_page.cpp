#include "main/pages/monitor/monitor_page.h"

#include <QCheckBox>
#include <QCursor>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/scan.h"
#include "core/strings.h"
#include "core/url.h"
#include "main/editor/filter_editor.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"

namespace qv {

namespace {

constexpr int kLoginField = 2;
constexpr int kUrlField = 10;
constexpr int kInitialWidth = 587;
constexpr int kRowHeight = 14;

// Start of field n of a ", "-separated line, or npos.
size_t FieldStart(std::string_view line, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = line.find(',', pos);
    if (pos == std::string_view::npos) return pos;
    ++pos;
  }
  while (pos < line.size() && line[pos] == ' ') ++pos;
  return pos;
}

}  // namespace

std::string MonitorLineLogin(std::string_view line) {
  const size_t begin = FieldStart(line, kLoginField);
  if (begin == std::string_view::npos) return {};
  size_t end = line.find(',', begin);
  if (end == std::string_view::npos) end = line.size();
  while (end > begin && line[end - 1] == ' ') --end;
  return std::string(line.substr(begin, end - begin));
}

std::string MonitorLineUrl(std::string_view line) {
  const size_t begin = FieldStart(line, kUrlField);
  return begin == std::string_view::npos ? std::string() : std::string(line.substr(begin));
}

std::string MonitorFilterPattern(std::string_view shown) {
  // The URL as the filters see it: the credentials (the masked password
  // with them) and the query are not part of it.
  const std::string url = UrlWithoutCredentialsAndQuery(shown);
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < url.size(); ++units) {
    if (units == kMaxMonitorPattern) {
      out += '*';
      break;
    }
    if (url[i] == '\\' && i + 3 < url.size() && url[i + 1] == 'x' && HexDigit(url[i + 2]) >= 0 &&
        HexDigit(url[i + 3]) >= 0) {
      out += '?';  // one byte of the request, shown escaped
      i += 4;
    } else {
      const char c = url[i++];
      out += c == '*' || c == ',' || c == ';' ? '?' : c;
    }
  }
  return out;
}

std::vector<qreal> CharAdvances(const QFont& font) {
  const QFontMetricsF metrics(font);
  std::string bytes(256, '\0');
  for (int c = 0; c < 256; ++c) bytes[static_cast<size_t>(c)] = static_cast<char>(c);
  const QString all = ToQt(bytes);  // one UTF-16 unit each
  std::vector<qreal> advance(256);
  for (int c = 0; c < 256; ++c) advance[static_cast<size_t>(c)] = metrics.horizontalAdvance(all[c]);
  return advance;
}

void DrawShownText(QPainter& p, const QRect& cell, const QRect& shown, std::string_view text,
                   const std::vector<qreal>& advance) {
  constexpr int kIndent = 2;
  // Characters this far outside the view are still drawn, so a glyph cut
  // by the edge and its neighbours' kerning look as in the whole line.
  constexpr qreal kSlack = 48;
  const auto width = [&](size_t i) { return advance[static_cast<unsigned char>(text[i])]; };
  qreal x = cell.left() + kIndent;
  size_t begin = 0;
  while (begin < text.size() && x + width(begin) < shown.left() - kSlack) x += width(begin++);
  size_t end = begin;
  for (qreal right = x; end < text.size() && right <= shown.right() + kSlack; ++end) right += width(end);
  const QRectF room(x, cell.top(), cell.right() + 1 - x, cell.height());
  p.drawText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ToQt(text.substr(begin, end - begin)));
}

MonitorPage::MonitorPage(TFormFilter* filterForm, QWidget* parent) : QWidget(parent), filterForm_(filterForm) {
  setObjectName(QStringLiteral("TabMonitor"));
  auto tool = [this](const char* name, int hint) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(ToQt(LoadStr(hint)));
    b->setAccessibleName(b->toolTip());
    b->setAutoRaise(true);
    return b;
  };
  stop_ = tool("SbMonitorStop", 115);
  stop_->setCheckable(true);
  stop_->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
  clear_ = tool("SbMonitorClear", 114);
  clear_->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
  addFilter_ = tool("SbMonitorAddFlt", 808);
  addFilter_->setText(ToQt(LoadStr(808)));
  addFilter_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  addFilter_->setEnabled(false);
  url_ = new QLineEdit(this);
  url_->setObjectName(QStringLiteral("EdMonitorUrl"));
  url_->setReadOnly(true);

  auto* bar = new QHBoxLayout;
  bar->addWidget(stop_);
  bar->addWidget(clear_);
  bar->addWidget(new QLabel(QStringLiteral("URL:"), this));
  bar->addWidget(url_, 1);
  bar->addWidget(addFilter_);

  static const char* const kBoxNames[kMonitorFlagCount] = {"CbMonitorHttp",  "CbMonitorFtp",     "CbMonitorSmtp",
                                                          "CbMonitorPop",   "CbMonitorSocks",   "CbMonitorPortMap",
                                                          "CbMonitorDns"};
  static const char* const kBoxCaptions[kMonitorFlagCount] = {"HTTP", "FTP", "SMTP", "POP3", "SOCKS5", "PortMap", "DNS"};
  auto* flags = new QHBoxLayout;
  for (int i = 0; i < kMonitorFlagCount; ++i) {
    boxes_[i] = new QCheckBox(QString::fromLatin1(kBoxCaptions[i]), this);
    boxes_[i]->setObjectName(QString::fromLatin1(kBoxNames[i]));
    boxes_[i]->setChecked(MonitorFlags[i].load());
    connect(boxes_[i], &QCheckBox::clicked, this, [this, i] { CbMonitorClick(i); });
    flags->addWidget(boxes_[i]);
  }
  flags->addStretch(1);

  grid_ = new TDGrid(this);
  grid_->setObjectName(QStringLiteral("DGMonitor"));
  grid_->SetColCount(1);
  grid_->SetHeadRowHeight(0);
  // Rows of 14 pixels whole: a font taller than a row's room (less its
  // line) is made smaller until it fits, or an underscore would fall off.
  QFont font = grid_->font();
  while (QFontMetrics(font).height() > kRowHeight - 1 && font.pointSizeF() > 6) font.setPointSizeF(font.pointSizeF() - 0.5);
  grid_->setFont(font);
  grid_->SetBodyRowHeight(kRowHeight);
  grid_->SetColWidths(0, kInitialWidth);
  grid_->SetBackGroundMode(bgmStretch);
  grid_->OnDrawCell = [this](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    if (cell.Data)
      DrawShownText(p, cell.Rect, grid_->viewport()->rect(), static_cast<const tagMonitorS*>(cell.Data)->Text,
                    Advances());
  };
  grid_->OnCellText = [](TDGrid&, const TDGridDataCell& cell) {
    return cell.Data ? ToQt(static_cast<const tagMonitorS*>(cell.Data)->Text) : QString();
  };
  grid_->OnClick = [this](TDGrid&) { DGMonitorClick(); };
  grid_->OnMouseDown = [this](TDGrid&, Qt::MouseButton b, Qt::KeyboardModifiers, int x, int y) {
    DGMonitorMouseDown(b, x, y);
  };

  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("PM4"));
  QAction* n41 = menu_->addAction(ToQt(LoadStr(114)));
  n41->setObjectName(QStringLiteral("N41"));
  n42_ = menu_->addAction(ToQt(LoadStr(115)));
  n42_->setObjectName(QStringLiteral("N42"));
  n42_->setCheckable(true);
  menu_->addSeparator();
  n43_ = menu_->addAction(ToQt(LoadStr(808)));
  n43_->setObjectName(QStringLiteral("N43"));
  n43_->setEnabled(false);
  connect(n41, &QAction::triggered, this, [this] { SbMonitorClearClick(); });
  connect(n42_, &QAction::triggered, this, [this] { SbMonitorStopClick(); });
  // Queued: the dialog's loop must not run inside the menu's.
  connect(n43_, &QAction::triggered, this, [this] { SbMonitorAddFltClick(); }, Qt::QueuedConnection);
  connect(stop_, &QToolButton::clicked, this, [this] { SbMonitorStopClick(); });
  connect(clear_, &QToolButton::clicked, this, [this] { SbMonitorClearClick(); });
  connect(addFilter_, &QToolButton::clicked, this, [this] { SbMonitorAddFltClick(); });

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  box->addLayout(bar);
  box->addWidget(grid_, 1);
  box->addLayout(flags);

  // A busy gateway sends many lines a second: the grid shows them in
  // batches, so a line costs an append and the page paints a few times a
  // second at most.
  flush_.setSingleShot(true);
  connect(&flush_, &QTimer::timeout, this, [this] { FlushLines(); });
  // Producers call on the main thread; a stray caller elsewhere is moved there.
  SetMonitorSink([this](const std::string& line) {
    if (QThread::currentThread() == thread()) {
      AddMonitorLine(line);
    } else {
      QMetaObject::invokeMethod(this, [this, line] { AddMonitorLine(line); }, Qt::QueuedConnection);
    }
  });
}

MonitorPage::~MonitorPage() {
  SetMonitorSink({});
  grid_->ClearData(false);
}

const tagMonitorS* MonitorPage::Line(int i) const {
  return i >= 0 && i < LineCount() ? lines_[static_cast<size_t>(i)].get() : nullptr;
}

const std::vector<qreal>& MonitorPage::Advances() {
  const QFont font = grid_->font();
  if (advance_.empty() || font != advanceFont_) {
    advance_ = CharAdvances(font);
    advanceFont_ = font;
  }
  return advance_;
}

int MonitorPage::TextWidth(const std::string& text) {
  const std::vector<qreal>& advance = Advances();
  qreal sum = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The table has every byte the line can show (one character each); a
    // control, which a line should not hold, is laid out by Qt.
    if (c < 0x20) return grid_->fontMetrics().horizontalAdvance(ToQt(text));
    sum += advance[c];
  }
  return static_cast<int>(std::ceil(sum));
}

void MonitorPage::FitColumn() {
  int widest = 0;
  for (const auto& l : lines_) widest = std::max(widest, l->Width);
  const int w = std::max(widest + 4, grid_->viewport()->width());
  if (w != grid_->ColWidths(0)) grid_->SetColWidths(0, w);
}

void MonitorPage::AddMonitorLine(const std::string& text) {
  if (paused_ || text.empty()) return;
  auto line = std::make_unique<tagMonitorS>();
  line->Text = text;
  if (!grid_->isVisible()) {
    AddHidden(std::move(line));
    return;
  }
  if (stale_) SyncGrid();
  if (!flush_.isActive()) {
    // Whether the last line is current is decided by the first line of a
    // batch, before the batch moves anything.
    followPending_ = grid_->DataRowCount() == 0 || grid_->DataRow() >= grid_->DataRowCount() - 1;
    // A repaint of the grid costs far more than a line: a stream of lines
    // is shown a few times a second, a lone line at once.
    int wait = kFlushMs;
    if (lastFlush_.isValid() && lastFlush_.elapsed() < kBusyFlushMs)
      wait = std::max<int>(kFlushMs, kBusyFlushMs - static_cast<int>(lastFlush_.elapsed()));
    flush_.start(wait);
  }
  if (grid_->DataRowCount() > kTrimAbove) {
    const int drop = grid_->DataRowCount() - kTrimTo;
    // The current row and the view stay on their lines; a current line
    // trimmed takes "URL:" with it.
    grid_->DeleteFirstData(drop);
    lines_.erase(lines_.begin(), lines_.begin() + drop);
  }
  lines_.push_back(std::move(line));
  grid_->AddData(lines_.back().get(), false);  // shown by FlushLines
}

void MonitorPage::FlushLines() {
  flush_.stop();
  if (stale_) return;  // hidden meanwhile: the grid takes the lines when shown
  lastFlush_.start();
  for (const auto& l : lines_)
    if (l->Width == 0) l->Width = TextWidth(l->Text);  // each text measured once
  grid_->UpdateData();
  // The column first: a horizontal bar it brings lowers the view's bottom.
  FitColumn();
  // With follow the last line becomes current, which runs DGMonitorClick;
  // otherwise the current row and the view stay.
  if (followPending_ && grid_->DataRowCount() > 0) grid_->SetDataRow(grid_->DataRowCount() - 1);
}

void MonitorPage::AddHidden(std::unique_ptr<tagMonitorS> line) {
  // The grid lets go of its rows until it is shown again; what was current
  // is remembered.
  if (flush_.isActive()) FlushLines();  // a batch shown before the grid lets go
  if (!stale_) {
    const int row = grid_->DataRow();
    followOnShow_ = grid_->DataRowCount() == 0 || row >= grid_->DataRowCount() - 1;
    keptCurrent_ = followOnShow_ ? nullptr : static_cast<const tagMonitorS*>(grid_->Data(row));
    keptTop_ = static_cast<const tagMonitorS*>(grid_->Data(grid_->verticalScrollBar()->value()));
    grid_->ClearData(false);
    stale_ = true;
  }
  if (static_cast<int>(lines_.size()) > kTrimAbove) {
    const auto end = lines_.begin() + (static_cast<int>(lines_.size()) - kTrimTo);
    for (auto it = lines_.begin(); it != end; ++it) {
      if (it->get() == keptCurrent_) keptCurrent_ = nullptr;
      if (it->get() == keptTop_) keptTop_ = nullptr;
    }
    lines_.erase(lines_.begin(), end);
  }
  lines_.push_back(std::move(line));
}

void MonitorPage::SyncGrid() {
  stale_ = false;
  for (const auto& l : lines_) {
    if (l->Width == 0) l->Width = TextWidth(l->Text);  // each text measured once
    grid_->AddData(l.get(), false);
  }
  grid_->UpdateData();
  FitColumn();
  if (followOnShow_) {
    if (LineCount() > 0) grid_->SetDataRow(LineCount() - 1);  // runs DGMonitorClick
  } else {
    // The view and the current row where they were left; a current line
    // trimmed meanwhile leaves none.
    int top = 0, at = -1;
    for (int i = 0; i < LineCount(); ++i) {
      if (lines_[static_cast<size_t>(i)].get() == keptTop_) top = i;
      if (lines_[static_cast<size_t>(i)].get() == keptCurrent_) at = i;
    }
    grid_->SetTopRow(top + 1);
    if (at >= 0)
      grid_->SetDataRow(at, false);
    else
      grid_->ClearDataRow();
  }
  keptCurrent_ = keptTop_ = nullptr;
}

void MonitorPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (stale_) SyncGrid();
}

void MonitorPage::MeasureLines() {
  for (auto& l : lines_) l->Width = TextWidth(l->Text);
  FitColumn();
}

void MonitorPage::DGMonitorClick() {
  const auto* line = static_cast<const tagMonitorS*>(grid_->Data(grid_->DataRow()));
  const std::string f = line ? MonitorLineUrl(line->Text) : std::string();
  addFilter_->setEnabled(!f.empty());
  n43_->setEnabled(!f.empty());
  url_->setText(ToQt(f));
  url_->setCursorPosition(0);
}

void MonitorPage::SbMonitorStopClick() {
  paused_ = !paused_;
  stop_->setChecked(paused_);
}

void MonitorPage::SbMonitorClearClick() {
  flush_.stop();
  grid_->ClearData(true);
  lines_.clear();
  stale_ = false;
  grid_->SetColWidths(0, grid_->viewport()->width());
  DGMonitorClick();
}

void MonitorPage::SbMonitorAddFltClick() {
  const auto* line = static_cast<const tagMonitorS*>(grid_->Data(grid_->DataRow()));
  if (url_->text().isEmpty() || !line || !filterForm_) return;
  const std::string login = MonitorLineLogin(line->Text);
  bool known = false;
  {
    SharedRecords& r = Records();
    RecursiveGuard lock(r.hMutexUsers);
    for (const auto& u : r.UsersList)
      if (!u->Deleted && u->Login == login) known = true;
  }
  if (!known) return;
  filterForm_->AddFromMonitor(MonitorFilterPattern(FromQt(url_->text())), 0, QuickAddTarget{1, login, 0});
}

void MonitorPage::DGMonitorMouseDown(Qt::MouseButton button, int x, int y) {
  if (button != Qt::RightButton) return;
  int col = -1, row = -1;
  grid_->MouseToCell(x, y, col, row);
  if (row >= 1 && grid_->Data(row - 1)) grid_->SetDataRow(row - 1);
  // Also on an empty monitor: Clear and Stop are there to choose.
  n42_->setChecked(paused_);
  menu_->popup(QCursor::pos());
}

void MonitorPage::CbMonitorClick(int index) { MonitorFlags[index].store(boxes_[index]->isChecked()); }

}  // namespace qv
