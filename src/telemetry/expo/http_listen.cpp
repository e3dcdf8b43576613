#include "telemetry/expo/http_listen.h"

#include "runtime/format.h"
#include "runtime/inflate.h"
#include "runtime/reuse.h"
#include "runtime/strings.h"
#include "runtime/thread_name.h"

namespace flx::telemetry::expo {

using client::listen::HttpAnswer;
using client::listen::HttpRefusal;
using client::listen::HttpRequest;

namespace {
constexpr std::string_view PREFIX = "[FLX] ";

enum class Inflate { Ok, TooLarge, Bad };

// Decodes a gzip ("gzip", several members allowed) or zlib ("deflate") body into out, never
// holding more than max decoded bytes.
Inflate inflateBody(std::string_view in, bool gzip, size_t max, std::string& out,
                    std::string& why) {
  const runtime::Inflated r = runtime::Inflate(
      in, gzip ? runtime::InflateFormat::GzipMembers : runtime::InflateFormat::Zlib, max, &out);
  switch (r.kind) {
    case runtime::Inflated::Ok:
      return Inflate::Ok;
    case runtime::Inflated::TooLong:
      return Inflate::TooLarge;
    case runtime::Inflated::NoStart:
      why = "cannot start decoding";
      return Inflate::Bad;
    case runtime::Inflated::CutShort:
      why = "encoded body cut short";
      return Inflate::Bad;
    default:
      why = r.message.empty() ? "corrupt encoded body" : r.message;
      return Inflate::Bad;
  }
}
}  // namespace

runtime::Result<std::unique_ptr<HttpListen>> HttpListen::NewHttpListen(
    const std::string& listenAddr, RecordQueue* flxChan, const flow::CustomColumn* customCols,
    std::shared_ptr<metrics::Meter> pkts, runtime::Logger& log, uint64_t sampleRate,
    HttpListenOptions opts) {
  auto bound = runtime::ReusableListener("tcp", listenAddr);
  if (!bound.ok()) {
    log.Errorf(PREFIX, "Failed to listen on %s: %v", listenAddr, bound.error());
    return bound.error();
  }
  log.Infof(PREFIX, "Expo CLIENT HTTP listener bound on %s%s", listenAddr, "/expo");
  std::unique_ptr<HttpListen> l(new HttpListen(log, flxChan, std::move(pkts), std::move(opts)));
  ConverterArgs ca;
  ca.customCols = customCols;
  ca.sampleRate = sampleRate;
  ca.clientId = l->opts_.clientId;
  ca.registry = l->opts_.registry;
  auto conv = Converter::New(ca, log);
  if (!conv.ok()) return conv.error();
  l->conv_ = std::move(conv.value());

  client::listen::HttpServerOptions so = l->opts_.server;
  so.maxBody = l->opts_.maxBody;
  so.passEncodedBodies = true;
  HttpListen* self = l.get();
  l->s_ = std::make_unique<client::listen::HttpServer>(
      std::move(bound.value()), so, [self](HttpRequest& req) { return self->handle(req); },
      [self](HttpRefusal kind, const client::raw::Peer& from, std::string_view why) {
        self->serverRefusals_[static_cast<size_t>(kind)]->LogOncef(
            PREFIX, "Refusing an HTTP request from %s: %s (%s)", from.String(),
            client::listen::HttpRefusalName(kind), why);
      });
  l->port_ = l->s_->Port();
  return l;
}

HttpListen::HttpListen(runtime::Logger& log, RecordQueue* flxChan,
                       std::shared_ptr<metrics::Meter> pkts, HttpListenOptions opts)
    : log_(log), flxChan_(flxChan), pkts_(std::move(pkts)), opts_(std::move(opts)) {
  auto once = [&](std::string_view name) {
    return metrics::NewLogOnce("expo_", name, opts_.clientId,
                               metrics::LogFuncOf(log_, runtime::Level::Error), opts_.registry);
  };
  textErrors_ = once("TextParseErrors");
  delimitedErrors_ = once("DelimitedParseErrors");
  tooMany_ = once("OverLimitBodies");
  tooLarge_ = once("TooLargeBodies");
  badEncoding_ = once("BadEncodingBodies");
  const char* names[client::listen::HTTP_REFUSAL_KINDS] = {
      "HttpBodyTooLargeDrops", "HttpHeaderTooLargeDrops", "HttpMalformedDrops",
      "HttpUnsupportedDrops",  "HttpReadTimeouts",        "HttpBusyRefusals",
      "HttpEvictedConns",      "HttpBodiesFullRefusals"};
  for (size_t i = 0; i < std::size(names); i++) serverRefusals_[i] = once(names[i]);
}

HttpListen::~HttpListen() { Stop(); }

void HttpListen::Start() {
  if (started_.exchange(true) || stopped_.load()) return;
  converter_ = std::jthread([this](std::stop_token st) {
    runtime::SetThreadName("flx-expo-conv");
    expoToFLX(st);
  });
  serving_ = std::jthread([this] {
    runtime::SetThreadName("flx-expo-http");
    log_.Infof(PREFIX, "Expo Client HTTP listener polling");
    bool ok = s_->Serve();
    if (stopped_.load() || ok) {
      log_.Infof(PREFIX, "HttpListen.Start: HTTP listener server shut down");
    } else {
      log_.Errorf(PREFIX, "HttpListen.Start: Could not start HTTP listener: %v",
                  runtime::Error("accepting connections failed"));
    }
    log_.Infof(PREFIX, "Expo Client HTTP listener exiting");
  });
}

void HttpListen::Stop() {
  if (stopped_.exchange(true)) return;
  log_.Infof(PREFIX, "Expo Client HTTP listener stopping");
  stopping_.request_stop();
  if (converter_.joinable()) {
    converter_.request_stop();
    converter_.join();
  }
  if (s_) s_->Stop();
  if (serving_.joinable()) serving_.join();
}

void HttpListen::expoToFLX(std::stop_token st) {
  const Converter::Emit emit = [this, &st](record::Record r) {
    return flxChan_->Push(std::move(r), st);
  };
  while (true) {
    std::optional<FamilyPtr> f = messages_.Pop(st);
    if (!f || st.stop_requested()) break;
    conv_->Dispatch(**f, emit);
  }
  log_.Infof(PREFIX, "Expo Halted");
}

HttpAnswer HttpListen::handle(HttpRequest& req) {
  if (req.path != "/expo") return {404, "404 page not found\n"};
  return ParseRequest(req);
}

HttpAnswer HttpListen::ParseRequest(HttpRequest& req) {
  std::string body = std::move(req.body);
  req.body = std::string();
  const std::string coding = req.Header("Content-Encoding");
  if (!coding.empty() && !runtime::EqualFold(coding, "identity")) {
    const bool gzip = runtime::EqualFold(coding, "gzip") || runtime::EqualFold(coding, "x-gzip");
    if (!gzip && !runtime::EqualFold(coding, "deflate")) {
      badEncoding_->LogOncef(PREFIX, "Error parsing HTTP: %v",
                             runtime::Errorf("content encoding %q not supported", coding));
      return {415, runtime::Sprintf("content encoding %q not supported\n", coding)};
    }
    std::string decoded, why;
    switch (inflateBody(body, gzip, opts_.maxBody, decoded, why)) {
      case Inflate::Ok:
        break;
      case Inflate::TooLarge:
        tooLarge_->LogOncef(PREFIX, "Error parsing HTTP: %v",
                            runtime::Errorf("decoded body over %d bytes", opts_.maxBody));
        return {413, runtime::Sprintf("decoded body over %d bytes\n", opts_.maxBody)};
      case Inflate::Bad:
        badEncoding_->LogOncef(PREFIX, "Error parsing HTTP: %v", runtime::Error(why));
        return {400, "bad " + coding + " body: " + why + "\n"};
    }
    body = std::move(decoded);
  }

  std::stop_token st = stopping_.get_token();
  const FamilySink sink = [this, &st](FamilyPtr f) { return messages_.Push(std::move(f), st); };
  const bool delimited = IsDelimited(req.Header("Content-Type"));
  ParseOutcome out = delimited ? ParseDelimited(std::move(body), sink, opts_.limits)
                               : ParseReader(std::move(body), sink, opts_.limits);
  if (out.kind == ParseFailure::None) {
    if (pkts_) pkts_->Mark(1);
    return {200, "GOOD"};
  }
  if (out.kind == ParseFailure::Closed) return {503, "listener stopped\n"};
  metrics::LogOnce& counted = out.kind == ParseFailure::TooMany    ? *tooMany_
                              : out.kind == ParseFailure::TooLarge ? *tooLarge_
                              : delimited                          ? *delimitedErrors_
                                                                   : *textErrors_;
  counted.LogOncef(PREFIX, "Error parsing HTTP: %v", out.err);
  std::string text = out.err.message();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return {500, text + "\n"};
}

// ---------------------------------------------------------------------------------------------

}  // namespace flx::telemetry::expo
