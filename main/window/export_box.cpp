#include "main/window/export_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>

#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "platform/process.h"

namespace qv {
namespace {

constexpr int kExportErrorText = 1703, kWrittenText = 1707;

void SayWhereWritten(QWidget* parent, const QString& path) {
  auto* box = new QMessageBox(QMessageBox::Information, ToQt(kAppTitle),
                              ToQt(LoadStr(kWrittenText)) + QStringLiteral("\n") + path, QMessageBox::Ok, parent);
  box->setObjectName(kExportWrittenBox);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

// The box only says that the export failed; the reason goes to standard
// error, where the administrator can look it up.
void SayWhyNotWritten(const std::string& error) {
  WriteErrorLine("Quorvane: export not written: " + (error.empty() ? std::string("unknown error") : error));
}

}  // namespace

void ShowExportResult(QWidget* parent, const std::string& path) {
  if (path.empty()) {
    QMessageBox::warning(parent, ToQt(kAppTitle), ToQt(LoadStr(kExportErrorText)));
    return;
  }
  // The file name crosses to the system as UTF-8, as every path does.
  const QString file = QString::fromStdString(path);
  // The opener may run as long as the application it starts: it is watched,
  // never waited for, so the window and the gateway go on.
  auto* opener = new QProcess(parent ? static_cast<QObject*>(parent) : qApp);
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, parent, file](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    SayWhereWritten(parent, file);
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::finished, opener,
                   [opener, parent, file](int code, QProcess::ExitStatus status) {
                     if (status != QProcess::NormalExit || code != 0) SayWhereWritten(parent, file);
                     opener->deleteLater();
                   });
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  opener->start(QStringLiteral("xdg-open"), {file});
}

void ExportUsersToExcel(QWidget* parent, const UsersExport& e) {
  std::string error;
  const std::string path = WriteUsersWorkbook(e, &error);
  if (path.empty()) SayWhyNotWritten(error);
  ShowExportResult(parent, path);
}

void ExportStatisticsToExcel(QWidget* parent, const StatisticsExport& e) {
  std::string error;
  const std::string path = WriteStatisticsWorkbook(e, &error);
  if (path.empty()) SayWhyNotWritten(error);
  ShowExportResult(parent, path);
}

}  // namespace qv
