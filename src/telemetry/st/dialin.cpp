#include "telemetry/st/dialin.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <thread>
#include <vector>

#include "runtime/format.h"
#include "runtime/log_limit.h"
#include "runtime/thread_annotations.h"
#include "st/authentication.grpc.pb.h"
#include "st/telemetry.grpc.pb.h"

namespace flx::telemetry::st {

const std::array<SubscribePath, 8> ST_PATHS = {{
    {"/interfaces/interface/state/ifindex", 300000},
    {"/interfaces/interface/state/description", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/state/ifindex", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/state/description", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/ipv4/addresses/address/state", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/ipv6/addresses/address/state", 300000},
    {"/interfaces/interface/state/counters", 30000},
    {"/interfaces/interface/subinterfaces/subinterface/state/counters", 30000},
}};

std::string mkPEM(std::string_view kind, std::string_view text) {
  const std::string begin = "-----BEGIN " + std::string(kind) + "-----";
  const std::string end = "-----END " + std::string(kind) + "-----";
  std::string_view s = text;
  if (s.substr(0, begin.size()) == begin) {
    s.remove_prefix(begin.size());
    if (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.size() >= end.size() && s.substr(s.size() - end.size()) == end) {
    s.remove_suffix(end.size());
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  }
  std::string out;
  out.reserve(begin.size() + s.size() + end.size() + 2);
  out.append(begin).append("\n").append(s).append("\n").append(end);
  return out;
}

namespace {

constexpr const char* PKCS1_LABEL = "RSA PRIVATE KEY";

// Go's names of the gRPC status codes, as its errors print them.
std::string_view codeName(grpc::StatusCode c) {
  static constexpr std::string_view NAMES[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int i = int(c);
  if (i >= 0 && i < int(std::size(NAMES))) return NAMES[i];
  return "Unknown";
}

std::string statusText(const grpc::Status& s) {
  return runtime::Sprintf("rpc error: code = %s desc = %s", codeName(s.error_code()),
                          s.error_message());
}

// The checks the TLS layer would make, done first so that a bad setting fails with a clear
// text of our own (never one that quotes the material). Without a certificate and key (TLS
// without a client certificate) only the CA is checked.
runtime::Error checkMaterial(const std::string& caPEM, const std::string& certPEM,
                             const std::string& keyPEM) {
  runtime::Error err;
  {
    BIO* bio = BIO_new_mem_buf(caPEM.data(), int(caPEM.size()));
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_free(x);
      n++;
    }
    BIO_free(bio);
    if (n == 0) err = runtime::Error("Could not append the caCert");
  }
  if (!err && !certPEM.empty()) {
    BIO* cb = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    // No pass phrase callback: an encrypted key fails instead of prompting.
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        kb, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(kb);
    if (!cert) {
      err = runtime::Error("tls: failed to find any PEM data in certificate input");
    } else if (!key) {
      err = runtime::Error("tls: failed to find any PEM data in key input");
    } else if (X509_check_private_key(cert, key) != 1) {
      err = runtime::Error("tls: private key does not match public key");
    }
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
  }
  ERR_clear_error();
  return err;
}

// The subscription call with the messages left as bytes: they are looked at and decoded here,
// within bounds, instead of by the generated parser (which would build every entry of a message
// first, whatever their number).
const std::string& subscribeMethod() {
  static const std::string m = "/" +
                               std::string(::telemetry::OpenConfigTelemetry::service_full_name()) +
                               "/telemetrySubscribe";
  return m;
}

// The bytes of a received message in one piece; false when gRPC cannot give them.
bool flatten(grpc::ByteBuffer& b, std::string& out) {
  std::vector<grpc::Slice> slices;
  out.clear();
  if (!b.Dump(&slices).ok()) return false;
  out.reserve(b.Length());
  for (const grpc::Slice& sl : slices)
    out.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  b.Clear();
  return true;
}

Bytes bytesOf(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

uint64_t wireSize(const std::string& s) { return s.size(); }

// Why a received message was refused (each kind logged once).
enum class Refusal : uint8_t { TooManyEntries, BadWire, Count };

}  // namespace

struct ST::Impl {
  STOptions o;
  runtime::Logger& log;
  std::stop_source ctx;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  bool login = false;
  ::telemetry::SubscriptionRequest subReq;

  // Wire forms of messages, bounded in count and bytes.
  runtime::BlockingQueue<std::string> recvCh;
  UpdateQueue updateCh{UPDATE_QUEUE_LEN};

  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> subscriptions{0}, dropped{0}, received{0}, failed{0}, oversized{0},
      refused{0};
  std::array<std::atomic<bool>, size_t(Refusal::Count)> refusalLogged{};
  // A device that ends each stream after some data is dialled again at once, as often as it
  // likes: these lines of a subscription's start and end are the first of a minute, then the
  // count.
  std::unique_ptr<runtime::LimitedLog> connectedLog =
      runtime::NewLimitedLog(log, runtime::Level::Info);
  std::unique_ptr<runtime::LimitedLog> recvErrorLog =
      runtime::NewLimitedLog(log, runtime::Level::Info);

  // The live subscription's context, for the stall watchdog and cancellation.
  runtime::Mutex callMu;
  std::condition_variable_any callCv;
  grpc::ClientContext* call FLX_GUARDED_BY(callMu) = nullptr;
  std::chrono::steady_clock::time_point lastRecv FLX_GUARDED_BY(callMu);
  bool badPathLogged = false;  // the split task's own

  std::jthread subscribeT, splitT, updateT, watchT;

  explicit Impl(const STOptions& opts)
      : o(opts), log(*opts.log), recvCh(std::max<size_t>(1, opts.handoffMessages)) {
    recvCh.SetByteBound(opts.handoffBytes, wireSize);
  }

  void markError() {
    if (o.met) o.met->STErrors->Mark(1);
  }

  // A message refused whole: counted (STErrors too), each kind logged once.
  void refuse(Refusal kind, size_t size, const std::string& why) {
    markError();
    const uint64_t n = ++refused;
    if (refusalLogged[size_t(kind)].exchange(true)) return;
    log.Warnf(o.logPrefix, "Telemetry message of %d bytes from %s refused: %s (%d refused so far)",
              size, o.server, why, n);
  }

  struct DialResult {
    std::shared_ptr<grpc::Channel> ch;
    bool retry = false;
    runtime::Error err;
  };

  DialResult dial() {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(int(std::min<size_t>(o.maxMessageBytes, INT_MAX)));
    // A dial of its own: no connection shared with an earlier channel to the same address.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // gRPC's own reconnect back-off stays below the subscriber's pause.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    auto ch = grpc::CreateCustomChannel(o.server, creds, args);
    auto fail = [&](std::string_view why) {
      return DialResult{nullptr, true,
                        runtime::Errorf("%s dialing %s, timeout %v: error %v", o.deviceId, o.server,
                                        runtime::Duration(0), why)};
    };
    // Wait until the connection is ready; no time-out: a device that never answers keeps the
    // dial waiting (until the subscriber is closed).
    grpc_connectivity_state state = ch->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (ctx.stop_requested()) return fail("context canceled");
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return fail("connection failed");
      if (state == GRPC_CHANNEL_SHUTDOWN) return fail("connection shut down");
      ch->WaitForStateChange(state,
                             std::chrono::system_clock::now() + std::chrono::milliseconds(200));
      state = ch->GetState(true);
    }
    if (login) {
      runtime::Error err = loginCheckJunos(ch);
      if (err) return DialResult{nullptr, false, err};
    }
    return DialResult{ch, true, {}};
  }

  runtime::Error loginCheckJunos(const std::shared_ptr<grpc::Channel>& ch) {
    if (o.username.empty() || o.password.empty()) return {};
    auto stub = authentication::Login::NewStub(ch);
    grpc::ClientContext cctx;
    std::stop_callback cancel(ctx.get_token(), [&] { cctx.TryCancel(); });
    authentication::LoginRequest req;
    req.set_user_name(o.username);
    req.set_password(o.password);
    req.set_client_id(o.deviceId);
    authentication::LoginReply rep;
    grpc::Status s = stub->LoginCheck(&cctx, req, &rep);
    if (!s.ok()) return runtime::Errorf("Could not login: %v", statusText(s));
    if (!rep.result()) return runtime::Error("loginCheckJunos failed");
    return {};
  }

  struct RecvResult {
    runtime::Error err;  // stops the subscriber for good
    bool delivered = false;
  };

  RecvResult recvLoop(const std::shared_ptr<grpc::Channel>& ch) {
    grpc::ClientContext cctx;
    std::stop_callback cancel(ctx.get_token(), [&] { cctx.TryCancel(); });
    {
      runtime::MutexLock lk(callMu);
      call = &cctx;
      lastRecv = std::chrono::steady_clock::now();
    }
    callCv.notify_all();
    subscriptions++;
    const grpc::internal::RpcMethod method(subscribeMethod().c_str(),
                                           grpc::internal::RpcMethod::SERVER_STREAMING);
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(ch.get(), method, &cctx,
                                                                      subReq));
    grpc::ByteBuffer buf;
    RecvResult res;
    while (reader->Read(&buf)) {
      {
        runtime::MutexLock lk(callMu);
        lastRecv = std::chrono::steady_clock::now();
      }
      std::string wire;  // each message's own: a refused one's bytes go with the turn
      if (!flatten(buf, wire)) {
        refuse(Refusal::BadWire, buf.Length(), "its bytes could not be read");
        continue;
      }
      // The top level only: nothing is decoded, nor queued, of a message refused here.
      const MessageScan scan = ScanSTMessage(bytesOf(wire));
      if (scan.err != WireError::None) {
        refuse(Refusal::BadWire, wire.size(), std::string(WireErrorText(scan.err)));
        continue;
      }
      if (scan.syncResponse) continue;
      if (scan.entries > o.maxEntries) {
        refuse(Refusal::TooManyEntries, wire.size(),
               runtime::Sprintf("%d entries, more than %d", scan.entries, o.maxEntries));
        continue;
      }
      res.delivered = true;
      if (!recvCh.TryPush(std::move(wire))) {
        const uint64_t n = ++dropped;
        if (n == 1 || n % 10000 == 0) {
          log.Warnf(o.logPrefix, "Dropping streamed data (%d dropped so far)", n);
        }
      } else {
        received++;
      }
    }
    grpc::Status s = reader->Finish();
    {
      runtime::MutexLock lk(callMu);
      call = nullptr;
    }
    if (s.ok()) {
      log.Debugf(o.logPrefix, "recvLoop: EOF");
    } else if (s.error_message() == "Authorization failed") {
      log.Debugf(o.logPrefix, "recvLoop: Authorization failed");
      markError();
      res.err = runtime::Error(statusText(s));
    } else if (s.error_message() == "grpc: the client connection is closing" ||
               s.error_code() == grpc::StatusCode::CANCELLED) {
      log.Debugf(o.logPrefix, "recvLoop: connection closed or cancelled");
    } else if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
               s.error_message().find("larger than max") != std::string::npos) {
      // gRPC ends the stream at a message over the bound, before reading it.
      markError();
      const uint64_t n = ++oversized;
      if (n == 1) {
        log.Warnf(o.logPrefix,
                  "Telemetry message from %s over %d bytes refused (%v); subscribing again",
                  o.server, o.maxMessageBytes, statusText(s));
      }
    } else {
      markError();
      recvErrorLog->Logf(o.logPrefix, "TelemetrySubscribe Recv error: %v, %T", statusText(s),
                         "*status.Error");
    }
    return res;
  }

