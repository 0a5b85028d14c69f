#include "proxy/request_log.h"

namespace qv {

// The log files come with the logging module; until then nothing is written.
void LogRequest(TProxyThread&) {}

}  // namespace qv
