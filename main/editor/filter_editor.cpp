/*
 * Edits URL filter lists. TFilterPanel owns the deny and allow entries of one page as tagFilterCnf
 * objects and shows the selected tab's list in a TDGrid that holds raw pointers to them. Every
 * button, the double click, the tab change and the file import go through the one TFormFilter
 * dialog's Execute. Execute acts on the panel's current list and grid row and returns 1 when the
 * list changed, and the panel then calls its mark callback. Load turns stored filter strings into
 * these lists, DenyString and AllowString turn them back, and Holds and ReadsAs compare the two
 * forms. The same dialog also runs the quick add from the monitor (mode 6), which writes the
 * configuration file and then replaces the live shared record under the users lock.
 */
#include "main/editor/filter_editor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStringDecoder>
#include <QTabBar>
#include <QVBoxLayout>
#include <algorithm>

#include "core/config/config_rules.h"
#include "core/config/config_settings.h"
#include "core/config/config_users.h"
#include "core/config/config_values.h"
#include "core/match.h"
#include "core/strings.h"
#include "main/editor/dialog_buttons.h"
#include "main/editor/settings_pages.h"
#include "main/editor/rule_grid.h"
#include "main/editor/typed_text.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {

namespace {

// Splits a loaded text at CRLF, one item per line. The tab titles and the type names come from it,
// so a type name's index is the entry's Type value.
QStringList TextLines(int id) {
  return ToQt(LoadStr(id)).split(QStringLiteral("\r\n"));
}

// Only space and tab count as blanks; these are the leading characters ParseFltFile strips from a
// line and Holds checks on patterns.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Zero or a negative count shows nothing; otherwise one information box tells how many lines the
// import left out.
void SaySkipped(QWidget* parent, int skipped) {
  if (skipped <= 0) return;
  QMessageBox::information(parent, ToQt(LoadStr(18)),
                           QStringLiteral("Пропущено шаблонов: %1 (шаблон не может содержать \",\", \";\", "
                                          "перевод строки или символ, которого нет в кодировке Windows-1251).")
                               .arg(skipped));
}

// The grid's order (OnSortCompare): by type first unless column 0 is the
// sort column, then by pattern as CompareNames orders names.
void SortFilterEntries(int col, std::vector<void*>& items) {
  // An entry and where its key lies in the shared key buffer. Offsets are kept rather than views
  // because the buffer may still grow and move while later keys are appended.
  struct Keyed {
    size_t at, size;
    const tagFilterCnf* entry;
  };
  // The total pattern length only sizes the reservation; the keys may come out longer, which the
  // offsets tolerate.
  size_t size = 0;
  for (void* item : items) size += static_cast<const tagFilterCnf*>(item)->Text.size();
  std::string keys;
  keys.reserve(size);
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  // Each key is built once here instead of in every comparison, which keeps a large list's sort
  // quick.
  for (void* item : items) {
    const auto* e = static_cast<const tagFilterCnf*>(item);
    const size_t at = keys.size();
    text::AppendCompareKey(keys, e->Text);
    keyed.push_back({at, keys.size() - at, e});
  }
  // Taken only after the last append, so the view cannot point into a buffer that later moved.
  const std::string_view all = keys;
  // Example on column 1: ("b", type 0) sorts before ("a", type 2) because the types differ. On
  // column 0 the type is ignored and "a" comes first. Equal keys fall back to the raw text, so the
  // order stays strict.
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (col != 0 && a.entry->Type != b.entry->Type) return a.entry->Type < b.entry->Type;
    if (const int c = all.substr(a.at, a.size).compare(all.substr(b.at, b.size)); c != 0) return c < 0;
    return a.entry->Text < b.entry->Text;
  });
  // The sorted entries go back into the grid's void* slots, hence the cast that drops const.
  for (size_t i = 0; i < items.size(); ++i) items[i] = const_cast<tagFilterCnf*>(keyed[i].entry);
}