  bool sleepFor(runtime::Duration d) {
    return o.clock->SleepUntil(o.clock->Now() + d, ctx.get_token());
  }

  void subscribe(std::stop_token) {
    runtime::Duration pause = o.initialSleep;
    int failures = 0;
    auto fail = [&](std::string_view what, const runtime::Error& err) {
      failed++;
      failures++;
      if (failures > 5) pause = o.initialSleep * 5;
      log.Warnf(o.logPrefix, "subscribe: %s, try #%d; sleeping %v: error: %v", what, failures,
                pause, err);
      sleepFor(pause);
    };
    while (!ctx.stop_requested()) {
      log.Debugf(o.logPrefix, "%s dialing %s", o.deviceId, o.server);
      DialResult d = dial();
      if (d.err && !d.retry) {
        log.Errorf(o.logPrefix, "%v", d.err);
        break;
      }
      if (d.err) {
        if (ctx.stop_requested()) break;
        fail("Dial error", d.err);
        continue;
      }
      connectedLog->Logf(o.logPrefix, "Connected %s to %s", o.deviceId, o.server);
      pause = o.initialSleep;
      RecvResult r = recvLoop(d.ch);
      d.ch.reset();
      if (r.err) {
        log.Errorf(o.logPrefix, "%v", r.err);
        break;
      }
      if (ctx.stop_requested()) break;
      if (r.delivered) {
        failures = 0;
        continue;  // dial again at once
      }
      // A subscription that ended before bringing anything is a failure of its own: dialling
      // again at once would spin against a device that refuses every stream.
      fail("Subscription ended without data", runtime::Error("no telemetry received"));
    }
    recvCh.Close();
    stopped = true;
    log.Infof(o.logPrefix, "%s: Subscribe loop exited", o.deviceId);
    ctx.request_stop();
  }

