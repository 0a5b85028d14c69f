// Record values of the configuration file described once per record type:
// one table of fields in file order serves both reading and writing, so the
// two can never disagree on the order.
#pragma once

#include <cstdint>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/config_values.h"
#include "core/records.h"

namespace qv {

enum class FieldFormat {
  Skip,      // written empty, not read
  Text,      // RecordText on writing
  Password,  // scrambled
  Flag,      // uint8_t: "0"/"1", read as integer != 0
  Byte,      // uint8_t integer; outside 0..255 reads as 0
  Int,       // int32_t
  SignedId,  // uint32_t written as a signed 32-bit number
  Int64,     // int64_t
  Port,      // uint16_t; outside 0..65535 reads as 0
  Ip,        // uint32_t, dotted
  Real2,     // double, FloatToStrTrim with 2, 3 or 4 decimals
  Real3,
  Real4,
  Schedule,  // t_schedule
};

using FieldRef = std::variant<std::monostate, std::string*, uint8_t*, int32_t*, uint32_t*, int64_t*, uint16_t*,
                              double*, t_schedule*>;

template <class R>
struct FieldDef {
  FieldFormat format;
  FieldRef (*at)(R&);
};

// `scramble` is the password scramble constant.
std::string FormatField(FieldFormat format, const FieldRef& ref, uint8_t scramble);
void ParseField(FieldFormat format, const FieldRef& ref, std::string_view field, uint8_t scramble);

// The record's value: its fields in table order, joined by JoinRecord.
template <class R>
std::string FormatRecord(const R& record, std::span<const FieldDef<R>> table, uint8_t scramble) {
  std::vector<std::string> fields;
  fields.reserve(table.size());
  R& r = const_cast<R&>(record);  // the table's accessors only read here
  for (const auto& f : table) fields.push_back(FormatField(f.format, f.at(r), scramble));
  return JoinRecord(fields);
}

// Sets the first `fields` fields of the table (all by default) from the
// value; a missing field reads as empty (0, an empty text, a schedule
// without hours).
template <class R>
void ParseRecord(std::string_view value, R& record, std::span<const FieldDef<R>> table, uint8_t scramble,
                 size_t fields = SIZE_MAX) {
  for (size_t i = 0; i < table.size() && i < fields; ++i)
    if (table[i].format != FieldFormat::Skip)
      ParseField(table[i].format, table[i].at(record), GetListField(value, static_cast<int>(i)), scramble);
}

}  // namespace qv
