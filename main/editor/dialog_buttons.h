// The OK and Cancel row of the editor's dialogs: OK (the default button)
// runs `ok`, Cancel ends the dialog with 2.
#pragma once

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <functional>
#include <vector>

#include "main/editor/differs_mark.h"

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
// An edit or a combo box (`normal` Base) is tinted inside. A check box
// (Window) is filled behind its box and text, and its text takes the blue
// of the tree's mark, while its square keeps the colours of an enabled one.
inline void TintControl(QWidget* w, bool differs, QPalette::ColorRole normal) {
  const QPalette app = QApplication::palette();
  QPalette p = app;
  const QColor c = app.color(differs ? QPalette::ToolTipBase : normal);
  if (normal == QPalette::Base) {
    p.setColor(QPalette::Base, c);
    p.setColor(QPalette::Button, c);
  } else if (differs) {
    // A button fills its background with the Button role, not Window.
    p.setColor(QPalette::Button, c);
    for (QPalette::ColorRole text : {QPalette::WindowText, QPalette::ButtonText})
      for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, text, kDiffersTextColor);
  }
  p.setColor(QPalette::Window, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
  w->setProperty("qvTinted", differs);
}

// Every edit and combo box in a form row of the dialog is named for
// assistive tools by its row's label (with the unit a label after it in
// the row gives); where two rows share a label, the group box's title
// comes first. Run once the dialog's texts are final.
inline void NameFieldsByLabels(QWidget* dialog) {
  auto strip = [](QString text) {
    text.remove(u'&');
    text = text.trimmed();
    if (text.endsWith(u':')) text.chop(1);
    return text;
  };
  auto isField = [](QWidget* w) { return qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w); };
  struct Field {
    QWidget* widget;
    QString label, group;
  };
  std::vector<Field> fields;
  for (QFormLayout* form : dialog->findChildren<QFormLayout*>()) {
    for (int row = 0; row < form->rowCount(); ++row) {
      const QLayoutItem* labelItem = form->itemAt(row, QFormLayout::LabelRole);
      QLayoutItem* fieldItem = form->itemAt(row, QFormLayout::FieldRole);
      const auto* label = labelItem ? qobject_cast<const QLabel*>(labelItem->widget()) : nullptr;
      if (!label || !fieldItem) continue;
      Field f{fieldItem->widget(), strip(label->text()), {}};
      if (QLayout* inner = fieldItem->layout(); !f.widget && inner) {
        for (int i = 0; i < inner->count(); ++i) {
          QWidget* w = inner->itemAt(i)->widget();
          if (!f.widget && w && isField(w)) f.widget = w;
          else if (const auto* unit = qobject_cast<const QLabel*>(w); f.widget && unit)
            f.label += QStringLiteral(", ") + strip(unit->text());
        }
      }
      if (!f.widget || !isField(f.widget) || !f.widget->accessibleName().isEmpty()) continue;
      for (QWidget* p = f.widget->parentWidget(); p && p != dialog; p = p->parentWidget())
        if (const auto* box = qobject_cast<const QGroupBox*>(p)) {
          f.group = strip(box->title());
          break;
        }
      fields.push_back(f);
    }
  }
  for (const Field& f : fields) {
    const auto same = std::count_if(fields.begin(), fields.end(), [&](const Field& o) {
      return o.label.compare(f.label, Qt::CaseInsensitive) == 0;
    });
    f.widget->setAccessibleName(same > 1 && !f.group.isEmpty() ? f.group + QStringLiteral(": ") + f.label : f.label);
  }
}

}  // namespace qv
