#include "main/mailing/stat_mailing.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "core/base64.h"
#include "core/config/config_values.h"
#include "core/fatal.h"
#include "core/live.h"
#include "core/logs.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/statlog.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "main/mailing/mail_body.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr int kSubjectText = 750;
constexpr int kHostResolvedText = 752;
constexpr int kConnectText = 751;
constexpr int kSendStartText = 753;
constexpr int kConnectionFailedText = 754;
constexpr int kInvalidHostText = 755;
constexpr int kFailureText = 757;
constexpr int kRecipientText = 758;
constexpr int kSuccessText = 759;
constexpr int kDisconnectText = 760;
constexpr int kErrorsText = 761;
constexpr int kTimeoutText = 762;
constexpr size_t kMaxUserId = 155;
// [System] key: the local moment (seconds) of the last mailing that went.
constexpr const char* kSentKey = "SpamSent";
// The schedule's letters still to go, one key each ("1", "2", ...) holding
// "moment,login": rewritten after each letter, so a stop or a crash in the
// middle of a batch leaves what did not go.
constexpr std::string_view kLeftFile = "Mailing.ini";
constexpr std::string_view kLeftSection = "Left";

using LeftList = std::vector<std::pair<std::string, int64_t>>;

// The record is written by the main thread and by the SMTP thread: an older
// form never lands over a newer one.
std::atomic<uint64_t> g_left_taken{0};
std::mutex g_left_mu;
uint64_t g_left_written = 0;

bool WriteLeft(const LeftList& left, uint64_t form) {
  std::lock_guard<std::mutex> lock(g_left_mu);
  if (form < g_left_written) return true;
  g_left_written = form;
  ProfileBatch batch(kLeftFile);
  WritePrivateProfileString(kLeftSection, std::nullopt, std::nullopt, kLeftFile);
  for (size_t i = 0; i < left.size(); ++i)
    WritePrivateProfileString(kLeftSection, std::to_string(i + 1),
                              std::to_string(left[i].second) + "," + left[i].first, kLeftFile);
  return batch.Commit();
}

LeftList ReadLeft() {
  LeftList left;
  for (const auto& [key, value] : GetPrivateProfileSection(kLeftSection, kLeftFile)) {
    const size_t comma = value.find(',');
    if (comma == std::string::npos || comma + 1 == value.size()) continue;
    char* end = nullptr;
    const long long moment = std::strtoll(value.c_str(), &end, 10);
    if (end != value.c_str() + comma || moment <= 0) continue;
    left.emplace_back(value.substr(comma + 1), moment);
  }
  return left;
}

// RFC 2047 words of at most 75 characters, folded onto lines of their own.
std::string EncodedWords(const std::string& koi8) {
  std::string out;
  for (size_t i = 0; i < koi8.size(); i += 45) {
    if (!out.empty()) out += "\r\n ";
    out += "=?koi8-r?B?" + Base64Encode(std::string_view(koi8).substr(i, 45)) + "?=";
  }
  return out;
}

// Lines of the memo (CR LF, LF or CR) as CR LF lines.
std::string CrLfLines(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// "Tue, 15 Dec 2026 10:00:00 +0300".
std::string MailDate(int64_t utc, int64_t offset) {
  std::string date = FormatHttpDate(utc + offset);
  const int64_t a = offset < 0 ? -offset : offset;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', static_cast<int>(a / 3600),
                static_cast<int>(a / 60 % 60));
  return date.substr(0, date.size() - 3) + zone;
}

// SpamTime as seconds of the day; "h:mm" or "h:mm:ss", anything else 0.
int64_t SpamSeconds(const std::string& text) {
  int h = 0, m = 0, s = 0;
  char tail = 0;
  const int n = std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail);
  if (n < 2 || n > 3 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return 0;
  return h * 3600 + m * 60 + (n == 3 ? s : 0);
}

// Control bytes of a text shown in the status bar become "_".
std::string Printable(std::string s) {
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20) ch = '_';
  return s;
}

}  // namespace

bool MailAddressText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch > ' ' && ch < 0x7F && ch != '<' && ch != '>'; });
}

