// Texts cross into Qt here: the program's Windows-1251 bytes become UTF-16
// and back, through the fixed table of platform/text.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace qv {

inline QString ToQt(std::string_view cp1251) {
  const std::u16string s = text::Cp1251ToUtf16(cp1251);
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

inline std::string FromQt(const QString& s) {
  return text::Utf16ToCp1251(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                                 static_cast<size_t>(s.size())));
}

}  // namespace qv
