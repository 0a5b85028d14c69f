#include "core/config/config_record.h"

#include <stdexcept>

#include "platform/net.h"

namespace qv {

namespace {

template <class T>
T* Ptr(const FieldRef& ref) {
  T* const* p = std::get_if<T*>(&ref);
  if (!p || !*p) throw std::logic_error("configuration field of the wrong type");
  return *p;
}

int DecimalsOf(FieldFormat f) { return f == FieldFormat::Real2 ? 2 : f == FieldFormat::Real3 ? 3 : 4; }

}  // namespace

std::string FormatField(FieldFormat format, const FieldRef& ref, uint8_t scramble) {
  switch (format) {
    case FieldFormat::Skip: return {};
    case FieldFormat::Text: return RecordText(*Ptr<std::string>(ref));
    case FieldFormat::Password: return ScramblePassword(*Ptr<std::string>(ref), scramble);
    case FieldFormat::Flag:
    case FieldFormat::Byte: return ByteToStr(*Ptr<uint8_t>(ref));
    case FieldFormat::Int: return std::to_string(*Ptr<int32_t>(ref));
    case FieldFormat::SignedId: return std::to_string(static_cast<int32_t>(*Ptr<uint32_t>(ref)));
    case FieldFormat::Int64: return std::to_string(*Ptr<int64_t>(ref));
    case FieldFormat::Port: return std::to_string(*Ptr<uint16_t>(ref));
    case FieldFormat::Ip: return net::FormatAddress(*Ptr<uint32_t>(ref));
    case FieldFormat::Real2:
    case FieldFormat::Real3:
    case FieldFormat::Real4: return FloatToStrTrim(DecimalsOf(format), *Ptr<double>(ref));
    case FieldFormat::Schedule: return FormatSchedule(*Ptr<t_schedule>(ref));
  }
  return {};
}

void ParseField(FieldFormat format, const FieldRef& ref, std::string_view field, uint8_t scramble) {
  switch (format) {
    case FieldFormat::Skip: return;
    case FieldFormat::Text: *Ptr<std::string>(ref) = std::string(field); return;
    case FieldFormat::Password: *Ptr<std::string>(ref) = UnscramblePassword(field, scramble); return;
    case FieldFormat::Flag: *Ptr<uint8_t>(ref) = AtoI(field) != 0; return;
    case FieldFormat::Byte: {
      int32_t v = AtoI(field);
      *Ptr<uint8_t>(ref) = static_cast<uint8_t>(v >= 0 && v <= 255 ? v : 0);
      return;
    }
    case FieldFormat::Int: *Ptr<int32_t>(ref) = AtoI(field); return;
    case FieldFormat::SignedId: *Ptr<uint32_t>(ref) = static_cast<uint32_t>(AtoI(field)); return;
    case FieldFormat::Int64: *Ptr<int64_t>(ref) = AtoI64(field); return;
    case FieldFormat::Port: {
      int32_t v = AtoI(field);
      *Ptr<uint16_t>(ref) = static_cast<uint16_t>(v >= 0 && v <= 65535 ? v : 0);
      return;
    }
    case FieldFormat::Ip: *Ptr<uint32_t>(ref) = net::InetAddr(field); return;
    case FieldFormat::Real2:
    case FieldFormat::Real3:
    case FieldFormat::Real4: *Ptr<double>(ref) = AtoF(field); return;
    case FieldFormat::Schedule: ParseSchedule(field, *Ptr<t_schedule>(ref)); return;
  }
}

}  // namespace qv
