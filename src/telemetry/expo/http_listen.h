// expo::HttpListen: metric expositions posted to "/expo" on the -http_udr address become flow
// records on the client's snmpFLX.
//
//   POST /expo -> ParseRequest (text or delimited, by the media type) -> messages (10000
//   families, the handler waits while full) -> one converter thread: Dispatch -> flxChan
//
// The HTTP server under it (client/listen/http_server.h) bounds each connection in time (header,
// body, write and idle deadlines), the connections served at once, and the body: 16 MiB however
// it is framed (Content-Length, chunked, or gzip/deflate-encoded, counted after decoding), over
// it 413. Each delimited message is capped at 4 MiB before it is read, and a body holds at most
// the families, metrics and labels of ParseLimits. A body that does not parse is answered 500
// with the error text, counted and logged once per kind; what it queued before a delimited
// failure stays queued. Answers: 200 "GOOD" (the client's packet meter marked once), 500 with the
// error, 404 off the path.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "client/listen/http_server.h"
#include "client/parsed_message.h"
#include "flow/columns.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "runtime/logger.h"
#include "telemetry/expo/convert.h"
#include "telemetry/expo/family.h"
#include "telemetry/expo/parse.h"

namespace flx::telemetry::expo {

inline constexpr size_t MAX_EXPO_BODY = 16u << 20;

struct HttpListenOptions {
  std::string clientId;
  metrics::Registry* registry = &metrics::DefaultRegistry();
  size_t maxBody = MAX_EXPO_BODY;  // also the cap on a decoded body
  ParseLimits limits;
  client::listen::HttpServerOptions server;  // its maxBody is taken from maxBody
};

class HttpListen {
 public:
  using RecordQueue = client::FLXRecordQueue;

  // Binds listenAddr ("host:port", an empty host is every local address) at once; nothing is
  // served until Start. Fails when the address cannot be bound or the dictionary has no
  // APP_PROTOCOL column.
  static runtime::Result<std::unique_ptr<HttpListen>> NewHttpListen(
      const std::string& listenAddr, RecordQueue* flxChan, const flow::CustomColumn* customCols,
      std::shared_ptr<metrics::Meter> pkts, runtime::Logger& log, uint64_t sampleRate,
      HttpListenOptions opts = {});
  ~HttpListen();
  HttpListen(const HttpListen&) = delete;
  HttpListen& operator=(const HttpListen&) = delete;

  // Starts the converter and the server; returns at once.
  void Start();
  // Ends the converter (families still queued are not converted) and the server.
  void Stop();

  // Parses one request's body onto the family queue; the answer the handler gives for it.
  client::listen::HttpAnswer ParseRequest(client::listen::HttpRequest& req);

  int Port() const { return port_; }
  const Converter& Conv() const { return *conv_; }

 private:
  HttpListen(runtime::Logger& log, RecordQueue* flxChan, std::shared_ptr<metrics::Meter> pkts,
             HttpListenOptions opts);
  client::listen::HttpAnswer handle(client::listen::HttpRequest& req);
  void expoToFLX(std::stop_token st);

  runtime::Logger& log_;
  RecordQueue* flxChan_;
  std::shared_ptr<metrics::Meter> pkts_;
  HttpListenOptions opts_;
  std::unique_ptr<Converter> conv_;
  FamilyQueue messages_{FAMILY_QUEUE_LEN};
  std::unique_ptr<client::listen::HttpServer> s_;
  int port_ = 0;
  std::stop_source stopping_;  // ends waits of handlers on a full family queue
  std::jthread converter_, serving_;
  std::atomic<bool> started_{false}, stopped_{false};
  std::shared_ptr<metrics::LogOnce> textErrors_, delimitedErrors_, tooMany_, tooLarge_,
      badEncoding_;
  std::shared_ptr<metrics::LogOnce> serverRefusals_[client::listen::HTTP_REFUSAL_KINDS];
};

}  // namespace flx::telemetry::expo
