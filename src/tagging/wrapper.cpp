#include "tagging/wrapper.h"

#include <cstdlib>

#include "metrics/logger.h"
#include "runtime/format.h"

namespace flx::tagging::wrapper {

namespace {

// Until this long after the previous end, a service client's end is followed by a pause.
constexpr runtime::Duration FLAP_WINDOW = std::chrono::seconds(5);
constexpr runtime::Duration RETRY_BUILD = std::chrono::seconds(1);

std::vector<std::string> splitBrokers(const std::string& csv) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = csv.find(',', start);
    out.push_back(
        csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

runtime::Result<std::unique_ptr<Client>> NewClient(metrics::Logger* log, std::string logPrefix,
                                                   ServiceClientFactory factory, Options options) {
  const auto getenv =
      options.getenv ? options.getenv : std::function<const char*(const char*)>(::getenv);
  const char* csv = getenv("KAFKA_BACKEND_BROKER_LIST_CSV");
  if (csv == nullptr || *csv == 0)
    return runtime::Error("No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)");
  std::unique_ptr<Client> c(new Client());
  c->log_ = log;
  c->logPrefix_ = std::move(logPrefix);
  c->factory_ = std::move(factory);
  c->brokers_ = splitBrokers(csv);
  c->options_ = std::move(options);
  return c;
}

Client::~Client() { Stop(); }

std::shared_ptr<ServiceClient> Client::getClient() const {
  runtime::ReaderLock lk(lock_);
  return client_;
}

runtime::Duration Client::randDurationSeconds(int64_t from, int64_t to) const {
  // The random part spans `to` seconds on top of `from`: (1, 2) gives 1000 to 2999 ms.
  const float r = options_.rng->Float32();
  const int64_t ms = from * 1000 + int64_t(float(to * 1000) * r);
  return std::chrono::milliseconds(ms);
}

void Client::Start() {
  const std::stop_token st = stop_.get_token();
  runtime::Clock& clock = *options_.clock;
  runtime::TimePoint lastFailTime{};  // far enough back that the first end never pauses
  while (!st.stop_requested()) {
    auto built = factory_ ? factory_(brokers_) : runtime::Error("no service client factory");
    if (!built.ok() || !*built) {
      if (log_)
        log_->Errorf(logPrefix_, "Error creating tagging client: %s",
                     built.ok() ? std::string("none built") : built.error().message());
      clock.SleepFor(RETRY_BUILD, st);
      continue;
    }
    std::shared_ptr<ServiceClient> sc = std::move(built).value();
    bool stopped;
    {
      // Installed under the lock Stop reads it with: either Stop sees this client and stops
      // it, or this loop sees the stop and does not run it.
      runtime::WriterLock lk(lock_);
      client_ = sc;
      stopped = st.stop_requested();
    }
    if (stopped) {
      sc->Stop();
      sc->Cleanup();
      return;
    }
    sc->Start();
    sc->Stop();
    sc->Cleanup();
    if (st.stop_requested()) return;

    if (clock.Now() - lastFailTime >= FLAP_WINDOW) {
      if (log_)
        log_->Infof(logPrefix_,
                    "Disconnected from tagging server - checking version and trying again");
    } else {
      const runtime::Duration pause = randDurationSeconds(1, 2);
      if (log_)
        log_->Infof(logPrefix_,
                    "Disconnected from tagging server. Sleeping for %s before checking version "
                    "and trying again",
                    runtime::GoDuration(pause.count()));
      if (!clock.SleepFor(pause, st)) return;
    }
    lastFailTime = clock.Now();
  }
}

void Client::Stop() {
  std::shared_ptr<ServiceClient> sc;
  {
    runtime::WriterLock lk(lock_);
    if (stop_.stop_requested()) return;
    stop_.request_stop();
    sc = client_;
  }
  if (sc) sc->Stop();
}

void Client::FetchTags(std::span<record::FLX> flows) {
  std::shared_ptr<ServiceClient> sc = getClient();
  if (!sc) {
    if (log_) log_->Errorf(logPrefix_, "Skipping flow tags - no tagging client initialized");
    if (options_.untagged) options_.untagged(flows);
    return;
  }
  sc->FetchTags(flows);
}

}  // namespace flx::tagging::wrapper
