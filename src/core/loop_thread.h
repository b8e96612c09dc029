// loop_thread.h - internal. The debug check of a function that runs on the
// completion-loop thread only: ZELKOR_ASSERT_LOOP_THREAD() as its first line.
// Off that thread the check prints which function was called, and where, and
// aborts. Builds with NDEBUG compile it out.
#ifndef ZELKOR_CORE_LOOP_THREAD_H
#define ZELKOR_CORE_LOOP_THREAD_H

namespace Zelkor {

// The loop marks its thread when it starts and unmarks it when it ends;
// OnLoopThread() (library.h) reads the mark.
void MarkLoopThread(bool on);

// Aborts, naming `function`, unless the calling thread is the loop thread or
// stands in for it (LoopThreadStandIn).
void CheckLoopThread(const char* function, const char* file, int line);

// Test seam: while one lives, the thread that made it passes the check, as a
// test or fuzzer that drives a connection or a filter in the loop's place
// needs. Nothing else changes: OnLoopThread() stays false on that thread.
class LoopThreadStandIn {
 public:
  LoopThreadStandIn();
  ~LoopThreadStandIn();
  LoopThreadStandIn(const LoopThreadStandIn&) = delete;
  LoopThreadStandIn& operator=(const LoopThreadStandIn&) = delete;

 private:
  bool outer_;  // the thread already stood in before this one
};

}  // namespace Zelkor

// The calling function's name, with its class where the compiler gives it.
#if defined(__GNUC__)
#define ZELKOR_FUNCTION_NAME __PRETTY_FUNCTION__
#else
#define ZELKOR_FUNCTION_NAME __func__
#endif

#if defined(NDEBUG)
#define ZELKOR_ASSERT_LOOP_THREAD() ((void)0)
#else
#define ZELKOR_ASSERT_LOOP_THREAD() \
  ::Zelkor::CheckLoopThread(ZELKOR_FUNCTION_NAME, __FILE__, __LINE__)
#endif

#endif  // ZELKOR_CORE_LOOP_THREAD_H
