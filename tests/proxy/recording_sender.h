// A sender for tests: records what the forwarder hands it, and reports its end when told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/device.h"
#include "proxy/failer.h"
#include "runtime/format.h"

namespace flx::proxy::testing {

// Holds every Send of a run that begins with a chosen packet until it is opened (a sender's
// first packet kept from it while other packets may reach it).
class SendGate {
 public:
  void Close(Packet first) {
    std::lock_guard g(mu_);
    first_ = std::move(first);
    closed_ = true;
  }
  void Open() {
    std::lock_guard g(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  size_t Held() {
    std::lock_guard g(mu_);
    return held_;
  }
  void Pass(const std::vector<Packet>& run) {
    std::unique_lock g(mu_);
    if (!closed_ || run.empty() || run.front() != first_) return;
    held_++;
    cv_.wait(g, [&] { return !closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Packet first_;
  bool closed_ = false;
  size_t held_ = 0;
};

class RecordingSender final : public Sender {
 public:
  RecordingSender(SenderArgs a, ExitQueue& exits, SendGate* gate = nullptr)
      : args_(std::move(a)), exits_(exits), gate_(gate) {
    if (args_.addr) sources_.push_back(args_.addr->IPText());
  }
  void Send(std::vector<Packet>& run) override {
    if (gate_) gate_->Pass(run);
    std::lock_guard g(mu_);
    for (auto& p : run) got_.push_back(std::move(p));
    run.clear();
  }
  void NewIP(const SourceAddr& a) override {
    std::lock_guard g(mu_);
    sources_.push_back(a.IPText());
  }
  bool IsHTTP() const override { return !args_.addr; }
  std::string DeviceID() const override { return GetClientIDInternal(*args_.device, 0); }
  void Close() override { End(false); }
  std::string GetClientInfo() override {
    std::lock_guard g(mu_);
    std::string src;
    for (const auto& s : sources_) src += (src.empty() ? "" : ",") + s;
    return runtime::Sprintf("* %s (packets %d). Sources: %s", GetClientIDExternal(*args_.device, 0),
                            got_.size(), src);
  }
  // Reports the end (once).
  void End(bool fail) {
    if (!ended_.exchange(true)) exits_.Push(Exit{args_.id, args_.sourceKey, fail});
  }
  std::vector<Packet> Got() {
    std::lock_guard g(mu_);
    return got_;
  }
  std::vector<std::string> Sources() {
    std::lock_guard g(mu_);
    return sources_;
  }
  const SenderArgs& Args() const { return args_; }

 private:
  SenderArgs args_;
  ExitQueue& exits_;
  SendGate* gate_;
  std::mutex mu_;
  std::vector<Packet> got_;
  std::vector<std::string> sources_;
  std::atomic<bool> ended_{false};
};

class RecordingFactory final : public SenderFactory {
 public:
  runtime::Result<std::shared_ptr<Sender>> NewSender(const SenderArgs& a,
                                                     ExitQueue& exits) override {
    std::lock_guard g(mu_);
    if (refuse_) return runtime::Error("refused by the test");
    auto s = std::make_shared<RecordingSender>(a, exits, &gate_);
    made_.push_back(s);
    if (endAtOnce_) s->End(true);
    return std::shared_ptr<Sender>(s);
  }
  std::vector<std::shared_ptr<RecordingSender>> Made() {
    std::lock_guard g(mu_);
    return made_;
  }
  void Refuse(bool r) {
    std::lock_guard g(mu_);
    refuse_ = r;
  }
  // Each sender made reports its failed end before the factory returns it (a child that exits
  // as soon as it is started).
  void EndAtOnce(bool e) {
    std::lock_guard g(mu_);
    endAtOnce_ = e;
  }
  // The gate of every sender made.
  SendGate& Gate() { return gate_; }

 private:
  SendGate gate_;  // before the senders, which hold it
  std::mutex mu_;
  std::vector<std::shared_ptr<RecordingSender>> made_;
  bool refuse_ = false;
  bool endAtOnce_ = false;
};

}  // namespace flx::proxy::testing
