// The statistics mailing: once a day at SpamTime every user who asked for
// it gets a letter (monthly ones on the accounting day), and the
// administrator can queue one by hand. The queue is pumped one letter per
// second on the main thread; the SMTP exchange runs on a worker thread of
// its own, whose steps come back as status texts ("SMTP: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/smtp.h"

namespace qv {

// The whole message as it goes to the server: KOI8-R text, headers encoded
// as RFC 2047 words, the body in base64. Texts are Windows-1251.
std::string FormatMailMessage(const std::string& fromName, const std::string& fromAddress,
                              const std::string& to, const std::string& subject, const std::string& body,
                              int64_t utc, int64_t utcOffset);

// True when the text may go out as a mail address: printable ASCII
// without blanks, "<" or ">" (the envelope and the headers carry it raw).
bool MailAddressText(const std::string& s);

class StatMailing {
 public:
  enum State { kIdle = 0, kBusy = 1, kError = 2 };
  // After this many busy ticks in a row the exchange counts as failed.
  static constexpr int kBusyTicks = 30;

  StatMailing();
  ~StatMailing();
  StatMailing(const StatMailing&) = delete;
  StatMailing& operator=(const StatMailing&) = delete;

  // Main thread: runs Tick once per whole second of the performance
  // counter, and returns how long until the next. An exception is reported
  // as fatal (module "SendEmail") and the mailing stops.
  std::chrono::milliseconds Timer();
  // One second: the pump, then the schedule.
  void Tick();
  void PumpMailQueue();
  void CheckMailSchedule();

  // Main thread. Appends a letter (Windows-1251 body).
  void QueueMail(const std::string& address, const std::string& body);

  // "SMTP: " and the last step's text (Windows-1251); empty before the first.
  const std::string& Status() const { return status_; }
  void SetStatusHook(std::function<void()> hook) { statusHook_ = std::move(hook); }
  State GetState() const { return state_; }
  uint32_t ErrorCount() const { return errorCount_; }
  size_t Queued() const { return queue_.size(); }

  // Tests: the connect time-out of the SMTP client.
  void SetConnectTimeout(long seconds) { connectTimeout_ = seconds; }
  // Runs the events the worker has reported (each tick does it too).
  void DrainEvents();

 struct Letter {
    std::string Address;
    std::string Body;  // Windows-1251
    // A letter of the schedule: whose it is and the mailing's moment (local
    // seconds); 0 for one written by hand.
    std::string Login;
    int64_t Moment = 0;
  };
  // The letters waiting, first to go first.
  const std::deque<Letter>& MailQueue() const { return queue_; }

 private:
  class Worker;
  struct Inbox;

  void ShowSmtpStatus(const std::string& text);
  void SendQueuedMail(const Letter& letter);
  void OnEvent(uint64_t job, smtp::Event e, const std::string& detail);
  void FailAtOnce(const std::string& statusText, const char* why);
  // The letter of the exchange under way went, or could not go.
  void LetterWent();
  void LetterFailed(const std::string& why);
  // Standard error names a letter that did not go; a letter of the
  // schedule leaves the record of those still to go.
  void GiveUp(const Letter& letter, const std::string& why);
  void Forget(const Letter& letter);
  // The record of the schedule's letters still to go, to the worker (the
  // file is written off the main thread); `now` writes it here.
  void SaveLeft(bool now = false);
  // At the first check: the letters a stop left of today's mailing go
  // again; those of an earlier day are named on standard error.
  void ResumeLeft(int64_t local);
  void WriteSent(int64_t moment);

  std::deque<Letter> queue_;
  std::optional<Letter> sending_;  // the letter of the exchange under way
  // The schedule's letters not yet gone, login and moment, in queue order.
  std::vector<std::pair<std::string, int64_t>> left_;
  bool stopping_ = false;
  bool leftKept_ = false;  // the record was written this run
  State state_ = kIdle;
  int busyTicks_ = 0;
  uint32_t errorCount_ = 0;
  bool clientExists_ = false;
  bool connected_ = false;
  uint64_t job_ = 0;  // the exchange whose events count
  std::string status_;
  std::function<void()> statusHook_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Worker> worker_;
  long connectTimeout_ = 20;

  int64_t tickBase_ = 0;
  bool stopped_ = false;
  int64_t lastCheck_ = INT64_MIN;  // local time of the last schedule check
  int64_t lastSent_ = INT64_MIN;   // the last mailing's moment; read from the file at the first check
};

}  // namespace qv
