#include "main/widgets/pls_wait_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>

#include "core/strings.h"
#include "main/housekeeping.h"
#include "main/widgets/centre.h"
#include "main/widgets/qt_text.h"

namespace qv {

TPlsWaitForm::TPlsWaitForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("PlsWaitForm"));
  const QString title = ToQt(kAppTitle);
  setWindowTitle(title + ToQt(LoadStr(300)));
  setFixedSize(323, 123);

  auto* panel1 = new QFrame(this);
  panel1->setObjectName(QStringLiteral("Panel1"));
  panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel1->setGeometry(0, 0, 323, 47);
  auto* image = new QLabel(panel1);
  image->setObjectName(QStringLiteral("Image1"));
  image->setGeometry(8, 7, 32, 32);
  image->setPixmap(QApplication::windowIcon().pixmap(32, 32));
  auto* label = new QLabel(title, panel1);
  label->setObjectName(QStringLiteral("Label1"));
  label->setGeometry(48, 2, 267, 43);
  label->setAlignment(Qt::AlignCenter);
  QFont f = label->font();
  f.setBold(true);
  f.setItalic(true);
  f.setPixelSize(16);
  label->setFont(f);
  QPalette blue = label->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  label->setPalette(blue);

  auto* panel2 = new QFrame(this);
  panel2->setObjectName(QStringLiteral("Panel2"));
  panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel2->setGeometry(0, 47, 323, 28);
  file_ = new QLabel(panel2);
  file_->setObjectName(QStringLiteral("File"));
  file_->setGeometry(6, 2, 311, 24);

  pb1_ = new QProgressBar(this);
  pb1_->setObjectName(QStringLiteral("PB1"));
  pb1_->setGeometry(8, 81, 307, 16);
  pb_ = new QProgressBar(this);
  pb_->setObjectName(QStringLiteral("PB"));
  pb_->setGeometry(8, 101, 307, 16);
  for (QProgressBar* b : {pb1_, pb_}) {
    b->setRange(0, 1000);
    b->setTextVisible(false);
  }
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
  CentreOnScreen(*this);
  QDialog::showEvent(e);
}

void TPlsWaitForm::reject() {}

void TPlsWaitForm::closeEvent(QCloseEvent* e) { e->ignore(); }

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
