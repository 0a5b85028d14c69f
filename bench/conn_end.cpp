// What a connection's end costs the main thread: ended connections of one
// user are handed to it as their threads hand them (a posted end each), and
// it takes them in drains of 1 (an idle main thread) or of 64 (a busy one):
// the removal from the tree and the list, the session's time, the request
// line in the day's log and on standard output (here /dev/null), the delete.
// Figures per connection, on standard error; the log folder is a
// temporary one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/live.h"
#include "core/records.h"
#include "platform/mainloop.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "proxy/clients.h"
#include "proxy/connection.h"

namespace {

using namespace qv;

struct World {
  std::unique_ptr<MainLoop> loop;
  std::string dir;
  t_session* session = nullptr;

  World() {
    SetUpProcess();
    loop = std::make_unique<MainLoop>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    setenv("QUORVANE_HOME", dir.c_str(), 1);
    std::filesystem::create_directory(dir + "/Logging");
    // The monitor lines go where a service's standard output would.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    SetMainThreadExecutor(loop.get());
    RecursiveGuard lock(Records().hMutexUsers);
    Records().GroupsList.push_back(std::make_unique<tagGroupUsers>(MakeDefaultGroup()));
    auto u = std::make_unique<t_user>();
    u->Name = "Ivan Petrov";
    u->Login = "ivan";
    u->Group = Records().FindGroup(0);
    Records().UsersList.push_back(std::move(u));
    auto client = std::make_unique<t_client>();
    client->Ip = net::InetAddr("192.168.1.20");
    auto s = std::make_unique<t_session>();
    s->User = Records().UsersList.back().get();
    session = s.get();
    client->Sessions.push_back(std::move(s));
    Live().ClientsList.push_back(std::move(client));
  }
  ~World() {
    SetMainThreadExecutor(nullptr);
    std::filesystem::remove_all(dir);
  }

  // An ended connection of the session, as its thread leaves it.
  TProxyThread* Ended() {
    RecursiveGuard lock(Records().hMutexUsers);
    auto* c = new TProxyThread(kConnHttpFtpData, -1);  // the kind built without a socket
    c->Client = Live().ClientsList.front().get();
    c->ClientIp = c->Client->Ip;
    ++c->Client->ConnCount;
    c->Session = session;
    session->Conns.push_back(c);
    session->LastTick = PerfCounter();
    c->SetHost("www.example.com");
    c->SetUrl("http://www.example.com/images/logo.png");
    c->RecvBytes.store(1400);
    c->SentBytes.store(310);
    c->StopConnection();
    Live().ConnList.push_back(c);
    Live().ConnThreads.fetch_add(1);
    return c;
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

void BM_ConnectionEnds(benchmark::State& state) {
  World& w = TheWorld();
  const int batch = static_cast<int>(state.range(0));
  int64_t ends = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each thread's closing part (its own resources) runs off the main
    // thread: here before the timing.
    for (int i = 0; i < batch; ++i) TProxyThread::ConnThreadProc(w.Ended());
    state.ResumeTiming();
    w.loop->Pump(std::chrono::milliseconds(0));
    ends += batch;
  }
  state.SetItemsProcessed(ends);
  state.counters["us/end"] =
      benchmark::Counter(static_cast<double>(ends) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConnectionEnds)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Standard output stands for the service's own, where the monitor lines
  // go: the figures are written to standard error.
  std::vector<char*> args(argv, argv + argc);
  static char out[] = "--benchmark_out=/dev/stderr";
  static char format[] = "--benchmark_out_format=console";
  args.push_back(out);
  args.push_back(format);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
