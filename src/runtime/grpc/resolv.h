// One gRPC client connection over a static, comma-separated list of server addresses, with
// calls spread round-robin over them. The list is read once and never re-resolved.
//
// Transport security, by the first that applies: a certificate URL (fetched over HTTPS; the
// certificates its server presents become the only trusted roots), a PEM file of roots, or
// none.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::runtime::resolv {

inline constexpr std::string_view LOG_PREFIX = "[Resolve] ";

struct DialOptions {
  // Give up waiting for the connection (and the certificate fetch) at this time; unset waits
  // until a server answers.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Extra roots for checking the certificate URL's server, beside the system's (for tests).
  std::string fetch_ca_file;
};

// The list split at every comma, pieces kept as they are (no trimming): "" gives one empty
// address.
std::vector<std::string> SplitStaticAddress(std::string_view raw);

// The gRPC target for the list: "ipv4:a:p,b:q", or "ipv6:[a]:p,..." when any address is IPv6
// (IPv4 ones then go as IPv4-mapped). Host names are looked up once here. A piece that is not a
// usable address is logged and left out; a list without any usable address is an error.
Result<std::string> StaticTarget(std::string_view raw, Logger& log);

// Fetches url and returns the PEM of every certificate its server presented. Fails with the
// fetch's error, or "No TLS found" when the answer did not come over TLS.
Result<std::string> FetchServerCertificates(std::string_view url, const DialOptions& opts = {});

// Opens the connection and waits until it is ready (until opts.deadline when set).
Result<std::shared_ptr<grpc::Channel>> GetClientConnection(std::string_view address,
                                                           std::string_view certUrl,
                                                           std::string_view permFile, Logger& log,
                                                           const DialOptions& opts = {});

}  // namespace flx::runtime::resolv
