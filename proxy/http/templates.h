// The page templates of wwwroot: HTML files in which percent-delimited
// variables are replaced by the date, the request and the user's data.
#pragma once

#include <string>
#include <string_view>

#include "core/records.h"

namespace qv {

class TProxyThread;

// What a template can show.
struct TemplateData {
  const t_user* User = nullptr;  // the caller holds hMutexUsers while it is read
  std::string Host;
  std::string Path;
  std::string StatDaysTable;  // the rows of "%TABLE_STAT_DAYS%", made beforehand
  int64_t LocalTime = 0;      // local seconds for the date and time
};

// Replaces the variables of `text`. The output up to "%CONTENT%" goes to
// head, the rest to tail (dropped when tail is null). Values from outside
// (names, host, path) are HTML-escaped. Returns true, with the outputs
// unusable, as soon as a variable needs a user and there is none.
bool ExpandTemplate(std::string_view text, const TemplateData& data, std::string& head,
                    std::string* tail);

// Reads ExeDir()/wwwroot/<name> and expands it for the connection's user.
// False with empty outputs when the file cannot be read.
bool FillTemplate(TProxyThread& c, const std::string& name, std::string& head, std::string* tail);

// &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view s);

}  // namespace qv
