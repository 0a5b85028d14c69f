#include "proxy/ftp/data_channel.h"

#include <memory>
#include <system_error>

#include "core/live.h"
#include "core/records.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/clients.h"
#include "proxy/conn_threads.h"
#include "proxy/connection.h"

namespace qv {
namespace {

struct DataChannelState : ServiceState {
  int64_t since = PerfCounter();
};

// A new data channel of c, filed like c and linked to it as its newest
// child. The caller holds hMutexUsers.
TProxyThread* NewChannel(TProxyThread& c) {
  auto* d = new TProxyThread(static_cast<uint8_t>(c.ConnType + 1), -1);
  // An older channel is no longer c's: it must not point at c once c is gone.
  if (TProxyThread* old = c.Child.load()) old->Parent = nullptr;
  c.Child.store(d);
  Live().ConnList.push_back(d);
  d->LocalDest = c.LocalDest;
  d->SetProtocol("FTP_DATA");
  d->SetHost(c.GetHost());
  d->SetUrl(c.GetUrl());
  d->Path = c.Path;
  d->ProxyLogin = c.ProxyLogin;
  d->ProxyPassword = c.ProxyPassword;
  d->ClientIp = c.ClientIp;
  d->LocalIp = c.LocalIp;
  d->ServerIp = c.ServerIp;
  AttachClient(*d);
  d->Session = c.Session;
  d->Parent = &c;
  AttachConnection(*d);
  return d;
}

bool ConnectSide(TProxyThread& c, TProxyThread& d, const DataChannelOffer& offer) {
  if (offer.port == 0) return true;
  const auto stop = [&c] { return StopAsked(c); };
  const uint32_t ip = offer.fromServer ? c.ServerIp : c.ClientIp;
  if (ip == net::kNoAddress) return false;
  net::Connected r = net::Connect(ip, offer.port, stop);
  if (!r) return false;
  (offer.fromServer ? d.ServerSocket : d.ClientSocket) = std::move(r.socket);
  return true;
}

// Listens on the gateway's own address towards the party that will connect.
std::optional<net::Endpoint> ListenSide(TProxyThread& c, TProxyThread& d, const DataChannelOffer& offer) {
  if (!offer.listen) return net::Endpoint{};
  const auto own = net::LocalEndpoint(offer.fromServer ? c.ClientSocket : c.ServerSocket);
  if (!own) return std::nullopt;
  net::Opened l = net::ListenAnyPort(own->ip, 1);
  if (!l) return std::nullopt;
  const auto at = net::LocalEndpoint(l.socket);
  if (!at) return std::nullopt;
  if (offer.fromServer) {
    d.ClientSocket = std::move(l.socket);
    d.AcceptClient = 1;
  } else {
    d.ServerSocket = std::move(l.socket);
    d.AcceptServer = 1;
  }
  return at;
}

}  // namespace

std::optional<net::Endpoint> OpenDataChannel(TProxyThread& c, const DataChannelOffer& offer) {
  TProxyThread* d;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    d = NewChannel(c);
    Live().ConnThreads.fetch_add(1);
  }
  d->State = std::make_unique<DataChannelState>();
  std::optional<net::Endpoint> listening;
  if (ConnectSide(c, *d, offer)) listening = ListenSide(c, *d, offer);
  // A channel that failed still runs its thread, which ends at once and
  // takes it out of every list.
  if (!listening) d->StopConnection();
  try {
    StartConnectionThread(d);
  } catch (const std::system_error&) {
    DiscardConnection(d);
    return std::nullopt;
  }
  return listening;
}

TProxyThread& OpenDataRecord(TProxyThread& c) {
  c.EndDataRecord();
  RecursiveGuard lock(Records().hMutexUsers);
  c.DataRecord = NewChannel(c);
  return *c.DataRecord;
}

void DataChannelTurn(TProxyThread& d) {
  if (!d.AcceptClient && !d.AcceptServer) return;
  const auto* st = dynamic_cast<const DataChannelState*>(d.State.get());
  bool orphan;
  {
    // A control connection whose server side has ended starts no transfer.
    RecursiveGuard lock(Records().hMutexUsers);
    orphan = d.Parent == nullptr || d.Parent->ServerDone.load();
  }
  // Unless the party had connected already: a server may send its reply,
  // the whole file and its close before this thread first looks, and the
  // file is the client's.
  if (orphan) {
    const net::Socket& listening = d.AcceptClient ? d.ClientSocket : d.ServerSocket;
    if (net::WaitOne(listening, net::kRead, 0) & net::kRead) orphan = false;
  }
  if (orphan || (st && ElapsedMs(PerfCounter(), st->since) > kDataAcceptWaitMs)) d.StopConnection();
}

const ServiceRow kFtpDataService = {
    .ConnType = kConnFtpData,
    .EachTurn = DataChannelTurn,
};

}  // namespace qv
