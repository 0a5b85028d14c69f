#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/net.h"

namespace qv::net {
namespace {

// Shared by the waiting caller and the worker, so whichever finishes last
// frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<uint32_t> ip;
};

// A throwing resolver counts as "not found": the worker must not die.
std::optional<uint32_t> Ask(const Resolver& resolver, const std::string& name) {
  try {
    return resolver(name);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<uint32_t> SystemResolve(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::optional<uint32_t> out;
  for (const addrinfo* a = list; a != nullptr && !out; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr)
      out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  }
  ::freeaddrinfo(list);
  return out;
}

Resolved Resolve(const std::string& name, const StopPredicate& stop, const Resolver& resolver) {
  const auto stopped = [&stop] { return stop && stop(); };
  if (stopped()) return {Resolved::kStopped, kNoAddress};
  if (!resolver) return {Resolved::kNotFound, kNoAddress};

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, name, resolver] {
      const std::optional<uint32_t> ip = Ask(resolver, name);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->ip = ip;
        lookup->finished = true;
      }
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {Resolved::kNotFound, kNoAddress};
  }

  for (;;) {
    {
      std::unique_lock lock(lookup->mutex);
      if (lookup->done.wait_for(lock, kStopStep, [&] { return lookup->finished; })) {
        if (!lookup->ip) return {Resolved::kNotFound, kNoAddress};
        return {Resolved::kFound, *lookup->ip};
      }
    }
    if (stopped()) return {Resolved::kStopped, kNoAddress};
  }
}

}  // namespace qv::net