std::string FormatMailMessage(const std::string& fromName, const std::string& fromAddress,
                              const std::string& to, const std::string& subject, const std::string& body,
                              int64_t utc, int64_t utcOffset) {
  static std::mt19937_64 random{std::random_device{}()};
  const size_t at = fromAddress.rfind('@');
  const std::string domain = at == std::string::npos ? "quorvane" : fromAddress.substr(at + 1);
  char id[40];
  std::snprintf(id, sizeof id, "%016llx.%lld", static_cast<unsigned long long>(random()),
                static_cast<long long>(utc));
  std::string m;
  m += "Date: " + MailDate(utc, utcOffset) + "\r\n";
  m += "From: ";
  if (!fromName.empty()) m += EncodedWords(text::Cp1251ToKoi8r(fromName)) + " ";
  m += "<" + fromAddress + ">\r\n";
  m += "To: <" + to + ">\r\n";
  m += "Subject: " + EncodedWords(text::Cp1251ToKoi8r(subject)) + "\r\n";
  m += "Message-ID: <" + std::string(id) + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=koi8-r\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = Base64Encode(text::Cp1251ToKoi8r(CrLfLines(body)));
  for (size_t i = 0; i < encoded.size(); i += 76) m += encoded.substr(i, 76) + "\r\n";
  return m;
}

// Events of the worker, waiting for the main thread.
struct StatMailing::Inbox {
  std::mutex mu;
  std::deque<std::tuple<uint64_t, smtp::Event, std::string>> events;
  StatMailing* owner = nullptr;  // main thread only
};

// The thread that owns the SMTP client.
class StatMailing::Worker {
 public:
  struct Server {
    std::string Host;
    int Port = 25;
    std::string Helo;
  };

  Worker(std::shared_ptr<Inbox> inbox, long connectTimeout) : inbox_(std::move(inbox)), connectTimeout_(connectTimeout) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Worker() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      jobs_.clear();
      if (client_) client_->Abort();
    }
    cv_.notify_all();
    thread_.join();
  }

  void Send(uint64_t job, Server server, smtp::Envelope letter) {
    Push(Job{job, kSend, std::move(server), std::move(letter), {}});
  }
  void Disconnect(uint64_t job) { Push(Job{job, kDisconnect, {}, {}, {}}); }
  void Free() { Push(Job{0, kFree, {}, {}, {}}); }
  // Writes the record of the letters still to go, after what is queued.
  void Save(LeftList left, uint64_t form) {
    Job job{form, kSave, {}, {}, {}};
    job.Left = std::move(left);
    Push(std::move(job));
  }
  // The running exchange gives up at its next step.
  void Cancel() {
    std::lock_guard<std::mutex> lk(mu_);
    if (client_) client_->Abort();
  }

 private:
  enum Kind { kSend, kDisconnect, kFree, kSave };
  struct Job {
    uint64_t Id;
    Kind What;
    Server To;
    smtp::Envelope Letter;
    LeftList Left;
  };

  void Push(Job job) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  void Report(uint64_t job, smtp::Event e, const std::string& detail) {
    {
      std::lock_guard<std::mutex> lk(inbox_->mu);
      inbox_->events.emplace_back(job, e, detail);
    }
    // The main thread shows the step at once; its next tick would too.
    std::weak_ptr<Inbox> weak = inbox_;
    PostToMainThread([weak] {
      if (auto inbox = weak.lock(); inbox && inbox->owner) inbox->owner->DrainEvents();
    });
  }

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
        if (stop_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        if (job.What == kSend && !client_) {
          const uint64_t* current = &current_;
          client_ = std::make_unique<smtp::Client>([this, current](smtp::Event e, const std::string& d) {
            Report(*current, e, d);
          });
          client_->SetConnectTimeout(connectTimeout_);
        }
        if (client_) client_->Rearm();
        current_ = job.Id;
      }
      switch (job.What) {
        case kSend:
          client_->SetServer(job.To.Host, job.To.Port, job.To.Helo);
          client_->Send(job.Letter);
          break;
        case kDisconnect: {
          const bool was = client_ && client_->Connected();
          if (client_) client_->Disconnect();
          if (!was) Report(job.Id, smtp::Event::kDisconnect, {});
          break;
        }
        case kFree: {
          std::lock_guard<std::mutex> lk(mu_);
          client_.reset();
          break;
        }
        case kSave:
          WriteLeft(job.Left, job.Id);
          break;
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    client_.reset();
  }

  std::shared_ptr<Inbox> inbox_;
  long connectTimeout_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::unique_ptr<smtp::Client> client_;  // reset only under mu_
  uint64_t current_ = 0;                  // worker thread
};

