#include "core/live.h"

namespace qv {

uint64_t NextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

LiveTables& Live() {
  static LiveTables* tables = new LiveTables;  // never freed: threads may outlive main
  return *tables;
}

}  // namespace qv