  // Gives up a subscription that has brought nothing for stallTimeout.
  void watch(std::stop_token st) {
    runtime::UniqueLock lk(callMu);
    while (!st.stop_requested() && !ctx.stop_requested()) {
      callCv.wait_for(lk.Native(), st, o.stallTimeout / 4, [] { return false; });
      if (call && std::chrono::steady_clock::now() - lastRecv > o.stallTimeout) {
        log.Warnf(o.logPrefix, "No telemetry from %s for %v; subscribing again", o.server,
                  o.stallTimeout);
        call->TryCancel();
        lastRecv = std::chrono::steady_clock::now();
      }
    }
  }

  // Updates go to the update queue in runs of this many: a message of many entries never
  // exists as updates all at once.
  static constexpr size_t SPLIT_RUN = 1024;

  void split(std::stop_token) {
    auto onBad = [&](const std::string& path, const runtime::Error& err) {
      markError();
      if (!badPathLogged) {
        badPathLogged = true;
        log.Warnf(o.logPrefix, "StringToStructuredPath error on %s: %v", path, err);
      }
    };
    auto push = [this](std::vector<SensorUpdate>& run) { return updateCh.PushMany(run); };
    STMessage m;
    while (true) {
      std::optional<std::string> wire = recvCh.Pop(ctx.get_token());
      if (!wire) break;
      const WireError e = DecodeSTMessage(bytesOf(*wire), m);
      const size_t size = wire->size();
      wire.reset();
      if (e != WireError::None) {
        refuse(Refusal::BadWire, size, std::string(WireErrorText(e)));
        continue;
      }
      if (!SplitMessageInRuns(m, SPLIT_RUN, push, onBad)) break;
    }
    updateCh.Close();
  }
};

