#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "runtime/thread_annotations.h"

namespace flx::cmd {

namespace {

runtime::Mutex mu;
runtime::DroppingQueue<int>* targets[NSIG] FLX_GUARDED_BY(mu) = {};
std::atomic<uint64_t> delivered{0};

sigset_t handledSet() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : HANDLED_SIGNALS) sigaddset(&s, sig);
  return s;
}

void takeSignals() {
  sigset_t set = handledSet();
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    runtime::DroppingQueue<int>* q;
    {
      runtime::MutexLock lk(mu);
      q = targets[sig];
    }
    if (q) {
      q->TryPush(sig);
      delivered.fetch_add(1);
      continue;
    }
    // Not subscribed: the default action, as if the signal had never been blocked.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
  }
}

}  // namespace

void BlockSignals() {
  sigset_t s = handledSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void StartSignalThread() { std::thread(takeSignals).detach(); }

void SubscribeSignals(std::initializer_list<int> sigs, runtime::DroppingQueue<int>* q) {
  runtime::MutexLock lk(mu);
  for (int sig : sigs)
    if (sig > 0 && sig < NSIG) targets[sig] = q;
}

uint64_t SignalsDelivered() { return delivered.load(); }

const char* SignalName(int sig) { return strsignal(sig); }

}  // namespace flx::cmd
