#include "platform/net.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <memory>


namespace qv::net {
namespace {

constexpr unsigned kArpComplete = 0x2;  // ATF_COM
constexpr int kProbePort = 43;

std::optional<std::array<uint8_t, 6>> ParseMac(const std::string& text) {
  std::array<unsigned, 6> b{};
  char tail = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &tail) != 6)
    return std::nullopt;
  std::array<uint8_t, 6> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(b[i]);
  return out;
}

std::optional<std::string> ReadTable(const std::string& path) {
  // "e": close-on-exec, like every descriptor of ours.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (const size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

void SendProbe(uint32_t ip) {
  // Failures do not matter: the table is read all the same.
  if (Opened udp = OpenUdpAnyPort()) SendTo(udp.socket, "sent", 4, Endpoint{ip, kProbePort});
}

}  // namespace

std::optional<std::array<uint8_t, 6>> LookupMac(uint32_t ipNetworkOrder, const std::string& arpPath,
                                                bool sendProbe) {
  if (sendProbe) SendProbe(ipNetworkOrder);
  const std::optional<std::string> table = ReadTable(arpPath);
  if (!table) return std::nullopt;
  // The first line is the heading; then: IP address, HW type, Flags,
  // HW address, Mask, Device.
  size_t pos = table->find('\n');
  while (pos != std::string::npos && pos + 1 < table->size()) {
    const size_t begin = pos + 1;
    pos = table->find('\n', begin);
    const std::string line = table->substr(begin, pos == std::string::npos ? pos : pos - begin);
    char ipText[64], hwType[32], flagsText[32], mac[64];
    if (std::sscanf(line.c_str(), "%63s %31s %31s %63s", ipText, hwType, flagsText, mac) != 4)
      continue;
    in_addr ip{};
    if (::inet_pton(AF_INET, ipText, &ip) != 1 || ip.s_addr != ipNetworkOrder) continue;
    if (!(std::strtoul(flagsText, nullptr, 16) & kArpComplete)) continue;
    if (auto bytes = ParseMac(mac)) return bytes;
  }
  return std::nullopt;
}

}  // namespace qv::net