StatMailing::StatMailing() : inbox_(std::make_shared<Inbox>()) { inbox_->owner = this; }

StatMailing::~StatMailing() {
  inbox_->owner = nullptr;
  statusHook_ = nullptr;
  // A letter the server took before the stop counts as gone; the one cut
  // off, and those queued, go at the next start.
  stopping_ = true;
  worker_.reset();
  DrainEvents();
  if (leftKept_) SaveLeft(true);
}

std::chrono::milliseconds StatMailing::Timer() {
  using std::chrono::milliseconds;
  if (stopped_) return milliseconds(1000);
  const int64_t now = PerfCounter();
  if (tickBase_ == 0 || now < tickBase_) tickBase_ = now;
  // The schedule counts from the first event, not from the first check a
  // second later: a moment in between passed while the program ran.
  if (lastCheck_ == INT64_MIN) lastCheck_ = LocalNow();
  const int64_t seconds = (now - tickBase_) / PerfFrequency;
  if (seconds > 0) {
    tickBase_ += seconds * PerfFrequency;
    Tick();
  }
  return UntilPastNextSecond(tickBase_);
}

void StatMailing::Tick() {
  int step = 84;
  try {
    DrainEvents();
    PumpMailQueue();
    step = 85;
    CheckMailSchedule();
  } catch (...) {
    stopped_ = true;
    ReportException(std::current_exception(), "SendEmail", step);
  }
}

void StatMailing::QueueMail(const std::string& address, const std::string& body) {
  queue_.push_back(Letter{address, body, {}, 0});
}

void StatMailing::SaveLeft(bool now) {
  if (stopping_ && !now) return;  // the stop writes it last
  leftKept_ = true;
  const uint64_t form = ++g_left_taken;
  if (now) {
    if (!WriteLeft(left_, form)) WriteErrorLine("Quorvane: the mailing's letters still to go not written to Mailing.ini");
    return;
  }
  if (!worker_) worker_ = std::make_unique<Worker>(inbox_, connectTimeout_);
  worker_->Save(left_, form);
}

void StatMailing::Forget(const Letter& letter) {
  if (letter.Moment == 0) return;
  const auto it = std::find(left_.begin(), left_.end(), std::make_pair(letter.Login, letter.Moment));
  if (it != left_.end()) left_.erase(it);
}

void StatMailing::GiveUp(const Letter& letter, const std::string& why) {
  std::string who = "Quorvane: the letter";
  if (!letter.Address.empty()) who += " to " + Printable(letter.Address);
  if (letter.Moment != 0)
    who += " of " + text::Cp1251ToUtf8(letter.Login) + " (the mailing of " + FormatLocalDate(letter.Moment) + " " +
           FormatLocalTime(letter.Moment) + ")";
  WriteErrorLine(who + " did not go: " + why);
  Forget(letter);
}

void StatMailing::LetterWent() {
  if (!sending_) return;
  const bool scheduled = sending_->Moment != 0;
  Forget(*sending_);
  sending_.reset();
  if (scheduled) SaveLeft();
}

void StatMailing::LetterFailed(const std::string& why) {
  if (!sending_ || stopping_) return;
  const bool scheduled = sending_->Moment != 0;
  GiveUp(*sending_, why);
  sending_.reset();
  if (scheduled) SaveLeft();
}

void StatMailing::ShowSmtpStatus(const std::string& text) {
  status_ = "SMTP: " + text;
  if (statusHook_) statusHook_();
}

void StatMailing::DrainEvents() {
  std::deque<std::tuple<uint64_t, smtp::Event, std::string>> events;
  {
    std::lock_guard<std::mutex> lk(inbox_->mu);
    events.swap(inbox_->events);
  }
  for (auto& [job, e, detail] : events) OnEvent(job, e, detail);
}

