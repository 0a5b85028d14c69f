// The progress dialog of long log reads: one bar for the whole job, one for
// the current file, the file's name shortened to fit, and a Cancel button.
// It is the window's StatProgress: while a read runs, window messages are
// processed (other windows stay usable) but the one-second housekeeping is
// held, so no session line is written into the middle of a rebuild.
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

  // Shows the file being read, shortened to the dialog's width.
  void SetFileName(const std::string& path);
  QString FileText() const;
  int JobPercent() const;
  int FilePercent() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void reject() override;  // Escape and Cancel stop the read

 private:
  static int Scaled(int64_t done, int64_t total);

  QLabel* file_;
  QProgressBar* pb1_;  // the current file
  QProgressBar* pb_;   // the whole job
  int64_t total_ = 0, done_ = 0, fileSize_ = 0, fileDone_ = 0;
  bool cancelled_ = false;
};

}  // namespace qv
