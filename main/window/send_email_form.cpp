#include "main/window/send_email_form.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>

#include "core/records.h"
#include "core/strings.h"
#include "main/mailing/mail_body.h"
#include "main/mailing/stat_mailing.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace qv {
namespace {

constexpr int kCaptionText = 600;

// The user's letter data, copied under the users lock; none when the login
// is no longer a user.
std::optional<MailUser> CopyUser(const std::string& login, int64_t local = LocalNow()) {
  if (login.empty()) return std::nullopt;
  RecursiveGuard lock(Records().hMutexUsers);
  for (const auto& u : Records().UsersList)
    if (!u->Deleted && u->Login == login) return CopyMailUser(*u, local);
  return std::nullopt;
}

}  // namespace

TSendEmail::TSendEmail(StatMailing& mailing, QWidget* parent) : QDialog(parent), mailing_(mailing) {
  setObjectName(QStringLiteral("SendEmail"));
  resize(460, 320);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  const auto button = [this](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
  };
  Button1 = button("Button1", "#601");
  Button4 = button("Button4", "#604");
  Button3 = button("Button3", "#603");
  Button2 = button("Button2", "#602");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button1);
  buttons->addWidget(Button4);
  buttons->addWidget(Button3);
  buttons->addStretch(1);
  buttons->addWidget(Button2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo1, 1);
  layout->addLayout(buttons);
  LocalizeForm(this);

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
}

void TSendEmail::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TSendEmail::FormShow() {
  const auto user = CopyUser(login_);
  if (!user) return;
  setWindowTitle(ToQt(LoadStr(kCaptionText) + " " + user->Name));
  Memo1->clear();
  Memo1->setFocus();
}

void TSendEmail::Button1Click() {
  const auto user = CopyUser(login_);
  if (user && !Memo1->toPlainText().isEmpty()) {
    QString text = Memo1->toPlainText();
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    mailing_.QueueMail(user->PostEmail, FromQt(text));
  }
  accept();
}

void TSendEmail::Button3Click() {
  Memo1->clear();
  Memo1->setFocus();
}

void TSendEmail::Button4Click() {
  const int64_t now = LocalNow();
  const auto user = CopyUser(login_, now);
  if (!user) return;
  QString body = ToQt(BuildMailBody(*user, now));
  body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Memo1->setPlainText(body);
  Memo1->setFocus();
}

}  // namespace qv
