// The window side of the export to a spreadsheet: the users page's and the
// statistics window's export buttons call these with the rows they show
// (main/export/excel_export.h). The workbook is written, then opened with
// the desktop's application for it; where nothing opens it, a box says
// where it was written. A failed write shows "Ошибка экспорта!".
#pragma once

#include <QString>
#include <string>

#include "main/export/excel_export.h"

class QWidget;

namespace qv {

void ExportUsersToExcel(QWidget* parent, const UsersExport& e);
void ExportStatisticsToExcel(QWidget* parent, const StatisticsExport& e);

// After a write: the error box when `path` is empty, else the file handed to
// the opener (`xdg-open`, found on PATH) without waiting for it.
void ShowExportResult(QWidget* parent, const std::string& path);

// Object name of the box that says where a workbook was written.
inline const QString kExportWrittenBox = QStringLiteral("ExportWrittenBox");

}  // namespace qv