// Shown by the dialog when PatternRefusal rejects the typed pattern.
void RefusePattern(QWidget* parent) {
  QMessageBox::warning(parent, ToQt(LoadStr(34)),
                       QStringLiteral("Шаблон не может содержать \",\", \";\" или перевод строки."));
}

}  // namespace

// Example: "a,b" or "a;b" gets the reason text, while "a?b" gets nullptr. The callers here only
// test the pointer and never show the returned text.
const char* PatternRefusal(std::string_view pattern) {
  return pattern.find_first_of(",;\r\n") != std::string_view::npos
             ? "the pattern holds \",\", \";\" or a line break"
             : nullptr;
}

namespace {

// The file's lines in Windows-1251. A file that is valid UTF-8 with letters
// beyond ASCII is read as UTF-8 (taken as Windows-1251 its Cyrillic would
// never match); a line whose pattern holds a letter Windows-1251 lacks is
// left out and counted in `skipped`.
std::string FltFileText(std::string_view bytes, int& skipped) {
  // Pure ASCII bytes read the same either way, so they are returned unchanged with no per-line
  // check.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  QStringDecoder utf8(QStringDecoder::Utf8);  // an opening BOM is dropped
  const QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  // Bytes that are not valid UTF-8 are taken as they stand, as Windows-1251, also without a
  // per-line check.
  if (utf8.hasError()) return std::string(bytes);
  std::string out;
  // Each line is tested on its part before the first ";", which is the part ParseFltFile takes as
  // the pattern. A failing line is dropped whole, so it is counted only once. Kept lines are
  // rejoined with LF only.
  for (QString line : text.split(u'\n')) {
    if (line.endsWith(u'\r')) line.chop(1);
    if (!TypedTextFault({}, line.section(u';', 0, 0)).isEmpty()) {
      ++skipped;
      continue;
    }
    out += FromQt(line) + "\n";
  }
  return out;
}

}  // namespace

// Works line by line: a CR before LF is dropped, leading blanks are skipped, and empty lines or
// lines starting with ";" are ignored. The pattern is what precedes the first ";" (trailing blanks
// kept), and the type is what follows it. Example: "  *ads*;2" gives the pattern "*ads*". "site;7"
// gives type 0 because 7 is outside 0..3, and "site" with no ";" also gives type 0.
std::vector<tagFilterCnf> ParseFltFile(std::string_view file, int& skipped) {
  std::vector<tagFilterCnf> out;
  // Reset before FltFileText, which adds its own skips to the same count.
  skipped = 0;
  const std::string text = FltFileText(file, skipped);
  const std::string_view content = text;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(at, end - at);
    // Moves past the LF. For a last line without an LF this steps beyond the size and ends the
    // loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    line.remove_prefix(i);
    if (line.empty() || line[0] == ';') continue;
    const size_t semi = line.find(';');
    const std::string_view pattern = line.substr(0, semi);
    int type = semi == std::string_view::npos ? 0 : AtoI(line.substr(semi + 1));
    if (type < 0 || type > 3) type = 0;
    // A pattern with "," or a line break would break up the filter string, so the line is counted
    // as skipped instead of kept.
    if (PatternRefusal(pattern)) {
      ++skipped;
      continue;
    }
    // New entries get zero as their last field, which is switched on, as the header says.
    out.push_back({std::string(pattern), static_cast<uint8_t>(type), 0});
  }
  return out;
}

// ---- the panel ----------------------------------------------------------------

