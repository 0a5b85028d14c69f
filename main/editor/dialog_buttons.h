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
// An edit or a combo box (`normal` Base) is tinted inside; a check box
// (Window) behind its text, while its box keeps the colours of an enabled one.
inline void TintControl(QWidget* w, bool differs, QPalette::ColorRole normal) {
  const QPalette app = QApplication::palette();
  QPalette p = w->palette();
  const QColor c = app.color(differs ? QPalette::ToolTipBase : normal);
  const bool inside = normal == QPalette::Base;
  p.setColor(QPalette::Base, inside ? c : app.color(QPalette::Base));
  p.setColor(QPalette::Window, c);
  p.setColor(QPalette::Button, inside ? c : app.color(QPalette::Button));
  w->setPalette(p);
  w->setAutoFillBackground(true);
  w->setProperty("qvTinted", differs);
}

}  // namespace qv
