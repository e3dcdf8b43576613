// In-process DNS-tag peers for the tests, on 127.0.0.1 at ports the system picks: the finder
// (names the DNS-tag service of a company and device), the DNS-tag service (answers each
// GetTags call as the test says), a service that answers every call with the same raw bytes, and
// a gRPC server that hosts them. (The benchmark uses them too.)
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnstag/dnstag.grpc.pb.h"

namespace flx::enrich::dnstag::testing {

// The finder: names the targets it is given; while held it answers nothing (until the caller
// gives up).
class Finder final : public ::dnstag::DnsTagFinder::Service {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> answers;  // one per call, the last one repeated
  std::vector<::dnstag::FindDnsTagRequest> requests;
  bool hold = false;

  void Set(std::vector<std::string> targets) {
    std::lock_guard l(mu);
    answers = {std::move(targets)};
  }
  void Hold(bool h) {
    std::lock_guard l(mu);
    hold = h;
    cv.notify_all();
  }
  size_t Calls() {
    std::lock_guard l(mu);
    return requests.size();
  }
  grpc::Status FindDnsTag(grpc::ServerContext* ctx, const ::dnstag::FindDnsTagRequest* req,
                          ::dnstag::FindDnsTagReply* reply) override {
    std::unique_lock l(mu);
    requests.push_back(*req);
    for (int i = 0; i < 1000 && hold && !ctx->IsCancelled(); i++)
      cv.wait_for(l, std::chrono::milliseconds(10));
    if (hold) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "held");
    if (answers.empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no assignment");
    for (const std::string& t : answers.front()) reply->add_target(t);
    if (answers.size() > 1) answers.erase(answers.begin());
    return grpc::Status::OK;
  }
};

// The DNS-tag service: answers each call with `answer`.
class Tags final : public ::dnstag::DnsTag::Service {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<::dnstag::GetTagsRequest> requests;
  bool keep = true;  // false: the requests are not kept (a benchmark's millions)
  std::function<grpc::Status(grpc::ServerContext*, const ::dnstag::GetTagsRequest&,
                             ::dnstag::GetTagsReply*)>
      answer = [](grpc::ServerContext*, const ::dnstag::GetTagsRequest&, ::dnstag::GetTagsReply*) {
        return grpc::Status::OK;
      };
  size_t Calls() {
    std::lock_guard l(mu);
    return requests.size();
  }
  grpc::Status GetTags(grpc::ServerContext* ctx, const ::dnstag::GetTagsRequest* req,
                       ::dnstag::GetTagsReply* reply) override {
    decltype(answer) a;
    {
      std::lock_guard l(mu);
      if (keep) requests.push_back(*req);
      a = answer;
    }
    cv.notify_all();
    return a(ctx, *req, reply);
  }
};

// Answers every call with the same raw bytes, whatever the method.
class RawReply final : public grpc::CallbackGenericService {
 public:
  explicit RawReply(std::string bytes) : bytes_(std::move(bytes)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::string& b) {
        grpc::Slice s(b);
        out_ = grpc::ByteBuffer(&s, 1);
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
          return;
        }
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer in_, out_;
    };
    return new Reactor(bytes_);
  }

 private:
  std::string bytes_;
};

class Server {
 public:
  explicit Server(std::vector<grpc::Service*> services,
                  grpc::CallbackGenericService* raw = nullptr) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : services) b.RegisterService(s);
    if (raw) b.RegisterCallbackGenericService(raw);
    server_ = b.BuildAndStart();
  }
  ~Server() { Stop(); }
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Up() const { return server_ && port_ > 0; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Appends one IPv4 entry to the reply.
inline ::dnstag::IPv4TagEntry* v4Entry(::dnstag::GetTagsReply* r, uint32_t first, uint32_t second,
                                       const std::string& tag, const std::string& type,
                                       const std::string& provider) {
  auto* e = r->add_v4tags();
  e->mutable_addrs()->set_first(first);
  e->mutable_addrs()->set_second(second);
  e->set_tag(tag);
  e->set_type(type);
  e->set_provider(provider);
  e->set_raw("raw text, not used");
  return e;
}

}  // namespace flx::enrich::dnstag::testing
