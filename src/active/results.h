// The test-result ingest ("http" mode): the JSON bodies that synthetic-test agents post to the
// client's "/flx" listener, decoded into results, each enriched with the positions of agent and
// target and turned into a ping record and a trace record.
//
// Bodies come from outside: a body is at most the listener's size cap, holds at most
// MAX_RESULTS_PER_BODY results (more: the body is refused whole), and each result's arrays are
// bounded (MAX_PINGS, MAX_HOPS, MAX_HOP_ADDRS, MAX_HOP_TIMES). A missing or null member leaves
// its field zero or empty; a member of the wrong type, an element that is not a result object
// or arrays over their bounds skip that result alone. Texts copied into a record are cut to
// MAX_TEXT_COLUMN bytes (at a character boundary).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "active/net.h"
#include "runtime/result.h"

namespace flx::active {

inline constexpr size_t MAX_RESULTS_PER_BODY = 10000;
inline constexpr size_t MAX_PINGS = 1000;
inline constexpr size_t MAX_HOPS = 255;
inline constexpr size_t MAX_HOP_ADDRS = 64;
inline constexpr size_t MAX_HOP_TIMES = 100;
inline constexpr size_t MAX_HOP_KEY = 255;       // bytes of one hop's address text
inline constexpr size_t MAX_TEXT_COLUMN = 1024;  // bytes of a text copied into a record

struct HttpPing {
  bool Timeout = false;
  uint32_t Ttl = 0;
  double Time = 0;
};

struct HttpPingSet {
  std::optional<std::vector<HttpPing>> Pings;  // none: "pings" missing or null
  std::string Target, TargetRaw;
  uint32_t Sent = 0, Received = 0;
  // Computed by parse and enrich (input values are not read).
  double Min = 0, Avg = 0, Max = 0;
  double WeightedMin = 0, WeightedAvg = 0, WeightedMax = 0;
  double TargetLat = 0, TargetLon = 0;
};

// One hop: each answering address with its response times (none: null in the body).
using HttpHopTimes = std::optional<std::vector<double>>;
using HttpHop = std::optional<std::vector<std::pair<std::string, HttpHopTimes>>>;

struct HttpTrace {
  std::optional<std::vector<HttpHop>> Hops;  // none: "hops" missing or null
  std::string Target, TargetRaw;
};

struct HttpMsg {
  HttpPingSet Ping;
  HttpTrace Trace;
};

struct HttpWrapper {
  uint64_t TestId = 0, AgentId = 0, Start = 0, End = 0;
  HttpMsg Results;
  std::string AgentIP;
  // Working fields: "agent_ip" read as an address; the agent's position (enrich).
  std::optional<Addr> src;
  double agentLat = 0, agentLon = 0;
};

// Why a body was refused whole.
enum class BodyFault { NotJSON, NotArray, TooManyResults };
inline constexpr size_t BODY_FAULTS = 3;
// Why one result of a body was skipped.
enum class ResultFault { NotObject, WrongType, TooLarge };
inline constexpr size_t RESULT_FAULTS = 3;
std::string_view BodyFaultName(BodyFault f);
std::string_view ResultFaultName(ResultFault f);

struct ParsedBody {
  std::vector<HttpWrapper> results;
  std::array<uint64_t, RESULT_FAULTS> skipped{};
  std::array<std::string, RESULT_FAULTS> why;  // the first reason of each kind in the body
};

// Decodes one body (a JSON array of results; keys matched without regard to ASCII case) and
// fills each result's source address and ping statistics (minimum, maximum and average of the
// times, timed-out pings included; 0 without pings; the weighted values set to them). On error
// *fault tells the kind.
runtime::Result<ParsedBody> parse(std::string_view body, BodyFault* fault = nullptr);

// "agent_ip" and "targetRaw" texts read as an address (IPv4, IPv6, IPv4-mapped IPv6 as IPv4).
std::optional<Addr> ParseIP(std::string_view text);

// A position packed as the records carry it: (latitude + 180) x 100 in the upper 16 bits,
// (longitude + 180) x 100 in the lower, each truncated toward zero to a signed 32-bit integer
// and cut to its low 16 bits.
uint32_t PackGeo(double lat, double lon);

// A floating-point quantity truncated toward zero to an unsigned 64-bit integer (negative: 0;
// beyond the range: the largest value).
uint64_t TruncU64(double v);

// The JSON texts of the two records' "STR01": the pings as an array of {"timeout","ttl","time"}
// objects, the hops as an array of objects mapping each address to its times; "null" when
// absent. An error for a time that is not finite.
runtime::Result<std::string> PingsJSON(const std::optional<std::vector<HttpPing>>& pings);
runtime::Result<std::string> HopsJSON(const std::optional<std::vector<HttpHop>>& hops);

// What the ingest refused, skipped and sent, for tests and the status text.
struct ResultCounters {
  std::atomic<uint64_t> bodies{0};          // bodies taken from the queue
  std::atomic<uint64_t> badBodies{0};       // did not parse, or not an array of results
  std::atomic<uint64_t> refusedBodies{0};   // more than MAX_RESULTS_PER_BODY results
  std::atomic<uint64_t> skippedResults{0};  // wrong types, not objects, arrays over bounds
  std::atomic<uint64_t> geoFailures{0};     // lookups that fell back to the default position
  std::atomic<uint64_t> records{0};         // records put on the queue
  std::atomic<uint64_t> failedRecords{0};   // records whose JSON text could not be written
};

}  // namespace flx::active
