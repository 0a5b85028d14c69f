// The OK and Cancel row of the editor's dialogs: OK (the default button)
// runs `ok`, Cancel ends the dialog with 2.
#pragma once

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <functional>

namespace qv {

inline void AddOkCancel(QDialog* dialog, QBoxLayout* layout, const char* okName, const char* cancelName,
                        std::function<void()> ok) {
  auto* okButton = new QPushButton(QStringLiteral("#202"), dialog);
  okButton->setObjectName(QString::fromLatin1(okName));
  okButton->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("#203"), dialog);
  cancel->setObjectName(QString::fromLatin1(cancelName));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(okButton);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  QObject::connect(okButton, &QPushButton::clicked, dialog, std::move(ok));
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });
}

// The info-background tint of a value that differs from the group's, else
// the control's own colour (`normal`); the property "qvTinted" tells which.
inline void TintControl(QWidget* w, bool differs, QPalette::ColorRole normal) {
  QPalette p = w->palette();
  const QColor c = QApplication::palette().color(differs ? QPalette::ToolTipBase : normal);
  p.setColor(QPalette::Base, c);
  p.setColor(QPalette::Window, c);
  p.setColor(QPalette::Button, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
  w->setProperty("qvTinted", differs);
}

}  // namespace qv