TFilterPanel::TFilterPanel(Scope scope, std::function<void(int32_t)> mark, QWidget* parent)
    : QWidget(parent), scope_(scope), mark_(std::move(mark)) {
  // One row per Scope in enum order. The columns name the box, the tab bar, the grid and the
  // buttons of modes 0 to 3.
  static const char* const names[3][7] = {
      {"CbEnableFilter", "TabFilter", "SgFilter", "BtAddFilter", "BtEditFilter", "BtDelFilter", "BtOnFilter"},
      {"CbEnableUFilterG", "TabFilterG", "SgGFilter", "BtAddGFilter", "BtEditGFilter", "BtDelGFilter", "BtOnGFilter"},
      {"CbEnableUFilter", "TabFilterU", "SgUFilter", "BtAddUFilter", "BtEditUFilter", "BtDelUFilter", "BtOnUFilter"}};
  const char* const* n = names[scope];
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  enable_ = new QCheckBox(QStringLiteral("#123"), this);
  enable_->setObjectName(QString::fromLatin1(n[0]));
  layout->addWidget(enable_);
  tabs_ = new QTabBar(this);
  tabs_->setObjectName(QString::fromLatin1(n[1]));
  for (const QString& t : TextLines(927)) tabs_->addTab(t);
  layout->addWidget(tabs_);
  auto* row = new QHBoxLayout;
  grid_ = new TDGrid(this);
  grid_->setObjectName(QString::fromLatin1(n[2]));
  grid_->SetColCount(2);
  grid_->SetColWidths(0, 260);
  grid_->SetColWidths(1, 90);
  grid_->SetOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRowFocusSelected | goColSizing);
  row->addWidget(grid_, 1);
  auto* buttons = new QVBoxLayout;
  for (int mode = 0; mode < 4; ++mode) {
    auto* b = new QPushButton(QStringLiteral("#%1").arg(mode < 3 ? 111 + mode : 120), this);
    b->setObjectName(QString::fromLatin1(n[3 + mode]));
    // Each button runs its dialog mode; only a result of 1 (the list changed) calls mark_ with 1.
    connect(b, &QPushButton::clicked, this, [this, mode] {
      if (Execute(mode) == 1) mark_(1);
    });
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  row->addLayout(buttons);
  layout->addLayout(row, 1);
  // Only the global page gets the import controls. On the other pages importAdd_ and
  // importReplace_ stay nullptr, which ImportFile allows for.
  if (scope == kGlobalScope) {
    auto* import = new QGroupBox(QStringLiteral("#146"), this);
    auto* ir = new QHBoxLayout(import);
    importAdd_ = new QRadioButton(QStringLiteral("#111"), import);
    importAdd_->setObjectName(QStringLiteral("RbImportAdd"));
    importAdd_->setChecked(true);
    importReplace_ = new QRadioButton(QStringLiteral("#149"), import);
    importReplace_->setObjectName(QStringLiteral("BtImportChange"));
    auto* file = new QPushButton(QStringLiteral("#146"), import);
    file->setObjectName(QStringLiteral("BtFileFilter"));
    connect(file, &QPushButton::clicked, this, [this] {
      if (Execute(5) == 1) mark_(1);
    });
    ir->addWidget(importAdd_);
    ir->addWidget(importReplace_);
    ir->addStretch(1);
    ir->addWidget(file);
    layout->addWidget(import);
    auto* help = new QLabel(QStringLiteral("#122"), this);
    help->setObjectName(QStringLiteral("LabelFilterHelp"));
    help->setWordWrap(true);
    layout->addWidget(help);
  }

  // Shared by drawing and OnCellText so both give the same text. Header cells get the column
  // titles; data cells get the pattern in column 0 and the type's name in column 1. A Type beyond
  // the list of names yields an empty string.
  const auto text = [](const TDGridDataCell& cell) {
    const auto* e = static_cast<const tagFilterCnf*>(cell.Data);
    if (cell.State & gdFixed) return ToQt(LoadStr(cell.Col == 0 ? 1130 : 1131));
    if (!e) return QString();
    return cell.Col == 0 ? ToQt(e->Text) : TextLines(977).value(e->Type);
  };
  grid_->OnDrawCell = [text](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    const auto* e = static_cast<const tagFilterCnf*>(cell.Data);
    // Entries switched off (Off nonzero) get the switched-off style; header cells never do.
    if (!(cell.State & gdFixed) && e && e->Off) StyleSwitchedOffRow(p, cell.State);
    // One line, no accelerator prefix: "&" is drawn as it is.
    p.drawText(cell.Rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text(cell));
  };
  grid_->OnCellText = [text](TDGrid&, const TDGridDataCell& cell) { return text(cell); };
  // By keys: a list of 100,000 entries sorts in a few milliseconds.
  grid_->OnSortItems = [](TDGrid&, int col, std::vector<void*>& items) { SortFilterEntries(col, items); };
  // The pairwise form of the order SortFilterEntries gives: type first unless column 0 is sorted,
  // then CompareNames. A missing entry compares as equal.
  grid_->OnSortCompare = [](TDGrid&, int col, void* a, void* b) {
    if (!a || !b) return 0;
    const auto* x = static_cast<const tagFilterCnf*>(a);
    const auto* y = static_cast<const tagFilterCnf*>(b);
    if (col != 0 && x->Type != y->Type) return x->Type - y->Type;
    return CompareNames(x->Text, y->Text);
  };
  // Changing the sort column re-sorts at once.
  grid_->OnChangeSelectCol = [](TDGrid& g, int) { g.SortData(); };
  grid_->OnDblClick = [this](TDGrid&) {
    if (Execute(1) == 1) mark_(1);
  };
  // Switching between deny and allow only refills the grid through mode 4. The lists are
  // unchanged, so nothing is marked.
  connect(tabs_, &QTabBar::currentChanged, this, [this] { Execute(4); });
  // Any change of the box calls mark_, because the box state is written into both strings.
  connect(enable_, &QCheckBox::toggled, this, [this] { mark_(1); });
}

