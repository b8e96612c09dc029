// client_main.h - the common start of every benchmark client: options, no
// SIGPIPE, a watchdog bounding the run, the open-file limit raised.
#ifndef ZELKOR_BENCH_CLIENT_MAIN_H
#define ZELKOR_BENCH_CLIENT_MAIN_H

#include <signal.h>

#include "bench_options.h"
#include "proc_stats.h"

namespace bench {

template <class Client>
int RunClient(int argc, char** argv) {
  BenchOptions opt = BenchOptions::Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  ArmWatchdog(opt.timeout);
  RaiseFileLimit();
  Client client(opt);
  return client.Run();
}

}  // namespace bench

#endif  // ZELKOR_BENCH_CLIENT_MAIN_H
