// "cache.lst" images on arbitrary bytes: a damaged one leaves an empty,
// dirty list; one that loads can be walked, searched, changed and written
// back, and its image reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cache/cach_list.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  qv::TCachList list;
  if (!list.LoadImage(image)) {
    Check(list.Used() == 0 && list.Dirty);
    return 0;
  }
  Check(list.Used() + qv::kCachListHeaderSize == size);
  std::vector<std::string> urls;
  list.ForEach([&](uint8_t* rec) {
    Check(qv::RecLength(rec) >= qv::kCachMinRecord);
    urls.emplace_back(qv::RecUrl(rec));
    (void)qv::RecETag(rec);
  });
  for (const std::string& url : urls) {
    if (!url.empty()) Check(list.Find(url) != nullptr && qv::RecUrl(list.Find(url)) == url);
  }
  const std::string again = list.FileImage(1.0);
  qv::TCachList back;
  Check(back.LoadImage(again));
  Check(back.Used() == list.Used());
  if (!urls.empty() && !urls[0].empty()) list.Invalidate(list.Find(urls[0]));
  list.Append(qv::t_cach{}, "http://fuzz.test/", "tag");
  list.RemoveIf([](const uint8_t* rec) { return qv::RecUrl(rec).empty(); });
  list.Shrink();
  Check(list.Find("http://fuzz.test/") != nullptr);
  Check(back.LoadImage(list.FileImage(2.0)));
  return 0;
}
