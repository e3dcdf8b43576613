// Sending generated or replayed datagrams to one address at a chosen rate.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "encode.h"

namespace flx::flowgen {

// A numeric IPv4/IPv6 address with a port ("127.0.0.1:9995", "[::1]:9995", "localhost:9995").
struct Destination {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
  std::string text;
};

// Parses the destination; an empty string is returned on success, the reason otherwise. Host
// names other than "localhost" are refused: the tool never resolves names.
std::string ParseDestination(const std::string& text, Destination* out);

// One replayed datagram and the flow records it carries.
struct ReplayDatagram {
  std::vector<uint8_t> bytes;
  uint32_t flows = 0;
};

// Reads the UDP payloads of a classic pcap file (Ethernet, Linux cooked, raw IP; IPv4 and IPv6),
// optionally only those sent to udpPort (0: every UDP payload), and counts the flow records of
// each by decoding it (NetFlow and IPFIX records; sFlow flow samples that carry IP, none for a
// datagram the sFlow decoder refuses). Returns the reason on failure. Bounded by maxDatagrams.
std::string ReadPcap(const std::string& path, uint16_t udpPort, size_t maxDatagrams,
                     std::vector<ReplayDatagram>* out);

struct Options {
  Protocol protocol = Protocol::V9;
  Destination dest;
  bool hasSource = false;  // bind every sending socket to `source` (port 0: any)
  Destination source;
  double rate = 0;  // flows per second over all threads; 0: as fast as possible
  std::chrono::milliseconds duration{0};  // 0: until count
  uint64_t count = 0;                     // flows; 0: until duration
  unsigned threads = 1;
  // With a source address: this many devices, each its own thread and exporter, sending from
  // consecutive addresses (127.0.1.1, 127.0.1.2, ...), each a share of the rate and the count.
  unsigned sources = 1;
  unsigned templateEvery = 20;  // datagrams between template sets (v9, IPFIX)
  size_t flowsPerDatagram = 0;  // 0: the protocol's maximum (sFlow: as many as fit 1400 bytes)
  uint32_t sflowRate = 1;       // sFlow: the sampling rate the samples announce
  bool sflowExpanded = false;   // sFlow: expanded flow samples instead of compact ones
  size_t batch = 32;            // datagrams per sendmmsg
  uint32_t sourceID = 1;        // thread i uses sourceID + i
  uint64_t seed = 1;
  const std::vector<ReplayDatagram>* replay = nullptr;  // set: replay these instead
  const std::atomic<bool>* stop = nullptr;              // set: ends the run early
};

struct Totals {
  uint64_t datagrams = 0;
  uint64_t flows = 0;      // flow records; sFlow: flow samples
  uint64_t templates = 0;  // datagrams that carried a template set
  uint64_t bytes = 0;
  uint64_t errors = 0;  // failed sendmmsg calls
  double seconds = 0;
  std::vector<uint64_t> perSource;  // flows of each source, with more than one source
  std::string error;                // set when the run could not start
};

// Sends until the count or the duration is reached (whichever comes first). Without either, a
// generated run sends one datagram's worth per thread and a replay sends its datagrams once.
Totals Run(const Options& options);

// "sent D datagrams, F flows (v9) to ADDR in S s: R flows/s, E send errors".
std::string Summary(const Options& options, const Totals& t);
// The same as one JSON object; with more than one source, "per_source" lists each one's flows.
std::string SummaryJSON(const Options& options, const Totals& t);

}  // namespace flx::flowgen
