// Texts cross into Qt here: the program's texts are Windows-1251 bytes.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace qv {

inline QString QtText(std::string_view cp1251) {
  const std::u16string u = text::Cp1251ToUtf16(cp1251);
  return QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
}

inline std::string Cp1251Text(const QString& s) {
  return text::Utf16ToCp1251(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                                 static_cast<size_t>(s.size())));
}

}  // namespace qv