// Tab 1 is the allow list; any other index is the deny list.
bool TFilterPanel::AllowTab() const { return tabs_->currentIndex() == 1; }

void TFilterPanel::Load(const std::string& deny, const std::string& allow, const QString& groupName,
                        const QString& userName) {
  // The names are stored before the early return, so the dialog shows them even when the lists are
  // kept.
  groupName_ = groupName;
  userName_ = userName;
  // When the current lists already format to these strings, as when the page is shown again after
  // an apply, they are kept and only the grid is refilled. This saves parsing a long list again.
  if (Holds(deny, allow)) {
    FillFilterGrid();
    return;
  }
  deny_.clear();
  allow_.clear();
  FilterList d = ParseFilterList(deny), a = ParseFilterList(allow);
  deny_.reserve(d.Entries.size());
  allow_.reserve(a.Entries.size());
  for (tagFilterCnf& e : d.Entries) deny_.push_back(std::make_unique<tagFilterCnf>(std::move(e)));
  for (tagFilterCnf& e : a.Entries) allow_.push_back(std::make_unique<tagFilterCnf>(std::move(e)));
  // The box follows the deny string's flag only; the allow string's flag is not consulted.
  enable_->setChecked(d.Active());
  FillFilterGrid();
}

namespace {
using EntryList = std::vector<std::unique_ptr<tagFilterCnf>>;

std::string Format(bool enabled, const EntryList& list) {
  std::string out = FilterListHeader(enabled);
  size_t size = out.size();
  for (const auto& e : list) size += e->Text.size() + 12;  // "T, ", ", O; " and room
  // One reservation for the header plus all entries, so appending a long list does not reallocate
  // repeatedly.
  out.reserve(size);
  for (const auto& e : list) AppendFilterEntry(out, *e);
  return out;
}

// Format(enabled, list) == text, without building the string.
bool FormatsAs(std::string_view text, bool enabled, const EntryList& list) {
  // Walks the text entry by entry against what AppendFilterEntry would write and stops at the
  // first difference. One small buffer is reused, so the whole list is never built as a string.
  // Any text left after the last entry means a mismatch.
  const std::string header = FilterListHeader(enabled);
  if (!text.starts_with(header)) return false;
  text.remove_prefix(header.size());
  std::string entry;
  for (const auto& e : list) {
    entry.clear();
    AppendFilterEntry(entry, *e);
    if (!text.starts_with(entry)) return false;
    text.remove_prefix(entry.size());
  }
  return text.empty();
}
}  // namespace

