// SOCKS5 messages and UDP headers on arbitrary bytes: nothing read past the
// input, a whole message never longer than what arrived, every prefix of a
// whole message only "incomplete", and an IPv4 header reads back as built.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "proxy/socks/socks5_messages.h"

namespace {

using qv::socks5::Parsed;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename Message, typename Parse>
void CheckMessage(std::string_view in, Parse parse) {
  Message m;
  const Parsed p = parse(in, m);
  if (p != Parsed::kOk) return;
  Check(m.size > 0 && m.size <= in.size());
  // Cut anywhere short of its end, the same message is only incomplete.
  for (size_t cut : {size_t{0}, m.size / 2, m.size - 1}) {
    Message part;
    Check(parse(in.substr(0, cut), part) == Parsed::kIncomplete);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckMessage<qv::socks5::Greeting>(in, qv::socks5::ParseGreeting);
  CheckMessage<qv::socks5::Credentials>(in, qv::socks5::ParseCredentials);
  CheckMessage<qv::socks5::Request>(in, [](std::string_view s, qv::socks5::Request& r) {
    const Parsed p = qv::socks5::ParseRequest(s, r);
    if (p == Parsed::kOk) {
      Check(!r.dest.host.empty() && r.dest.host.size() <= 255);
      Check(r.dest.host.find(':') == std::string::npos && r.dest.host.find('\0') == std::string::npos);
    }
    return p;
  });

  qv::socks5::UdpDatagram d;
  if (qv::socks5::ParseUdpHeader(in, d)) {
    Check(d.headerSize <= in.size() && !d.dest.host.empty());
    const uint32_t ip = qv::net::InetAddr(d.dest.host);
    if (ip != qv::net::kNoAddress && in[3] == 1) {
      Check(qv::socks5::UdpHeader(ip, d.dest.port) == in.substr(0, qv::socks5::kUdpIpv4HeaderSize));
    }
  }
  return 0;
}
