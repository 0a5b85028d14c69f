// ftp:// URLs asked of the HTTP proxy: the HTTP connection speaks FTP to the
// server itself and answers the browser with the file (behind a 200 head,
// through the same answer path as any HTTP answer) or with the directory's
// listing as a page of "ftp_list.html", which the cache keeps when
// CachFtpDir is on. The data connection is read by the HTTP connection's
// own thread, yet it is a connection of its own in the tree and the request
// log (a data record, "HTTP_FTP_DATA"): the data bytes are counted, charged
// and logged there, the dialogue's on the HTTP connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class TProxyThread;

// One line of a LIST answer, UNIX ("-rw-r--r-- 1 o g 512 Mar 5 10:00 a")
// or DOS ("03-05-26  10:00AM  <DIR>  pub").
struct ListingEntry {
  std::string Name, Size, Month, Day, Time;
  bool Dir = false;
};
// Nothing for a line without a name.
std::optional<ListingEntry> ParseListingLine(std::string_view line);
// The page's row for an entry of directory `path` (which ends with "/").
std::string ListingRow(std::string_view path, const ListingEntry& e, int64_t kbPerMb);

// The HTTP connection's server input in the FTP states (10 to 23).
void FtpHttpStep(TProxyThread& c);
// Once per turn: a server silent too long in the dialogue fails it.
void FtpHttpTurn(TProxyThread& c);
// The listing's server has closed: the page's tail goes.
void FtpListingEnd(TProxyThread& c);

}  // namespace qv