bool TFilterPanel::Holds(std::string_view deny, std::string_view allow) const {
  // A pattern's leading blanks would not be read back from the string.
  auto readBack = [](const auto& list) {
    return std::none_of(list.begin(), list.end(),
                        [](const auto& e) { return !e->Text.empty() && IsBlank(e->Text[0]); });
  };
  const bool enabled = enable_->isChecked();
  // True only when both strings match the lists formatted with the current box and no pattern
  // starts with a blank; otherwise Load must parse again.
  return FormatsAs(deny, enabled, deny_) && FormatsAs(allow, enabled, allow_) && readBack(deny_) && readBack(allow_);
}

std::string TFilterPanel::DenyString() const { return Format(enable_->isChecked(), deny_); }
std::string TFilterPanel::AllowString() const { return Format(enable_->isChecked(), allow_); }

// Parses the text and compares entries in order: Text and Type exactly, Off only as on or off.
// Example: an empty list matches a string whose header says disabled even while the box is
// checked, because no entry is affected. With entries, the parsed Active must equal the box.
bool TFilterPanel::ReadsAs(bool allow, std::string_view text) const {
  const auto& list = allow ? allow_ : deny_;
  const FilterList read = ParseFilterList(text);
  if (read.Entries.size() != list.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const tagFilterCnf &a = *list[i], &b = read.Entries[i];
    if (a.Text != b.Text || a.Type != b.Type || (a.Off != 0) != (b.Off != 0)) return false;
  }
  return list.empty() || read.Active() == enable_->isChecked();
}

void TFilterPanel::FillFilterGrid() {
  // The grid gets raw pointers into the selected tab's owned entries. Row 0 is selected afterwards
  // so that edit, delete and switch have a row to act on.
  grid_->ClearData(false);
  for (const auto& e : List(AllowTab())) grid_->AddData(e.get(), false);
  grid_->UpdateData();
  grid_->SetDataRow(0);
}

// All modes run on the one shared dialog, which is parented to this page's window when it is first
// made.
int TFilterPanel::Execute(int mode) { return FormFilter(window()).Execute(mode, this); }

// Returns 1 when the file was read, even if no entry was taken, and 2 when it could not be read.
int TFilterPanel::ImportFile(const QString& path) {
  QFile file(path);
  // A file that opens but cannot be read (a folder, a device, an I/O error)
  // is refused like one that does not open: the list stays as it was.
  const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  // Checked after readAll, because a read error shows only in error() while the file stays open.
  if (!file.isOpen() || file.error() != QFileDevice::NoError) {
    QMessageBox::warning(window(), ToQt(kAppTitle), ToQt(LoadStr(1118)) + path + QStringLiteral("'"));
    return 2;
  }
  int skipped = 0;
  const std::vector<tagFilterCnf> entries = ParseFltFile(std::string_view(bytes.constData(), bytes.size()), skipped);
  auto& list = List(AllowTab());
  // Replace clears only the selected tab's list, and the imported entries are appended to that
  // same list.
  if (importReplace_ && importReplace_->isChecked()) list.clear();
  for (const tagFilterCnf& e : entries) list.push_back(std::make_unique<tagFilterCnf>(e));
  FillFilterGrid();
  // The count is shown after the grid is refilled, so the imported entries are already visible
  // behind the message.
  SaySkipped(window(), skipped);
  return 1;
}

// ---- the dialog --------------------------------------------------------------