ST::ST(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ST::~ST() {
  Close();
  // Each task ends through the cancelled context; the update queue is closed so a splitter
  // waiting for room gives up.
  impl_->updateCh.Close();
  impl_->subscribeT = {};
  impl_->watchT = {};
  impl_->splitT = {};
  impl_->updateT = {};
}

void ST::Close() { impl_->ctx.request_stop(); }
bool ST::Stopped() const { return impl_->stopped.load(); }
uint64_t ST::Subscriptions() const { return impl_->subscriptions.load(); }
uint64_t ST::Dropped() const { return impl_->dropped.load(); }
uint64_t ST::Received() const { return impl_->received.load(); }
uint64_t ST::Failures() const { return impl_->failed.load(); }
uint64_t ST::Oversized() const { return impl_->oversized.load(); }
uint64_t ST::Refused() const { return impl_->refused.load(); }

namespace {

runtime::Result<std::unique_ptr<ST::Impl>> newImpl(const STOptions& o) {
  auto impl = std::make_unique<ST::Impl>(o);
  runtime::Logger& log = *o.log;
  const bool haveCreds = !o.username.empty() && !o.password.empty();
  const bool haveCert = !o.clientCert.empty(), haveKey = !o.clientKey.empty();
  if (haveCert != haveKey || ((haveCert || haveKey) && o.caCert.empty())) {
    std::string names;
    for (auto [name, v] : {std::pair{"caCert", &o.caCert}, std::pair{"clientCert", &o.clientCert},
                           std::pair{"clientKey", &o.clientKey}}) {
      if (v->empty()) names += names.empty() ? name : std::string(", ") + name;
    }
    return runtime::Errorf(
        "TLS material incomplete (missing %s): clientCert and clientKey go together, and with "
        "a caCert; not dialling without transport security",
        names);
  }
  if (!o.caCert.empty()) {
    // Mutual TLS with a certificate and key; TLS without a client certificate with the CA alone.
    // Either way the device's certificate must chain to the CA and name the host of `server`.
    const std::string ca = mkPEM("CERTIFICATE", o.caCert);
    const std::string cert = haveCert ? mkPEM("CERTIFICATE", o.clientCert) : std::string();
    const std::string key = haveKey ? mkPEM(PKCS1_LABEL, o.clientKey) : std::string();
    runtime::Error err = checkMaterial(ca, cert, key);
    if (err) return err;
    grpc::SslCredentialsOptions so;
    so.pem_root_certs = ca;
    so.pem_cert_chain = cert;
    so.pem_private_key = key;
    impl->creds = grpc::SslCredentials(so);
    if (!haveCert)
      log.Infof(o.logPrefix, "Dialling %s over TLS without a client certificate", o.server);
  } else if (haveCreds && !o.plainText) {
    return runtime::Error(
        "no TLS material for a login: the password would go in clear; give caCert (with "
        "clientCert and clientKey for mutual TLS), or plainText \"true\" for a device without "
        "TLS");
  } else {
    if (haveCreds) {
      log.Warnf(o.logPrefix, "plainText: the login for %s goes to %s without transport security",
                o.deviceId, o.server);
    } else {
      log.Infof(o.logPrefix, "Dialling %s without transport security", o.server);
    }
    impl->creds = grpc::InsecureChannelCredentials();
  }
  impl->login = haveCreds;
  for (const SubscribePath& p : ST_PATHS) {
    ::telemetry::Path* e = impl->subReq.add_path_list();
    e->set_path(std::string(p.path));
    e->set_sample_frequency(p.sampleFrequencyMs);
  }
  return impl;
}

}  // namespace

runtime::Result<std::unique_ptr<ST>> OpenST(const STOptions& o) {
  auto impl = newImpl(o);
  if (!impl.ok()) return impl.error();
  if (o.met) o.met->STSeen->Update(0);
  std::unique_ptr<ST> st(new ST(std::move(impl.value())));
  ST::Impl* p = st->impl_.get();
  p->subscribeT = std::jthread([p](std::stop_token t) { p->subscribe(t); });
  p->watchT = std::jthread([p](std::stop_token t) { p->watch(t); });
  p->splitT = std::jthread([p](std::stop_token t) { p->split(t); });
  if (o.met) o.met->STSeen->Update(1);
  return st;
}

runtime::Result<std::unique_ptr<ST>> RunST(const STOptions& o) {
  auto st = OpenST(o);
  if (!st.ok()) {
    if (o.met) o.met->STErrors->Mark(1);
    o.log->Errorf(o.logPrefix, "OpenST error: %v", st.error());
    return st.error();
  }
  ST::Impl* p = st.value()->impl_.get();
  UpdateTaskArgs a;
  a.updates = &p->updateCh;
  a.records = o.flxChan;
  a.uploads = o.snmpChan;
  a.customCols = o.customCols;
  a.metrics = o.met;
  a.log = o.log;
  a.logPrefix = o.logPrefix;
  a.generateInterfaces = o.generateInterfaces;
  a.clock = o.clock;
  a.timing = o.timing;
  p->updateT = std::jthread([p, a](std::stop_token) { ProcessUpdates(a, p->ctx.get_token()); });
  return st;
}

}  // namespace flx::telemetry::st
