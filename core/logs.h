// The daily request and session logs under ExeDir()/Logging: their file
// names, their line formats, how a line is appended and the purge of old
// files. Lines are Windows-1251, fields separated by ", ", each line closed
// by CR LF. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/live.h"

namespace qv {

// ExeDir()/Logging.
std::string LogDir();

// Names of the logs of the local day of t (local seconds), day first:
// "31-12-26-Quorvane.log" and "31-12-26-Quorvane.lgs".
std::string RequestLogName(int64_t t);
std::string SessionLogName(int64_t t);

// The date and time fields of a line, month first: "12.31.26, 23:59:59".
std::string FormatLogStamp(int64_t t);

// A field as written: CR, LF and "," become "_", so it can neither split
// nor shift a line; an empty field becomes "-" when `dashWhenEmpty`.
std::string LogField(std::string_view text, bool dashWhenEmpty = false);
// A field a peer gave (the host): LogField, and every other control byte
// shown as "\xNN" (text::PeerText), so the file never steers a terminal.
std::string LogPeerField(std::string_view text);
// The URL field: a password in it is masked ("user:***@"), CR and LF
// become "_", other control bytes are shown as in LogPeerField; commas stay.
std::string LogUrl(std::string_view url);
// "scheme://user:pass@host/..." -> "scheme://user:***@host/..."; any other
// text comes back unchanged.
std::string MaskUrlPassword(std::string_view url);

// Appends line + CR LF to the file with one write; CR or LF inside the line
// become "_". The line is written whole or not at all (a short write is cut
// back off), and a file that does not end in CR LF gets one first (its tail
// is read when the file is opened or changed by someone else, not per
// line). The last few files stay open between lines. False when the file
// could not be opened or written (the line is then lost; nothing is
// reported).
bool AppendLogLine(const std::string& path, std::string_view line);
// The same for several lines, with one write for all of them; when that
// write fails it is cut back and the lines are written one by one, each
// whole or not at all. The count of lines written.
size_t AppendLogLines(const std::string& path, const std::vector<std::string>& lines);
// Appends to the session log, or the request log, of t's local day. On the
// main thread inside a drain of its queue (MainDrain) the lines gather and
// each file gets them in one write when the drain ends.
void AppendSessionLog(std::string_view line, int64_t t);
void AppendRequestLog(std::string_view line, int64_t t);

// What a request-log line holds; texts as they are, made safe when written.
struct RequestLogEntry {
  std::string Kind;
  std::string Name;
  std::string Login;
  uint32_t ClientIp = 0;  // network order
  int64_t Start = 0;      // local seconds
  std::string Host;
  int64_t DurationMs = 0;
  int64_t RecvBytes = 0;  // from the server
  int64_t SentBytes = 0;  // to the server
  std::string Url;
};
// The line without CR LF: kind, name, login, address, date, time, host,
// duration ms, bytes received, bytes sent, URL.
std::string FormatRequestLine(const RequestLogEntry& e);

// The session line of the session (name, login, address, date, time and the
// five counters) stamped t, and the monitor line ("CLOSE_SESSION, " and the
// fields up to BytesOut).
std::string FormatSessionLine(const t_session& s, uint32_t clientIp, int64_t t);
std::string FormatSessionMonitorLine(const t_session& s, uint32_t clientIp, int64_t t);

// Writes the session line of client.Sessions[index] for its counters since
// its previous line, stamped LocalNow() less the time charged, shows the
// monitor line and zeroes the counters. Nothing for an index out of range,
// an emptied place or a session whose time was never charged (LastTick 0).
// The caller holds hMutexUsers (the orderly stop, alone by then, need not).
// The session itself stays. A stamp later than `notAfter` becomes
// `notAfter`: the lines of the day change belong to the day that ended.
void LogSessionClose(t_client& client, int index, int64_t notAfter = INT64_MAX);

// Deletes the daily logs ("DD-MM-YY-Quorvane.log" and ".lgs", plain files
// only) of dir older than keepDays days before the local day of `today`
// (local seconds); keepDays 0 deletes nothing.
void PurgeOldLogs(const std::string& dir, int32_t keepDays, int64_t today);
// The same for LogDir(), StoreLogs and LocalNow().
void PurgeOldLogs();

// Local day number (days since 1970) of local seconds t.
int64_t LocalDay(int64_t t);
// Local seconds at the start of such a day.
int64_t LocalDayStart(int64_t day);

}  // namespace qv
