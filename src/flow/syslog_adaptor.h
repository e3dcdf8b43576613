// The adaptor of the flow type "syslog": every syslog text becomes one FLX record. ASA lines
// ("%ASA-") and PFE firewall lines ("PFE_FW_SYSLOG") have builders of their own; other lines are
// tried against the device's grok expressions (from the -syslog_conf file), and a line nothing
// matches is kept as raw text. The text and its values go to thirteen generic custom columns,
// STR00..STR05, INT00..INT05 and INT64_00; a device without all of them gets no records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flow/adaptor.h"
#include "flow/columns.h"
#include "flow/grok.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::flow {

// The syslog settings file, -syslog_conf.
struct GrokRow {
  std::optional<std::vector<std::string>> types;  // "types"
  bool skipDefault = false;                       // "skip_default"
};
struct GrokConf {
  std::optional<std::map<std::string, std::string>> patterns;  // "patterns"
  std::map<std::string, GrokRow> devices;                      // "devices", by device id
};

// Reads the settings text; a wrong JSON type anywhere is an error.
runtime::Result<GrokConf> ParseGrokConf(std::string_view json);

// The settings file is read whole, and refused past this size.
inline constexpr size_t MAX_SYSLOG_CONF_BYTES = 16u << 20;

struct SyslogOptions {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  grok::Config grok;  // match limits of the grok step
};

class Syslog final : public FlowAdaptor {
 public:
  Syslog(runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
         SyslogOptions opts = {});
  void Cleanup() override {}
  // Never fails: an empty text, or any text on a device without the columns, gives no record.
  DecodeResult Decode(std::span<const uint8_t> message, ClientFlowControl* ctl) override;

  bool AllColumnsFound() const { return allColsOK_; }
  const grok::Grok* Matcher() const { return grk_.get(); }
  const std::vector<std::string>& LogTypes() const { return logTypes_; }
  metrics::LogOnce& Unknown() { return *unknownType_; }
  metrics::LogOnce& Dropped() { return *dropped_; }
  metrics::LogOnce& GrokErrors() { return *grokErrors_; }

  // Inside NewSyslog; public for tests.
  runtime::Error parseConfig(uint32_t deviceId, const std::string& path);
  runtime::Error setGrok(const std::optional<std::map<std::string, std::string>>& patterns,
                         const std::optional<std::vector<std::string>>& types, bool skipDefault);

 private:
  bool setASAToFLX(record::FLX& r, std::string_view text);
  bool setPFEToFLX(record::FLX& r, std::string_view text);
  bool setGrokToFLX(record::FLX& r, const grok::Captures& caps);
  bool setDefaultToFLX(record::FLX& r, std::string_view text);

  runtime::Logger* log_;
  std::string clientId_;
  std::shared_ptr<const CustomColumn> customCols_;
  SyslogOptions opts_;
  std::shared_ptr<metrics::LogOnce> unknownType_, dropped_, grokErrors_;
  std::unique_ptr<grok::Grok> grk_;
  std::vector<std::string> logTypes_;
  bool allColsOK_ = false;
  std::array<uint32_t, 6> ptID_{};
  std::array<uint32_t, 6> ptIDInt_{};
  std::array<uint32_t, 1> ptIDInt64_{};
};

// The adaptor of "syslog". With a settings path, an unreadable or malformed file, or patterns
// that cannot be added, fail the construction.
runtime::Result<std::unique_ptr<Syslog>> NewSyslog(runtime::Logger& log, std::string clientId,
                                                   uint32_t deviceId,
                                                   std::shared_ptr<const CustomColumn> customCols,
                                                   const std::string& syslogConf,
                                                   SyslogOptions opts = {});

// The helpers the builders share; public for tests.
namespace syslogdetail {
using grok::ParseInt;  // integer fields are read the way grok captures are
// Writes an address text to the IPv4 or the IPv6 field of the source (src) or destination.
void SetAddress(record::FLX& r, std::string_view text, bool src);
// A hardware address in the usual notations; the first six octets, most significant first.
bool ParseMAC(std::string_view s, uint64_t* out);
// The first two matches of ":(.+?)/(\d+)": the capture before the slash and the digits.
struct AsaIP {
  std::string_view addr, port;
};
size_t FindAsaIPs(std::string_view s, AsaIP out[2]);
// The digits of the first match of "<word> (\d+)" (word includes its blank); empty when none.
std::string_view FindNumberAfter(std::string_view s, std::string_view word);
}  // namespace syslogdetail

}  // namespace flx::flow
