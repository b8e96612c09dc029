// loop_thread.cpp - the mark of the loop thread, its check and its test seam.
#include "core/loop_thread.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/library.h"

namespace Zelkor {
namespace {

thread_local bool tOnLoopThread = false;
thread_local bool tStandsIn = false;  // never read by OnLoopThread()

}  // namespace

void MarkLoopThread(bool on) { tOnLoopThread = on; }

bool OnLoopThread() { return tOnLoopThread; }

void CheckLoopThread(const char* function, const char* file, int line) {
  if (tOnLoopThread || tStandsIn) return;
  fprintf(stderr, "zelkor: %s runs on the loop thread only, called on another thread (%s:%d)\n",
          function, file, line);
  fflush(stderr);
  abort();
}

LoopThreadStandIn::LoopThreadStandIn() : outer_(tStandsIn) { tStandsIn = true; }

LoopThreadStandIn::~LoopThreadStandIn() { tStandsIn = outer_; }

}  // namespace Zelkor