TFormFilter::TFormFilter(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormFilter"));
  setWindowTitle(QStringLiteral("#970"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  substring_ = new QLineEdit(this);
  substring_->setObjectName(QStringLiteral("EdSubstring"));
  // Typing is limited to kPatternLength characters.
  LimitTyped(substring_, kPatternLength);
  substring_->setMinimumWidth(280);
  type_ = new QComboBox(this);
  type_->setObjectName(QStringLiteral("CbType"));
  // The type names come in Type order, so the combo's index is the entry's Type.
  type_->addItems(TextLines(977));
  form->addRow(new QLabel(QStringLiteral("#971"), this), substring_);
  form->addRow(new QLabel(QStringLiteral("#972"), this), type_);
  layout->addLayout(form);
  auto* scope = new QGridLayout;
  global_ = new QRadioButton(QStringLiteral("#974"), this);
  global_->setObjectName(QStringLiteral("RbGlobal"));
  group_ = new QRadioButton(QStringLiteral("#975"), this);
  group_->setObjectName(QStringLiteral("RbGroup"));
  user_ = new QRadioButton(QStringLiteral("#976"), this);
  user_->setObjectName(QStringLiteral("RbUser"));
  groupName_ = new QLineEdit(this);
  groupName_->setObjectName(QStringLiteral("EdGroup"));
  groupName_->setReadOnly(true);
  userName_ = new QLineEdit(this);
  userName_->setObjectName(QStringLiteral("EdUser"));
  userName_->setReadOnly(true);
  scope->addWidget(global_, 0, 0);
  scope->addWidget(group_, 1, 0);
  scope->addWidget(groupName_, 1, 1);
  scope->addWidget(user_, 2, 0);
  scope->addWidget(userName_, 2, 1);
  layout->addLayout(scope);
  AddOkCancel(this, layout, "BtOk", "BtCancel", [this] { BtOkClick(); });
  // Localization runs before the accessible names are copied below, so those names take the
  // localized radio texts without the "&" mnemonic marker.
  LocalizeForm(this);
  TakeWholeTexts(this);
  NameFieldsByLabels(this);
  groupName_->setAccessibleName(group_->text().remove(u'&'));
  userName_->setAccessibleName(user_->text().remove(u'&'));
}

void TFormFilter::FormShow() {
  // Fills the editors from entry_, which Execute or AddFromMonitor set just before.
  substring_->setText(ToQt(entry_.Text));
  type_->setCurrentIndex(entry_.Type);
  substring_->setFocus();
}

// Prepares the dialog for one panel and mode, then acts. The result is 1 when the list changed and
// 2 when nothing happened.
int TFormFilter::Execute(int mode, TFilterPanel* panel) {
  mode_ = mode;
  panel_ = panel;
  // A checked auto-exclusive radio button cannot be unchecked, so exclusivity is turned off around
  // setChecked(false). All three start disabled, and only the panel's scope is enabled below.
  for (QRadioButton* b : {global_, group_, user_}) {
    b->setAutoExclusive(false);
    b->setChecked(false);
    b->setAutoExclusive(true);
    b->setEnabled(false);
  }
  for (QLineEdit* e : {groupName_, userName_}) {
    e->clear();
    e->setEnabled(false);
  }
  QRadioButton* scope = panel->GetScope() == TFilterPanel::kGlobalScope  ? global_
                        : panel->GetScope() == TFilterPanel::kUserScope ? user_
                                                                         : group_;
  scope->setEnabled(true);
  scope->setChecked(true);
  // A name field is enabled only on a user or group page with a known name; the global page shows
  // none.
  if (panel->GetScope() == TFilterPanel::kUserScope && !panel->UserName().isEmpty()) {
    userName_->setText(panel->UserName());
    userName_->setEnabled(true);
  } else if (panel->GetScope() == TFilterPanel::kGroupScope && !panel->GroupName().isEmpty()) {
    groupName_->setText(panel->GroupName());
    groupName_->setEnabled(true);
  }
  auto& list = panel->List(panel->AllowTab());
  TDGrid* grid = panel->Grid();
  // The grid's current row, which is null when the grid is empty; modes 1 to 3 then do nothing and
  // return 2.
  auto* current = static_cast<tagFilterCnf*>(grid->Data(grid->DataRow()));
  switch (mode) {
    case 0:
      entry_ = {};
      FormShow();
      // BtOkClick has already added the entry before closing with 1; Cancel gives 2.
      return exec() == 1 ? 1 : 2;
    case 1:
      if (!current) return 2;
      entry_ = *current;
      FormShow();
      return exec() == 1 ? 1 : 2;
    case 2: {
      if (!current) return 2;
      // The grid row goes first, because erasing from the list frees the entry the grid still
      // points at.
      grid->DeleteCurrentData();
      list.erase(std::remove_if(list.begin(), list.end(), [current](const auto& e) { return e.get() == current; }),
                 list.end());
      return 1;
    }
    case 3:
      if (!current) return 2;
      // Flipped in place. The grid keeps the same pointer, so a repaint is enough.
      current->Off = !current->Off;
      grid->viewport()->update();
      return 1;
    case 4:
      panel->FillFilterGrid();
      return 1;
    case 5: {
      QString path;
      // The chooseFile hook replaces the file dialog when set. Otherwise the platform dialog opens
      // in the current directory with "urls.flt" proposed.
      if (panel->chooseFile) {
        path = panel->chooseFile(panel->window());
      } else {
        QFileDialog dialog(panel->window(), QString(), QStringLiteral("."),
                           QStringLiteral("Patterns of filters files (*.flt)"));
        dialog.selectFile(QStringLiteral("urls.flt"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) path = dialog.selectedFiles()[0];
      }
      // With no file chosen or the dialog cancelled, nothing changes.
      if (path.isEmpty()) return 2;
      return panel->ImportFile(path);
    }
    default:
      return 2;
  }
}

void TFormFilter::BtOkClick() {
  // An empty pattern keeps the dialog open with the focus on the field.
  if (substring_->text().isEmpty()) {
    substring_->setFocus();
    return;
  }
  // A letter the file cannot hold would become "?", a wildcard.
  if (!AcceptTyped(substring_)) return;
  // currentIndex is -1 for an empty combo; clamping to 0 keeps the cast to uint8_t from wrapping.
  tagFilterCnf entry{FromQt(substring_->text()), static_cast<uint8_t>(std::max(0, type_->currentIndex())), 0};
  // A "," or ";" would cut the filter string's entry and leave the rest as
  // another, wrong one.
  if (PatternRefusal(entry.Text)) {
    RefusePattern(this);
    substring_->setFocus();
    return;
  }
  // Mode 0 appends to the selected tab's list, adds the row and re-sorts. Mode 1 rewrites the
  // current row's pattern and type, keeps its Off state, and re-sorts.
  if (mode_ == 0 && panel_) {
    auto& list = panel_->List(panel_->AllowTab());
    list.push_back(std::make_unique<tagFilterCnf>(entry));
    panel_->Grid()->AddData(list.back().get(), true);
    panel_->Grid()->SortData();
  } else if (mode_ == 1 && panel_) {
    TDGrid* grid = panel_->Grid();
    if (auto* current = static_cast<tagFilterCnf*>(grid->Data(grid->DataRow()))) {
      current->Text = entry.Text;
      current->Type = entry.Type;
      grid->SortData();
    }
  } else if (mode_ == 6) {
    // A failed or refused write keeps the dialog open.
    if (!QuickAdd(entry)) return;
  }
  done(1);
}

int TFormFilter::AddFromMonitor(const std::string& text, int type, const QuickAddTarget& target) {
  // Origins outside 1..3 return 2 without showing the dialog. panel_ is cleared so that OK only
  // takes the quick-add path of mode 6.
  if (target.origin < 1 || target.origin > 3) return 2;
  mode_ = 6;
  panel_ = nullptr;
  target_ = target;
  // What the list cannot hold ("," and ";" of a URL) is offered as "?",
  // which matches it.
  std::string offered = text;
  // Example: "site.com/a;b,c" is offered as "site.com/a?b?c".
  for (char& ch : offered)
    if (ch == ',' || ch == ';') ch = '?';
  // A type outside 0..3 starts as 0.
  entry_ = {offered, static_cast<uint8_t>(type >= 0 && type <= 3 ? type : 0), 0};
  for (QRadioButton* b : {global_, group_, user_}) {
    b->setAutoExclusive(false);
    b->setChecked(false);
    b->setAutoExclusive(true);
  }
  global_->setEnabled(true);
  group_->setEnabled(false);
  user_->setEnabled(false);
  for (QLineEdit* e : {groupName_, userName_}) {
    e->clear();
    e->setEnabled(false);
  }
  {
    // The users lock is held while the records are read for names and group ids.
    RecursiveGuard lock(Records().hMutexUsers);
    // For a user, the group id comes from the user record found by login, or is kNoGroupId when
    // the group is not found. If several undeleted users match, the last one decides. Group and
    // user scopes are enabled either way, and the user scope is preselected.
    if (target.origin == 1) {
      for (const auto& u : Records().UsersList)
        if (!u->Deleted && text::SameText(u->Login, target.login)) {
          userName_->setText(ToQt(u->Name));
          userName_->setEnabled(true);
          if (const tagGroupUsers* g = Records().FindGroup(u->GroupId)) {
            groupName_->setText(ToQt(g->Name));
            groupName_->setEnabled(true);
            target_.groupId = g->Id;
          } else {
            target_.groupId = kNoGroupId;
          }
        }
      group_->setEnabled(true);
      user_->setEnabled(true);
      user_->setChecked(true);
    } else if (target.origin == 2) {
      // For a group, only the name is looked up; the id in target_ came with the target.
      if (const tagGroupUsers* g = Records().FindGroup(target.groupId)) groupName_->setText(ToQt(g->Name));
      groupName_->setEnabled(true);
      group_->setEnabled(true);
      group_->setChecked(true);
    } else {
      global_->setChecked(true);
    }
  }
  FormShow();
  return exec() == 1 ? 1 : 2;
}

bool TFormFilter::QuickAdd(const tagFilterCnf& entry) {
  // Example: type 2 and pattern "*ads*" give the item "2, *ads*, 0; ".
  const std::string item = std::to_string(entry.Type) + ", " + entry.Text + ", 0; ";
  std::string key;
  FilterString* live = nullptr;
  std::string before;
  SharedRecords& r = Records();
  {
    // Under the lock, the scope's live string and its configuration key are chosen, and the string
    // is copied. The lock is then released before the file write.
    RecursiveGuard lock(r.hMutexUsers);
    if (global_->isChecked()) {
      key = std::string(kGlobalFiltersKey);
      live = &r.GlobalFilters;
    } else if (group_->isChecked()) {
      if (tagGroupUsers* g = r.FindGroup(target_.groupId)) {
        key = GroupSideKey(g->Id);
        live = &g->Filters;
      }
    } else if (user_->isChecked() && target_.origin == 1) {
      for (const auto& u : r.UsersList)
        if (!u->Deleted && text::SameText(u->Login, target_.login)) {
          key = u->Login;
          live = &u->Filters;
        }
    }
    if (!live) return true;  // nothing to write to; the dialog still closes with OK
    before = *live;
  }
  // Without its header the entry would never be read: an empty list gets an
  // enabled one.
  const FilterList parsed = ParseFilterList(before);
  // A string whose parse finds no number gets "1; 0; " in front of the new item.
  std::string next = parsed.HasNumber ? before : std::string("1; 0; ");
  next += item;
  bool kept = false;
  // The configuration file is written first. Only when AcceptIniWrite accepts the result is the
  // live string replaced.
  if (!AcceptIniWrite(this, WriteProfileBatch({{std::string(kFiltersSection), key, next}}, kIniFile, &kept), kept))
    return false;
  FilterString compiled(std::move(next));  // before the lock: a long list takes a while to read
  {
    RecursiveGuard lock(r.hMutexUsers);
    *live = std::move(compiled);  // the records are never freed while the program runs
  }
  // A list whose header says disabled keeps that state. The entry is added, and the user is told
  // it has no effect until the filter is switched on.
  if (parsed.HasNumber && !parsed.Enabled)
    QMessageBox::information(this, ToQt(LoadStr(18)),
                             QStringLiteral("Запись добавлена, но этот фильтр выключен и не действует, "
                                            "пока его не включат."));
  return true;
}

TFormFilter& FormFilter(QWidget* parent) {
  // The QPointer notices when the dialog is destroyed, and a new one is then made. The parent is
  // used only at creation.
  static QPointer<TFormFilter> dialog;
  if (!dialog) dialog = new TFormFilter(parent ? parent->window() : nullptr);
  return *dialog;
}

}  // namespace qv
