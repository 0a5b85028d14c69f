// The HTTP proxy's row in the service table.
#pragma once

#include "proxy/services.h"

namespace qv {

extern const ServiceRow kHttpService;

// True once ftp:// URLs asked of the HTTP proxy are fetched from their
// server; until then they are answered as if the setting were off.
bool FtpOverHttpOffered();

}  // namespace qv