void StatMailing::PumpMailQueue() {
  switch (state_) {
    case kIdle:
      if (!queue_.empty()) {
        state_ = kBusy;
        const Letter letter = std::move(queue_.front());
        queue_.pop_front();
        SendQueuedMail(letter);
      } else if (clientExists_ && connected_) {
        state_ = kBusy;
        worker_->Disconnect(++job_);
      } else if (clientExists_) {
        worker_->Free();
        clientExists_ = false;
        ShowSmtpStatus(LoadStr(kErrorsText) + std::to_string(errorCount_) + ".");
      }
      busyTicks_ = 0;
      break;
    case kBusy:
      if (++busyTicks_ > kBusyTicks) {
        ShowSmtpStatus(LoadStr(kTimeoutText));
        LetterFailed("the server did not answer in time");
        state_ = kError;
        // Whatever the hung exchange says later is no longer news.
        if (worker_) worker_->Cancel();
        ++job_;
        connected_ = false;
      }
      break;
    case kError: {
      bool scheduled = false;
      for (const Letter& letter : queue_) {
        GiveUp(letter, "the mailing stopped at an error");
        scheduled |= letter.Moment != 0;
      }
      if (scheduled) SaveLeft();
      queue_.clear();
      state_ = kIdle;
      ++errorCount_;
      break;
    }
  }
}

void StatMailing::FailAtOnce(const std::string& statusText, const char* why) {
  LetterFailed(why);
  connected_ = false;
  ShowSmtpStatus(statusText);
  state_ = kError;
}

void StatMailing::SendQueuedMail(const Letter& letter) {
  if (!worker_) worker_ = std::make_unique<Worker>(inbox_, connectTimeout_);
  clientExists_ = true;
  sending_ = letter;
  const auto s = Settings();
  if (s->SpamServer.empty()) return FailAtOnce(LoadStr(kInvalidHostText), "SpamServer is empty");
  // The name goes out as encoded words, whatever it holds; an address goes raw.
  if (!MailAddressText(s->EMailAdmin)) return FailAtOnce(LoadStr(kFailureText), "EMailAdmin is no mail address");
  if (letter.Address.empty() || !MailAddressText(letter.Address)) {
    // A bad address fails its own letter; the queue goes on.
    ShowSmtpStatus(LoadStr(kRecipientText) + Printable(letter.Address) + "!");
    LetterFailed("no mail address");
    ++errorCount_;
    state_ = kIdle;
    return;
  }
  Worker::Server server;
  server.Host = s->SpamServer;
  server.Port = s->SpamPort;
  server.Helo = s->EMailAdmin.substr(0, s->EMailAdmin.find('@')).substr(0, kMaxUserId);
  const int64_t utc = UtcNow();
  smtp::Envelope env;
  env.From = s->EMailAdmin;
  env.To = letter.Address;
  env.Message = FormatMailMessage(s->NameAdmin, s->EMailAdmin, letter.Address, LoadStr(kSubjectText), letter.Body,
                                  utc, LocalNow() - utc);
  worker_->Send(++job_, std::move(server), std::move(env));
}

void StatMailing::OnEvent(uint64_t job, smtp::Event e, const std::string& detail) {
  if (job != job_) return;
  using smtp::Event;
  switch (e) {
    case Event::kHostResolved: ShowSmtpStatus(LoadStr(kHostResolvedText)); break;
    case Event::kConnect: ShowSmtpStatus(LoadStr(kConnectText)); break;
    case Event::kSendStart: ShowSmtpStatus(LoadStr(kSendStartText)); break;
    // The client reports these when the exchange is over: nothing more will
    // come, so the queue is dropped now rather than after the busy time-out.
    case Event::kConnectionFailed: FailAtOnce(LoadStr(kConnectionFailedText), "no connection to the server"); break;
    case Event::kInvalidHost: FailAtOnce(LoadStr(kInvalidHostText), "the server was not found"); break;
    case Event::kFailure: FailAtOnce(LoadStr(kFailureText), "the exchange with the server failed"); break;
    case Event::kRecipientNotFound:
      // This letter fails alone; the next one goes on the next tick.
      LetterFailed("the server refused the recipient");
      connected_ = false;
      ShowSmtpStatus(LoadStr(kRecipientText) + Printable(detail) + "!");
      ++errorCount_;
      state_ = kIdle;
      break;
    case Event::kSuccess:
      LetterWent();
      connected_ = true;
      ShowSmtpStatus(LoadStr(kSuccessText));
      state_ = kIdle;
      break;
    case Event::kDisconnect:
      connected_ = false;
      ShowSmtpStatus(LoadStr(kDisconnectText));
      state_ = kIdle;
      break;
  }
}

