// The gateway's own pages on arbitrary bytes: FTP listing lines and their
// rows, request paths beneath wwwroot, and templates. A row never carries a
// raw "<" of the server's; a path never keeps a ".." segment; a template
// without a user stops at the first variable that needs one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/http/ftp_over_http.h"
#include "proxy/http/templates.h"
#include "proxy/www/wwwroot.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (const auto e = qv::ParseListingLine(in)) {
    Check(!e->Name.empty());
    const std::string row = qv::ListingRow("/d/", *e, 1 + static_cast<int64_t>(size % 2000));
    const size_t end = row.find("</A>");
    Check(end != std::string::npos);
    // The name, the link and the columns after it hold no markup of the server's.
    Check(row.find('<', 1) == end);
    Check(row.substr(end + 4).find('<') == std::string::npos);
  }

  if (const auto p = qv::ParseWwwPath(in)) {
    const std::string name = "/" + p->Name + "/";
    Check(name.find("/../") == std::string::npos);
    Check(name.find('\0') == std::string::npos);
    Check(!p->Query.empty());
  }

  qv::TemplateData d;
  d.Host = "h";
  d.Path = "/p";
  std::string head, tail;
  const bool needsUser = qv::ExpandTemplate(in, d, head, &tail);
  if (!needsUser) Check(head.size() + tail.size() <= in.size() * 4 + 64);
  return 0;
}
