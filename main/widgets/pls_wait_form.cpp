#include "main/widgets/pls_wait_form.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/strings.h"
#include "main/housekeeping.h"
#include "main/widgets/qt_text.h"

namespace qv {

TPlsWaitForm::TPlsWaitForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  const QString title = ToQt(GetAppCaption());
  setWindowTitle(title + ToQt(LoadStr(300)));
  auto* label = new QLabel(title, this);
  label->setAlignment(Qt::AlignCenter);
  QFont f = label->font();
  f.setBold(true);
  f.setItalic(true);
  f.setPixelSize(16);
  label->setFont(f);
  label->setStyleSheet("color: blue");
  file_ = new QLabel(this);
  pb1_ = new QProgressBar(this);
  pb_ = new QProgressBar(this);
  for (QProgressBar* b : {pb1_, pb_}) {
    b->setRange(0, 1000);
    b->setTextVisible(false);
    b->setFixedHeight(16);
  }
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(ToQt(LoadStr(203)), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &TPlsWaitForm::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(file_);
  layout->addWidget(pb1_);
  layout->addWidget(pb_);
  layout->addWidget(buttons);
  setMinimumWidth(323);
}

int TPlsWaitForm::Scaled(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  if (done >= total) return 1000;
  return static_cast<int>(static_cast<long double>(done) * 1000 / static_cast<long double>(total));
}

void TPlsWaitForm::showEvent(QShowEvent* e) {
  pb_->setValue(0);
  pb1_->setValue(0);
  file_->clear();
  QDialog::showEvent(e);
}

void TPlsWaitForm::reject() { cancelled_ = true; }

void TPlsWaitForm::Begin(int64_t total) {
  total_ = total;
  done_ = fileSize_ = fileDone_ = 0;
  cancelled_ = false;
  HousekeepingHeld.store(true);
  show();
  QApplication::processEvents();
}

void TPlsWaitForm::File(const std::string& path, int64_t size) {
  SetFileName(path);
  fileSize_ = size;
  fileDone_ = 0;
  pb1_->setValue(0);
}

void TPlsWaitForm::Block(int64_t bytes) {
  done_ += bytes;
  fileDone_ += bytes;
  pb_->setValue(Scaled(done_, total_));
  pb1_->setValue(Scaled(fileDone_, fileSize_));
  QApplication::processEvents();
}

void TPlsWaitForm::End() {
  hide();
  HousekeepingHeld.store(false);
}

void TPlsWaitForm::SetFileName(const std::string& path) {
  const QString full = QString::fromUtf8(path.substr(0, 259));
  file_->setText(QFontMetrics(font()).elidedText(full, Qt::ElideMiddle, width() - 20));
}

QString TPlsWaitForm::FileText() const { return file_->text(); }
int TPlsWaitForm::JobPercent() const { return pb_->value() / 10; }
int TPlsWaitForm::FilePercent() const { return pb1_->value() / 10; }

}  // namespace qv
