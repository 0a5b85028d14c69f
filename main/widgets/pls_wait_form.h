// The progress dialog of long log reads: the program's picture and title,
// one bar for the whole job, one for the current file and the file's name
// shortened to fit. It has no buttons: the window that started the read
// cancels it (Cancel), as closing the statistics window does. It is the
// window's StatProgress: while a read runs, window messages are processed
// (other windows stay usable) but the one-second housekeeping is held, so
// no session line is written into the middle of a rebuild.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

#include "core/statistics.h"

class QLabel;
class QProgressBar;

namespace qv {

class TPlsWaitForm : public QDialog, public StatProgress {
  Q_OBJECT
 public:
  explicit TPlsWaitForm(QWidget* parent = nullptr);

  void Begin(int64_t total) override;
  void File(const std::string& path, int64_t size) override;
  void Block(int64_t bytes) override;
  bool Cancelled() override { return cancelled_; }
  void End() override;
  // Stops the running read at its next check.
  void Cancel() { cancelled_ = true; }

  // Shows the file being read, shortened to the dialog's width.
  void SetFileName(const std::string& path);
  QString FileText() const;
  int JobPercent() const;
  int FilePercent() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;  // Escape neither hides it nor stops the read

 private:
  static int Scaled(int64_t done, int64_t total);

  QLabel* file_;
  QProgressBar* pb1_;  // the current file
  QProgressBar* pb_;   // the whole job
  int64_t total_ = 0, done_ = 0, fileSize_ = 0, fileDone_ = 0;
  bool cancelled_ = false;
};

}  // namespace qv