void StatMailing::CheckMailSchedule() {
  const auto s = Settings();
  const int64_t local = LocalNow();
  if (lastSent_ == INT64_MIN) {
    // Kept in the file so that a restart, with or without a clock set
    // back, never sends a day's letters twice.
    const std::string v = ReadSysStr(kSentKey, "");
    lastSent_ = v.empty() ? 0 : std::strtoll(v.c_str(), nullptr, 10);
    ResumeLeft(local);
  }
  // A moment more than a day ahead was no mailing of this clock's (a hand
  // edit, a clock once set far ahead): believed, it would stop the mailing
  // until then.
  if (lastSent_ > local + 86400) lastSent_ = 0;
  // Only a moment that passes while the program runs is made up: a start
  // in the mailing's minute (the day roll-over has just cleared the
  // figures) mails tomorrow; a clock set back makes nothing up.
  if (lastCheck_ == INT64_MIN || local < lastCheck_) lastCheck_ = local;
  const int64_t since = lastCheck_;
  lastCheck_ = local;
  const int64_t spam = SpamSeconds(s->SpamTime);
  if (spam % 60 != 0) return;  // a time with seconds never comes round
  // The mailing goes when its moment is passed between two checks: a minute
  // missed on a busy machine is made up, a time changed to one already past
  // today waits for tomorrow.
  int64_t moment = LocalDayStart(LocalDay(local)) + spam;
  if (moment > local) moment -= 86400;
  if (moment <= since || moment <= lastSent_) return;
  lastSent_ = moment;

  const int b = s->AccountingDay();
  const int64_t day = LocalDay(moment);
  const int64_t dayOfCheck = spam == 0 ? day : day + 1;
  const bool monthly = statlog::DateOf(dayOfCheck + statlog::kUnixEpochDay).Day == b;
  std::vector<MailUser> users;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList) {
      if (u->Deleted || u->PostEmail.empty()) continue;
      if (u->PostDaily || (u->PostMonthly && monthly)) users.push_back(CopyMailUser(*u, moment));
    }
  }
  // A letter covers the period of the mailing's moment, however late this
  // check runs; its figures, and its stamp, are those read for it.
  for (const MailUser& u : users) {
    queue_.push_back(Letter{u.PostEmail, BuildMailBody(u, moment), u.Login, moment});
    left_.emplace_back(u.Login, moment);
  }
  // The letters to go are on disk before the moment counts as mailed: the
  // SMTP thread may be busy with a letter for a while yet.
  if (!users.empty()) SaveLeft(true);
  WriteSent(moment);
}

void StatMailing::WriteSent(int64_t moment) {
  if (!WriteSysStr(kSentKey, std::to_string(moment)))
    WriteErrorLine("Quorvane: " + std::string(kSentKey) + "=" + std::to_string(moment) +
                   " not written to Quorvane.ini: a restart with the clock set back may mail again");
}

void StatMailing::ResumeLeft(int64_t local) {
  LeftList left = ReadLeft();
  if (left.empty()) return;
  const int64_t today = LocalDay(local);
  std::vector<std::pair<MailUser, int64_t>> again;
  std::set<std::pair<std::string, int64_t>> taken;  // a line written twice by hand is one letter
  int64_t latest = 0;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& [login, moment] : left) {
      if (!taken.emplace(login, moment).second) continue;
      const Letter named{"", "", login, moment};
      if (LocalDay(moment) != today) {
        GiveUp(named, "the mailing was stopped before it, on an earlier day");
        continue;
      }
      const auto it = std::find_if(Records().UsersList.begin(), Records().UsersList.end(),
                                   [&](const auto& u) { return u->Login == login; });
      if (it == Records().UsersList.end() || (*it)->Deleted || (*it)->PostEmail.empty()) {
        GiveUp(named, "the user is gone or has no mail address");
        continue;
      }
      if (!(*it)->PostDaily && !(*it)->PostMonthly) {
        GiveUp(named, "the user takes no letters any more");
        continue;
      }
      again.emplace_back(CopyMailUser(**it, moment), moment);
      latest = std::max(latest, moment);
    }
  }
  for (const auto& [u, moment] : again) {
    queue_.push_back(Letter{u.PostEmail, BuildMailBody(u, moment), u.Login, moment});
    left_.emplace_back(u.Login, moment);
  }
  SaveLeft();
  // The record may be ahead of SpamSent after a crash between the two.
  if (latest > lastSent_) {
    lastSent_ = latest;
    WriteSent(latest);
  }
}

}  // namespace qv
