// A service's own state of a connection, beyond the connection's fields.
#pragma once

#include <memory>

#include "proxy/connection.h"

namespace qv {

// The state of type State that c carries, made on first use.
template <class State>
State& ServiceStateOf(TProxyThread& c) {
  auto* st = dynamic_cast<State*>(c.State.get());
  if (!st) {
    auto fresh = std::make_unique<State>();
    st = fresh.get();
    c.State = std::move(fresh);
  }
  return *st;
}

}  // namespace qv
