// Answers from a HOSTS file: "address name [aliases]" lines, read afresh on
// every question, so an edited file counts at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::dns {

struct HostsAnswer {
  uint32_t ip = 0;   // network order
  std::string name;  // for a PTR question: the host name, with ".suffix" when one is set
};

// The first line that answers the question: for type 1 a host name equal to
// the name, or to the name without ".suffix"; for type 12 an address whose
// "d.c.b.a.in-addr.arpa" is the name. Only the first name of a line counts;
// lines starting with "#", and addresses 0 and 255.255.255.255, do not.
// A missing file answers nothing.
bool LookupHosts(const std::string& path, std::string_view suffix, std::string_view name, uint16_t type,
                 HostsAnswer& out);

}  // namespace qv::dns
