// Signal handling of the entry. main blocks the handled signals before any thread starts; one
// thread takes them with sigwaitinfo and hands each to the queue that the current mode
// subscribed for it. A signal nobody subscribed takes its default action.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/queue.h"

namespace flx::cmd {

// SIGQUIT, SIGINT, SIGTERM, SIGUSR1, SIGUSR2.
inline constexpr int HANDLED_SIGNALS[] = {3, 2, 15, 10, 12};

// Blocks the handled signals in the calling thread (threads started later inherit the mask)
// and ignores SIGPIPE. Call first thing in main.
void BlockSignals();

// Starts the thread that takes the blocked signals. Call once, after BlockSignals.
void StartSignalThread();

// From now on the given signals go to q (a 2-slot queue: a signal that finds it full is
// dropped). The queue must outlive the process's use of it.
void SubscribeSignals(std::initializer_list<int> sigs, runtime::DroppingQueue<int>* q);

// How many signals have been handed to a subscribed queue so far (the signal is in the queue
// when the count shows it).
uint64_t SignalsDelivered();

// The name of a signal as the system describes it ("Terminated").
const char* SignalName(int sig);

}  // namespace flx::cmd
