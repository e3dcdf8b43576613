// Every long wait of the entry, in one place. Black-box tests of the binary shorten them all
// with the environment variable FLX_TEST_FAST=1 (test use only; never set it in production).
#pragma once

#include <chrono>

namespace flx::cmd {

using std::chrono::milliseconds;

struct Waits {
  milliseconds fatal_pause{20000};          // before every fatal exit (AGENT_RESTART_SLEEP)
  milliseconds health_delay{10000};         // before the health port opens
  milliseconds guardian_restart{20000};     // between the end of a child and its next start
  milliseconds guardian_exit{1000};         // between "Guardian process halting" and the exit
  milliseconds proxy_halt{1000};            // between "Proxy process halting" and the exit
  milliseconds run_failed{200};             // after a failed run or health port, before the exit
  milliseconds killed_gone{2000};           // how long to wait for a killed process to go away
  milliseconds snmp_poll_sleep{60000};      // between SNMP connect tries, before a walk's last try
  milliseconds file_watch{60000};           // between looks at the proxy's remap and SNMP files
  milliseconds bootstrap_wait{3000};        // between start and the listed devices' first datagram
  milliseconds stop_drain{30000};           // a client's stop: delivering what is queued, at most
  milliseconds post_retry_first{350};       // a post's pause after its first failed try, doubling
  milliseconds post_retry_max{5000};        // up to this
  milliseconds tagger_send{1200000};        // the reverse-DNS tagger's send period
  milliseconds tagger_forget{86400000};     // and its forget period
  milliseconds st_retry_pause{60000};       // dial-in telemetry: after a failed dial
  milliseconds st_record_period{60000};     // between its counter records
  milliseconds st_report_period{10800000};  // between its interface reports (first at 6-12 %)
  // The dial-out receivers' inventory reports and interface-list refreshes.
  milliseconds dialout_period{std::chrono::hours(3)};
  // How long a proxy's stopped child may drain after SIGTERM before it is killed: a little more
  // than the child's own stop takes at most (set from stop_drain below).
  milliseconds child_stop{35000};
};

inline constexpr const char* TEST_FAST_ENV = "FLX_TEST_FAST";

// The production waits, or the shortened test waits when fast is set. The short ones keep the
// order of the long ones where a test must see it: the health port's delay ends well within the
// pause before a fatal exit, as 10 s do within 20 s, so that a test sees what a monitor would
// see of a process on its way out.
inline Waits MakeWaits(bool fast) {
  Waits w;
  if (fast) {
    w.fatal_pause = milliseconds(100);
    w.health_delay = milliseconds(25);
    w.guardian_restart = milliseconds(300);
    w.guardian_exit = milliseconds(50);
    w.proxy_halt = milliseconds(50);
    w.run_failed = milliseconds(20);
    w.snmp_poll_sleep = milliseconds(50);
    w.file_watch = milliseconds(200);
    w.bootstrap_wait = milliseconds(300);
    w.stop_drain = milliseconds(15000);
    w.post_retry_first = milliseconds(5);
    w.post_retry_max = milliseconds(200);
    w.tagger_send = milliseconds(1000);
    w.tagger_forget = milliseconds(3600000);
    w.st_retry_pause = milliseconds(200);
    w.st_record_period = milliseconds(1000);
    w.st_report_period = milliseconds(20000);
    w.dialout_period = milliseconds(1500);
  }
  w.child_stop = w.stop_drain + milliseconds(5000);
  return w;
}

}  // namespace flx::cmd
