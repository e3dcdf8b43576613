#include "runtime/grpc/resolv.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/format.h"
#include "runtime/http_client.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::runtime::resolv {
namespace {

// A host:port with a host and a decimal port of at most 65535.
bool staticHostPort(std::string_view addr, HostPort* out) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return false;
  *out = std::move(*hp);
  if (out->host.empty() || out->port.empty() || out->port.size() > 5) return false;
  if (out->port.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(out->port) <= 65535;
}

struct Resolved {
  bool v6 = false;
  std::string ip;  // textual, without brackets
  std::string port;
};

// A literal address as it is; a host name (no blanks or control characters) looked up once,
// its first IPv4 address preferred.
Result<Resolved> resolvePiece(const std::string& piece) {
  HostPort hp;
  if (!staticHostPort(piece, &hp)) return Error("not a host:port address");
  Resolved r;
  r.port = hp.port;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, hp.host.c_str(), &a4) == 1) {
    r.ip = hp.host;
    return r;
  }
  if (::inet_pton(AF_INET6, hp.host.c_str(), &a6) == 1) {
    r.v6 = true;
    r.ip = hp.host;
    return r;
  }
  for (unsigned char c : hp.host) {
    if (c <= ' ' || c >= 0x7f) return Error("not a valid host name");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", hp.host, ::gai_strerror(rc));
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (pick->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, buf,
                sizeof buf);
  } else {
    r.v6 = true;
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, buf,
                sizeof buf);
  }
  ::freeaddrinfo(res);
  r.ip = buf;
  return r;
}

Result<std::string> readPemRoots(std::string_view file) {
  const std::string path(file);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Errorf("open %s: %s", path, ErrnoText(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  // Accept the file only when it holds at least one certificate that parses.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  if (!ok) return Error("credentials: failed to append certificates");
  return pem;
}

std::string sslTargetName(std::string_view address) {
  auto pieces = SplitStaticAddress(address);
  HostPort hp;
  if (!pieces.empty() && staticHostPort(pieces[0], &hp)) return hp.host;
  return {};
}

}  // namespace

std::vector<std::string> SplitStaticAddress(std::string_view raw) { return SplitAll(raw, ","); }

Result<std::string> StaticTarget(std::string_view raw, Logger& log) {
  std::vector<Resolved> good;
  for (const auto& piece : SplitStaticAddress(raw)) {
    auto r = resolvePiece(piece);
    if (!r.ok()) {
      log.Warnf(LOG_PREFIX, "Skipping address %q: %v", piece, r.error());
      continue;
    }
    good.push_back(*r);
  }
  if (good.empty()) return Errorf("no usable address in %q", raw);
  bool any_v6 = false;
  for (const auto& r : good) any_v6 = any_v6 || r.v6;
  std::string target = any_v6 ? "ipv6:" : "ipv4:";
  for (size_t i = 0; i < good.size(); ++i) {
    if (i > 0) target += ',';
    const auto& r = good[i];
    if (any_v6) {
      target += r.v6 ? "[" + r.ip + "]:" : "[::ffff:" + r.ip + "]:";
    } else {
      target += r.ip + ":";
    }
    target += r.port;
  }
  return target;
}

Result<std::string> FetchServerCertificates(std::string_view url, const DialOptions& opts) {
  http::Request r;
  r.url = std::string(url);
  r.keep_body = false;
  r.cert_info = true;
  r.transport.max_redirects = 10;
  if (!opts.fetch_ca_file.empty()) r.transport.ca_file = opts.fetch_ca_file;
  if (opts.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *opts.deadline - std::chrono::system_clock::now())
                    .count();
    r.transport.timeout = std::chrono::milliseconds(left > 1 ? left : 1);
  }
  const http::Reply reply = http::Do(r);
  if (!reply.ok()) return http::RequestError("Get", url, reply);
  std::string pem;
  if (reply.scheme == "https")
    for (const std::string& cert : reply.certificates) pem += cert;
  if (pem.empty()) return Error("No TLS found");
  return pem;
}

Result<std::shared_ptr<grpc::Channel>> GetClientConnection(std::string_view address,
                                                           std::string_view certUrl,
                                                           std::string_view permFile, Logger& log,
                                                           const DialOptions& opts) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  bool tls = false;
  try {
    if (!certUrl.empty()) {
      auto roots = FetchServerCertificates(certUrl, opts);
      if (!roots.ok()) return roots.error();
      grpc::SslCredentialsOptions so;
      so.pem_root_certs = *roots;
      creds = grpc::SslCredentials(so);
      tls = true;
    } else if (!permFile.empty()) {
      auto roots = readPemRoots(permFile);
      if (!roots.ok()) return roots.error();
      grpc::SslCredentialsOptions so;
      so.pem_root_certs = *roots;
      creds = grpc::SslCredentials(so);
      tls = true;
    } else {
      creds = grpc::InsecureChannelCredentials();
    }

    auto target = StaticTarget(address, log);
    if (!target.ok()) return target.error();

    grpc::ChannelArguments args;
    args.SetServiceConfigJSON(R"({"loadBalancingConfig":[{"round_robin":{}}]})");
    if (tls) {
      // The servers' certificates are checked against the first listed host.
      const std::string name = sslTargetName(address);
      if (!name.empty()) args.SetSslTargetNameOverride(name);
    }
    auto channel = grpc::CreateCustomChannel(*target, creds, args);
    if (!channel) return Errorf("dial %s: cannot create the channel", *target);

    const gpr_timespec until =
        opts.deadline ? gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                opts.deadline->time_since_epoch())
                                                .count(),
                                            GPR_CLOCK_REALTIME)
                      : gpr_inf_future(GPR_CLOCK_REALTIME);
    if (!channel->WaitForConnected(until)) return Error("context deadline exceeded");
    log.Debugf(LOG_PREFIX, "Connected to %s", *target);
    return channel;
  } catch (const std::exception& e) {
    return Errorf("dial %s: %s", address, e.what());
  }
}

}  // namespace flx::runtime::resolv
