// The INI parser and its changes on arbitrary bytes: what is written must
// read back the same after a trip through the file's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/profile_image.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every lookup the image answers must survive Serialize and Parse.
void CheckRoundTrip(const qv::profile::Image& img, const std::string& section, const std::string& key) {
  std::string bytes = img.Serialize();
  qv::profile::Image again = qv::profile::Image::Parse(bytes);
  Check(again.Serialize() == bytes);
  Check(again.Entries(section) == img.Entries(section));
  const std::string* a = img.Find(section, key);
  const std::string* b = again.Find(section, key);
  Check((a == nullptr) == (b == nullptr));
  if (a) Check(*a == *b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string section = in.ConsumeRandomLengthString(32);
  std::string key = in.ConsumeRandomLengthString(32);
  std::string value = in.ConsumeRandomLengthString(64);
  int op = in.ConsumeIntegralInRange(0, 2);
  std::string file = in.ConsumeRemainingBytesAsString();

  qv::profile::Image img = qv::profile::Image::Parse(file);
  CheckRoundTrip(img, section, key);

  std::string_view k = key, v = value;
  if (qv::profile::RefusalReason(section, &k, op == 0 ? &v : nullptr)) return 0;
  if (op == 0) {
    img.Set(section, key, value);
    const std::string* got = img.Find(section, key);
    Check(got && *got == qv::profile::ReadValue(value));
  } else if (op == 1) {
    img.DeleteKey(section, key);
    Check(img.Find(section, key) == nullptr);
  } else {
    img.DeleteSection(section);
    Check(img.Entries(section).empty() && img.Find(section, key) == nullptr);
  }
  CheckRoundTrip(img, section, key);
  return 0;
}
