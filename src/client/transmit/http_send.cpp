#include "client/transmit/http_send.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics/log_once.h"
#include "runtime/buildinfo.h"
#include "runtime/format.h"
#include "runtime/http_curl.h"
#include "runtime/log_limit.h"
#include "runtime/thread_annotations.h"
#include "runtime/url.h"

namespace flx::client::transmit {
namespace {

constexpr std::string_view PREFIX = "[FLX] ";
constexpr int64_t FIRST_TRIES = 30;
constexpr int64_t LATER_TRIES = 5;

runtime::Mutex tlsMu;
TLSFiles tlsFiles FLX_GUARDED_BY(tlsMu);

long millis(runtime::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A deadline maxConnAge + [0, jitter) from now.
runtime::TimePoint connAgeThreshold(const Transport& tr) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t j = std::chrono::duration_cast<std::chrono::nanoseconds>(tr.maxConnAgeJitter).count();
  int64_t add = j > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(j)) : 0;
  return tr.clock->Now() + tr.maxConnAge + std::chrono::nanoseconds(add);
}

bool readable(const std::string& path, std::string* err) {
  std::ifstream f(path);
  if (!f) {
    *err = runtime::Sprintf("open %s: no such file or directory", path);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (ss.str().find("-----BEGIN") == std::string::npos) {
    *err = runtime::Sprintf("%s: no PEM data found", path);
    return false;
  }
  return true;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Called by libcurl often while a transfer runs (about once a second at least while nothing
// moves): aborts it on a stop, and lets a sender posting on its own thread take the posts that
// came meanwhile.
int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// libcurl copies a body into its upload buffer a buffer at a time and sends each: with its
// default of 64 KiB a post of 1 MiB cost 30 sends and 60 polls. The buffer is allocated at the
// handle's first upload and only touched as far as bodies fill it.
constexpr long UPLOAD_BUFFER_BYTES = 512 << 10;

// The connection settings of the transport's handles.
runtime::http::Transport handleSettings(const Transport& tr) {
  runtime::http::Transport t;
  t.proxy = tr.proxy;  // "" also stops the environment's
  t.http11 = true;
  t.upload_buffer = UPLOAD_BUFFER_BYTES;
  t.connect_timeout = std::chrono::milliseconds(millis(tr.connectTimeout));
  t.timeout = std::chrono::milliseconds(millis(tr.requestTimeout));
  t.keepalive = std::chrono::seconds(std::max<long>(1, millis(tr.keepAlive) / 1000));
  t.max_conn_age = std::chrono::seconds(std::max<long>(1, millis(tr.idleTimeout) / 1000));
  if (tr.tls) {
    t.cert_file = tr.tls->certFile;
    t.key_file = tr.tls->keyFile;
    t.ca_file = tr.tls->caFile;
    t.clear_ca_path = true;
  }
  return t;
}

// One easy handle with the transport's settings; the posting task keeps it across posts so the
// connection is reused.
CURL* newHandle(const Transport& tr) {
  if (tr.handleFails && tr.handleFails()) return nullptr;
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  runtime::http::Configure(h, handleSettings(tr));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  return h;
}

void formEscape(std::string_view v, std::string* out) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(HEX[c >> 4]);
      out->push_back(HEX[c & 15]);
    }
  }
}

// A URL's queue of one sender, with the body bytes that all of the client's senders hold for
// that URL, counted from the push until the post is done with (sent, refused or given up), and
// the client's count of posts waiting in such queues (from the push until a post is taken out).
struct UrlQueue : runtime::DroppingQueue<FLXHttpPost> {
  UrlQueue(size_t n, std::shared_ptr<std::atomic<uint64_t>> b, std::atomic<int64_t>* w)
      : runtime::DroppingQueue<FLXHttpPost>(n), bytes(std::move(b)), waiting(w) {}
  std::shared_ptr<std::atomic<uint64_t>> bytes;
  std::atomic<int64_t>* waiting;
  void done(const FLXHttpPost& p) { bytes->fetch_sub(p.Body().size(), std::memory_order_relaxed); }
  bool Put(FLXHttpPost&& p) {
    waiting->fetch_add(1, std::memory_order_relaxed);  // before: it may be taken out at once
    if (TryPush(std::move(p))) return true;
    waiting->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  std::optional<FLXHttpPost> Take() { return counted(Pop()); }
  std::optional<FLXHttpPost> Take(std::stop_token st) { return counted(Pop(st)); }
  std::optional<FLXHttpPost> TryTake() { return counted(TryPop()); }

 private:
  std::optional<FLXHttpPost> counted(std::optional<FLXHttpPost> p) {
    if (p) waiting->fetch_sub(1, std::memory_order_relaxed);
    return p;
  }
};

// The counts of one client's senders with their meters, and the once-only lines of the failure
// kinds, shared by all of its senders so that an outage is logged once, not once per sender.
struct Shared : SendStats {
  std::string key;
  std::unique_ptr<metrics::DeferredMeter> mPostsSent, mRecordsSent, mPostsRefused, mRecordsRefused,
      mPostsGivenUp, mRecordsGivenUp, mRecordsDropped, mPostsAbandoned, mRecordsAbandoned;
  runtime::Mutex mu;
  bool logsMade FLX_GUARDED_BY(mu) = false;
  // Made by the first sender's makeLogs, under mu, before it posts; read without it since.
  std::shared_ptr<metrics::LogOnce> retry, error, tee, refused, givenUp, abandoned;
  // A server that fails and recovers again and again: its recoveries are logged once a minute
  // with the count, and its outages' lines again only when a minute has passed since the last
  // reset.
  std::unique_ptr<runtime::LimitedLog> recovered;
  std::atomic<int64_t> lastResetNs{std::numeric_limits<int64_t>::min()};
  int active FLX_GUARDED_BY(mu) = 0;  // senders running
  // Per post queue, its senders waiting for the next post with nothing of their own to send:
  // while one does, a busy sender leaves that queue's posts to it instead of queuing them behind
  // its own post.
  std::map<const PostQueue*, std::shared_ptr<std::atomic<int>>> idleByQueue FLX_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>, std::less<>> bytesByUrl
      FLX_GUARDED_BY(mu);

  std::shared_ptr<std::atomic<int>> idleFor(const PostQueue* q) FLX_EXCLUDES(mu) {
    runtime::MutexLock lk(mu);
    auto& i = idleByQueue[q];
    if (!i) i = std::make_shared<std::atomic<int>>(0);
    return i;
  }

  // The body bytes the client's senders hold for a URL.
  std::shared_ptr<std::atomic<uint64_t>> urlBytes(const std::string& url) FLX_EXCLUDES(mu) {
    runtime::MutexLock lk(mu);
    auto& b = bytesByUrl[url];
    if (!b) b = std::make_shared<std::atomic<uint64_t>>(0);
    return b;
  }

  void makeLogs(const std::string& prefix, const std::string& metricsID, runtime::Logger& log)
      FLX_EXCLUDES(mu) {
    runtime::MutexLock lk(mu);
    if (logsMade) return;
    logsMade = true;
    auto once = [&](std::string_view name, runtime::Level level) {
      return metrics::NewLogOnce(prefix, name, metricsID, metrics::LogFuncOf(log, level));
    };
    retry = once("HttpSenderRetries", runtime::Level::Warn);
    error = once("HttpSenderPostErrors", runtime::Level::Error);
    tee = once("HttpSenderTeeErrors", runtime::Level::Info);
    refused = once("HttpSenderNon200", runtime::Level::Warn);
    givenUp = once("HttpSenderGiveUps", runtime::Level::Error);
    abandoned = once("HttpSenderAbandons", runtime::Level::Warn);
    recovered = runtime::NewLimitedLog(log, runtime::Level::Info);
  }
  // After a success: the next outage is logged again, at most once a minute.
  void resetLogs(runtime::TimePoint now) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t last = lastResetNs.load(std::memory_order_relaxed);
    if (last != std::numeric_limits<int64_t>::min() &&
        ns - last < std::chrono::nanoseconds(runtime::LimitedLog::WINDOW).count())
      return;
    if (!lastResetNs.compare_exchange_strong(last, ns, std::memory_order_relaxed)) return;
    for (auto* l : {&retry, &error, &tee, &refused, &givenUp}) (*l)->Reset();
  }
  void sent(const FLXHttpPost& p) { add(postsSent, recordsSent, mPostsSent, mRecordsSent, p); }
  void refusal(const FLXHttpPost& p) {
    add(postsRefused, recordsRefused, mPostsRefused, mRecordsRefused, p);
  }
  void gaveUp(const FLXHttpPost& p) {
    add(postsGivenUp, recordsGivenUp, mPostsGivenUp, mRecordsGivenUp, p);
  }
  void abandon(const FLXHttpPost& p) {
    add(postsAbandoned, recordsAbandoned, mPostsAbandoned, mRecordsAbandoned, p);
  }
  // The dropped posts' own meter is the sender's "HttpSenderMessagesDropped".
  void dropped(const FLXHttpPost& p) {
    add(postsDropped, recordsDropped, nullptr, mRecordsDropped, p);
  }
  void Dropped(uint64_t records) override {
    FLXHttpPost lost;
    lost.Records = records;
    dropped(lost);
  }

 private:
  static void add(std::atomic<int64_t>& posts, std::atomic<int64_t>& records,
                  const std::unique_ptr<metrics::DeferredMeter>& postMeter,
                  const std::unique_ptr<metrics::DeferredMeter>& recordMeter,
                  const FLXHttpPost& p) {
    posts++;
    records += int64_t(p.Records);
    if (postMeter) postMeter->Mark(1);
    recordMeter->Mark(int64_t(p.Records));
  }
};

runtime::Mutex sharedMu;
std::map<std::string, std::weak_ptr<Shared>, std::less<>>& sharedByKey() FLX_REQUIRES(sharedMu) {
  static auto* m = new std::map<std::string, std::weak_ptr<Shared>, std::less<>>();
  return *m;
}

std::shared_ptr<Shared> sharedFor(std::string_view prefix, std::string_view clientID,
                                  std::string_view metricsID) {
  if (metricsID.empty()) metricsID = clientID;
  std::string key = std::string(prefix) + '\n' + std::string(clientID);
  runtime::MutexLock lk(sharedMu);
  auto& m = sharedByKey();
  for (auto it = m.begin(); it != m.end();) it = it->second.expired() ? m.erase(it) : ++it;
  if (auto it = m.find(key); it != m.end()) {
    if (auto sp = it->second.lock()) return sp;
  }
  auto sp = std::make_shared<Shared>();
  sp->key = key;
  auto meter = [&](std::string_view name) {
    return std::make_unique<metrics::DeferredMeter>(
        metrics::LogOnceMeterName(prefix, name, metricsID));
  };
  sp->mPostsSent = meter("HttpSenderMessagesSent");
  sp->mRecordsSent = meter("HttpSenderRecordsSent");
  sp->mPostsRefused = meter("HttpSenderMessagesRefused");
  sp->mRecordsRefused = meter("HttpSenderRecordsRefused");
  sp->mPostsGivenUp = meter("HttpSenderMessagesGivenUp");
  sp->mRecordsGivenUp = meter("HttpSenderRecordsGivenUp");
  sp->mRecordsDropped = meter("HttpSenderRecordsDropped");
  sp->mPostsAbandoned = meter("HttpSenderMessagesAbandoned");
  sp->mRecordsAbandoned = meter("HttpSenderRecordsAbandoned");
  m[key] = sp;
  return sp;
}

// What a sender does while it posts on its own thread: takes the posts that wait in the post
// queue and hands each to its URL's queue, so that posts for other URLs are not held up and the
// post queue does not fill while one server is slow.
struct Pump {
  virtual ~Pump() = default;
  // Without waiting.
  virtual void Poll() = 0;
  // For `d` (a retry pause), or until `st` is stopped.
  virtual void PauseFor(runtime::Duration d, std::stop_token st) = 0;
};

struct Target {
  int64_t id;
  std::string url;
  std::shared_ptr<const Transport> tr;
  UrlQueue* q;
  runtime::Logger* log;
  std::string clientID;
  std::stop_token errCtx;
  std::function<void()> errCancel;
  Shared* shared;
  Pump* pump = nullptr;  // set when the posts are sent on the sender's own thread
};

// The progress callback's view: the stop to honour and the pump to run.
struct Progress {
  std::stop_token* st;
  Pump* pump;
};

int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pr = static_cast<Progress*>(p);
  if (pr->st->stop_requested()) return 1;
  if (pr->pump) pr->pump->Poll();
  return 0;
}

// InFlight: a stop ended the wait for the answer after the whole body had gone out.
enum class Outcome { Sent, Refused, Failed, InFlight };

// How often a transfer that waits for its answer looks at the post queue and the stop at least:
// libcurl's own wait (curl_easy_perform) looks only once a second, and meanwhile the post queue
// could reach its limit while every sender waits for a slow server's answer.
constexpr int TRANSFER_LOOK_MS = 50;

// One transfer of h on the posting task's multi handle (which keeps its connections), running
// the pump between waits of at most TRANSFER_LOOK_MS; libcurl's result of the transfer.
CURLcode perform(CURLM* m, CURL* h, Pump* pump) {
  if (!m || curl_multi_add_handle(m, h) != CURLM_OK) return curl_easy_perform(h);
  CURLcode rc = CURLE_RECV_ERROR;  // when the transfer ends without a result
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (pump) pump->Poll();
    curl_multi_poll(m, nullptr, 0, TRANSFER_LOOK_MS, nullptr);
  }
  curl_multi_remove_handle(m, h);
  return rc;
}

// A 429 or 5xx answer: the server could not take the post now; it is tried again.
bool retryable(long status) { return status == 429 || status >= 500; }

// What a URL's posting task keeps from post to post: its handles (the connection is reused), the
// connection-age deadline, the tries a post gets, and whether the last post's tries failed.
struct SendState {
  CURLM* multi = nullptr;
  CURL* h = nullptr;
  runtime::TimePoint threshold;
  int64_t maxSendTries = FIRST_TRIES;
  bool wasErroring = false;
};

// The pause after failed try number tryNo of a post that has `tries` tries (none after the
// last): the back-off, or the answer's Retry-After (seconds, 0 for none). On the pump while the
// sender posts on its own thread, else on the transport's clock; a stop ends it.
void pauseAfter(const Target& t, int64_t tryNo, int64_t tries, curl_off_t retryAfter) {
  if (tryNo + 1 >= tries) return;
  const Transport& tr = *t.tr;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // The server's figure is bounded before it becomes a duration (a day cannot overflow).
  const auto asked = std::chrono::seconds(std::clamp<curl_off_t>(retryAfter, 0, 86400));
  const runtime::Duration pause = RetryPause(tr, tryNo, asked, jitter);
  if (pause.count() <= 0) return;
  if (t.pump) {
    t.pump->PauseFor(pause, t.errCtx);
  } else {
    tr.clock->SleepFor(pause, t.errCtx);
  }
}

// Sends one post with its tries: Sent (2xx), Refused (another answer that is not repeated),
// Failed (no try got an answer that ends the post) or InFlight (stopped while the server had the
// whole body and had not answered yet: it may take it).
Outcome sendOne(const Target& t, const FLXHttpPost& p, SendState& s) {
  Shared& sh = *t.shared;
  const Transport& tr = *t.tr;
  const std::string fullUrl = FullURL(p);
  const std::string shownFull = runtime::MaskURL(fullUrl);
  const std::string shownUrl = runtime::MaskURL(p.Url);
  const std::string ua = UserAgentBase() + ": " + t.clientID;
  const std::string_view body = p.Body();
  for (int64_t tryNo = 0; tryNo < s.maxSendTries && !t.errCtx.stop_requested(); tryNo++) {
    if (!s.h) s.h = newHandle(tr);
    if (!s.h) {
      // A failed try like any other: the next one comes after the pause, not at once.
      t.log->Errorf(PREFIX, "Error Creating Request: %v", "cannot create an HTTP handle");
      pauseAfter(t, tryNo, s.maxSendTries, 0);
      continue;
    }
    CURL* h = s.h;
    curl_slist* hdrs = nullptr;
    auto add = [&](const std::string& line) { hdrs = curl_slist_append(hdrs, line.c_str()); };
    if (tr.clock->Now() >= s.threshold) {
      add("Connection: Close");
      s.threshold = connAgeThreshold(tr);
    }
    add("Content-Type: " + p.ContentType);
    if (p.UserEmail && p.UserPassword) {
      add("X-TW-Auth-Email: " + *p.UserEmail);
      add("X-TW-Auth-API-Token: " + *p.UserPassword);
      add("User-Agent: " + ua + " AGENT");
    } else {
      add("User-Agent: " + ua + " CLIENT");
    }
    if (p.Total != 0) add(runtime::Sprintf("X-TW-Discarded-Flows: %d/%d", p.Discarded, p.Total));
    if (p.ShardNum != 0) add(runtime::Sprintf("X-TW-Shard-Number: %d", p.ShardNum));
    add("Expect:");  // the body goes at once, without waiting for "100 Continue"
    add("Accept:");

    char errbuf[CURL_ERROR_SIZE] = {0};
    std::stop_token st = t.errCtx;
    Progress pr{&st, t.pump};
    curl_easy_setopt(h, CURLOPT_URL, fullUrl.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &pr);
    CURLcode rc = perform(s.multi, h, t.pump);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_slist_free_all(hdrs);

    if (rc == CURLE_ABORTED_BY_CALLBACK && t.errCtx.stop_requested()) {
      curl_off_t uploaded = 0;
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (uploaded >= static_cast<curl_off_t>(body.size())) return Outcome::InFlight;
      return Outcome::Failed;  // the server never had it whole
    }
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && !retryable(status)) {
      if (status >= 300) sh.refused->LogOncef(PREFIX, "Non 200: %d: %s", status, shownFull);
      if (s.wasErroring) {
        sh.recovered->Logf(PREFIX, "Succeeding again to %s", shownFull);
        sh.resetLogs(tr.clock->Now());
      }
      s.maxSendTries = LATER_TRIES;
      s.wasErroring = false;
      return status >= 300 ? Outcome::Refused : Outcome::Sent;
    }
    std::string err;
    if (rc == CURLE_OK) {
      err = runtime::Sprintf("answered %d", status);
    } else {
      err = runtime::MaskURL(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    }
    if (tryNo == 0) {
      sh.retry->LogOncef(PREFIX, "Retry Posting to %s: %v", shownUrl, err);
    } else if (p.Tee) {
      sh.tee->LogOncef(PREFIX, "Failed posting to tee-destination %s: %v", shownUrl, err);
    } else {
      sh.error->LogOncef(PREFIX, "Error Posting to %s: %v", shownUrl, err);
    }
    curl_off_t retryAfter = 0;  // seconds, from the answer's Retry-After (0: none)
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
    if (rc != CURLE_OK) {
      curl_easy_cleanup(h);  // a new client on the same settings: a fresh connection
      if (s.multi) curl_multi_cleanup(s.multi);
      s.multi = curl_multi_init();
      s.h = newHandle(tr);
      s.threshold = connAgeThreshold(tr);
    }
    s.wasErroring = true;
    pauseAfter(t, tryNo, s.maxSendTries, retryAfter);
  }
  return Outcome::Failed;
}

// A post that will not be sent: counted with its records and logged once per outage.
void giveUp(const Target& t, const FLXHttpPost& p, int64_t tries) {
  t.shared->gaveUp(p);
  t.shared->givenUp->LogOncef(PREFIX, "Giving up on a post to %s after %d tries: %d records lost",
                              runtime::MaskURL(p.Url), tries, p.Records);
}

// One URL's posting state, kept from post to post: the easy handle (its connection is reused),
// the connection-age deadline and the tries a post gets.
struct Posting {
  Target t;
  std::string uaBase, shownUrl;
  SendState s;
  bool stopped = false;  // gave up with a cancel function, or stopped: sends no more

  explicit Posting(Target target)
      : t(std::move(target)),
        uaBase(UserAgentBase() + ": " + t.clientID),
        shownUrl(runtime::MaskURL(t.url)) {
    t.log->Infof(PREFIX, "HTTP sendTarget %d: online for %s, UA: %s", t.id, shownUrl, uaBase);
    s.multi = curl_multi_init();
    s.h = newHandle(*t.tr);
    s.threshold = connAgeThreshold(*t.tr);
  }
  ~Posting() {
    if (s.h) curl_easy_cleanup(s.h);
    if (s.multi) curl_multi_cleanup(s.multi);
    if (t.errCancel) t.errCancel();
    t.log->Infof(PREFIX, "HTTP sendTarget %d: halted for %s, UA: %s", t.id, shownUrl, uaBase);
  }
  Posting(const Posting&) = delete;
  Posting& operator=(const Posting&) = delete;

  // Sends one post taken from the URL's queue; afterwards `stopped` tells whether to go on.
  void Send(FLXHttpPost& p) {
    const int64_t tries = s.maxSendTries;
    Outcome o = sendOne(t, p, s);
    t.q->done(p);
    if (o == Outcome::Sent) {
      t.shared->sent(p);
      return;
    }
    if (o == Outcome::Refused) {
      t.shared->refusal(p);
      return;
    }
    if (o == Outcome::InFlight) {
      t.shared->abandon(p);
      t.shared->abandoned->LogOncef(
          PREFIX,
          "Abandoned a post to %s in flight when sending was stopped: %d records, delivery "
          "unknown",
          runtime::MaskURL(p.Url), p.Records);
      stopped = true;
      return;
    }
    giveUp(t, p, tries);
    if (t.errCtx.stop_requested()) {
      stopped = true;
      return;
    }
    if (t.errCancel) {
      t.log->Errorf(PREFIX, "Multiple errors posting to %s; connection closing",
                    runtime::MaskURL(FullURL(p)));
      t.errCancel();
      stopped = true;
    }
  }
};

// The posting task of a URL on a thread of its own.
void sendTarget(Target t) {
  Posting ps(std::move(t));
  while (!ps.t.errCtx.stop_requested() && !ps.stopped) {
    std::optional<FLXHttpPost> p = ps.t.q->Take(ps.t.errCtx);
    if (!p) break;
    ps.Send(*p);
  }
  if (ps.stopped && ps.t.errCancel && !ps.t.errCtx.stop_requested()) {
    // Gave up: what the queue holds, and what still comes until it is closed, is given up.
    while (auto rest = ps.t.q->Take()) {
      ps.t.q->done(*rest);
      giveUp(ps.t, *rest, 0);
    }
  }
}

// One HTTP sender: the post queue's posts handed to per-URL queues. The posts of the first URL
// it sees are sent on its own thread (one thread serves the client's usual single flow server);
// every other URL gets a posting task of its own. While it posts, it keeps handing on the posts
// that come (Pump), so a slow server holds up neither the post queue nor the other URLs; but
// while another sender waits for work, it leaves the posts to that one, so that posts that come
// faster than one sender sends them go out side by side through several senders instead of
// queuing behind one (the packer starts more senders while posts wait in the URL queues).
class Sender final : public Pump {
 public:
  Sender(int64_t id, PostQueue& reqs, std::shared_ptr<const Transport> tr, runtime::Logger& log,
         const std::string& clientID, std::stop_token errCtx, std::function<void()> errCancel,
         std::shared_ptr<Shared> shared, std::shared_ptr<metrics::LogOnce> droppingFlow)
      : id_(id),
        reqs_(reqs),
        tr_(std::move(tr)),
        log_(log),
        clientID_(clientID),
        errCtx_(std::move(errCtx)),
        errCancel_(std::move(errCancel)),
        shared_(std::move(shared)),
        idle_(shared_->idleFor(&reqs)),
        droppingFlow_(std::move(droppingFlow)) {}

  void Run() {
    for (;;) {
      Poll();
      if (sendHome()) continue;
      idle_->fetch_add(1);
      std::optional<FLXHttpPost> p = reqs_.Pop();
      idle_->fetch_sub(1);
      if (!p) break;
      dispatch(std::move(*p));
    }
    // The post queue is closed: the home queue still delivers what it holds.
    while (sendHome()) {
    }
    for (auto& [url, q] : queues_) q->Close();
    for (auto& t : tasks_) t.join();
    home_.reset();
    // Posts left in a queue whose task was cancelled are never sent.
    for (auto& [url, q] : queues_) {
      while (auto rest = q->TryTake()) {
        Target t = target(url, q.get());
        q->done(*rest);
        giveUp(t, *rest, 0);
      }
    }
  }

  // Takes what waits in the post queue, unless another sender is free to take it.
  void Poll() override {
    while (!othersIdle()) {
      std::optional<FLXHttpPost> p = reqs_.TryPop();
      if (!p) break;
      dispatch(std::move(*p));
    }
  }

  void PauseFor(runtime::Duration d, std::stop_token st) override {
    runtime::Clock& clock = *tr_->clock;
    if (&clock != &runtime::SystemClock()) {  // a test's clock: the pause as it is, around polls
      Poll();
      clock.SleepFor(d, st);
      Poll();
      return;
    }
    const runtime::TimePoint until = clock.Now() + d;
    for (;;) {
      if (st.stop_requested()) return;
      const runtime::TimePoint now = clock.Now();
      if (now >= until) return;
      const runtime::Duration left = until - now;
      if (reqs_.Closed()) {
        clock.SleepFor(left, st);
        return;
      }
      // In slices, so that a stop ends the pause soon.
      const runtime::Duration slice =
          std::min<runtime::Duration>(left, std::chrono::milliseconds(100));
      if (othersIdle()) {
        clock.SleepFor(slice, st);
        continue;
      }
      std::optional<FLXHttpPost> p = reqs_.PopFor(slice);
      if (p) dispatch(std::move(*p));
    }
  }

 private:
  bool othersIdle() const { return idle_->load(std::memory_order_relaxed) > 0; }

  Target target(const std::string& url, UrlQueue* q) {
    return Target{id_, url, tr_, q, &log_, clientID_, errCtx_, errCancel_, shared_.get()};
  }

  // Sends the next post of the home URL on this thread; false when there is none to send.
  bool sendHome() {
    if (!home_ || errCtx_.stop_requested()) return false;
    if (home_->stopped) {
      // Gave up with a cancel function: what comes for the URL is given up as it comes.
      while (auto rest = homeQueue_->TryTake()) {
        homeQueue_->done(*rest);
        giveUp(home_->t, *rest, 0);
      }
      return false;
    }
    std::optional<FLXHttpPost> p = homeQueue_->TryTake();
    if (!p) return false;
    home_->Send(*p);
    return true;
  }

  void dispatch(FLXHttpPost&& post) {
    auto it = queues_.find(post.Url);
    if (it == queues_.end()) {
      auto q = std::make_unique<UrlQueue>(URL_QUEUE_LEN, shared_->urlBytes(post.Url),
                                          &shared_->postsWaiting);
      UrlQueue* qp = q.get();
      it = queues_.emplace(post.Url, std::move(q)).first;
      if (!home_) {
        homeUrl_ = post.Url;
        homeQueue_ = qp;
        Target t = target(post.Url, qp);
        t.pump = this;
        home_ = std::make_unique<Posting>(std::move(t));
      } else {
        tasks_.emplace_back(sendTarget, target(post.Url, qp));
      }
    }
    UrlQueue& q = *it->second;
    const uint64_t size = post.Body().size();
    const uint64_t records = post.Records;
    // Counted before the push: the posting task may be done with it at once.
    const uint64_t before = q.bytes->fetch_add(size, std::memory_order_relaxed);
    const bool room = before == 0 || before + size <= tr_->maxQueuedBytes;
    if (!room || !q.Put(std::move(post))) {
      q.bytes->fetch_sub(size, std::memory_order_relaxed);
      FLXHttpPost lost;
      lost.Records = records;
      shared_->dropped(lost);
      droppingFlow_->LogOncef(PREFIX, "Dropping flow for %s to %s: %d", clientID_,
                              runtime::MaskURL(it->first), q.Size());
    }
  }

  const int64_t id_;
  PostQueue& reqs_;
  std::shared_ptr<const Transport> tr_;
  runtime::Logger& log_;
  const std::string& clientID_;
  std::stop_token errCtx_;
  std::function<void()> errCancel_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<int>> idle_;  // this post queue's senders waiting for a post
  std::shared_ptr<metrics::LogOnce> droppingFlow_;
  std::map<std::string, std::unique_ptr<UrlQueue>, std::less<>> queues_;
  std::vector<std::jthread> tasks_;
  std::string homeUrl_;
  UrlQueue* homeQueue_ = nullptr;
  std::unique_ptr<Posting> home_;  // the first URL's posting state, on this thread
};

}  // namespace

void SetTLSFiles(const TLSFiles& files) {
  runtime::MutexLock lk(tlsMu);
  tlsFiles = files;
}

TLSFiles GetTLSFiles() {
  runtime::MutexLock lk(tlsMu);
  return tlsFiles;
}

runtime::Result<std::optional<TLSFiles>> GenerateTLSConfig(runtime::Logger& log) {
  TLSFiles f = GetTLSFiles();
  if (!f.isSet) return std::optional<TLSFiles>();
  std::string err;
  if (!readable(f.certFile, &err) || !readable(f.keyFile, &err)) {
    log.Errorf(PREFIX, "Error loading key file -- %v", err);
    return runtime::Errorf("Error loading key file -- %v", err);
  }
  if (!readable(f.caFile, &err)) {
    log.Errorf(PREFIX, "Error loading CA file -- %v", err);
    return runtime::Errorf("Error loading CA file -- %v", err);
  }
  log.Infof(PREFIX, "Loaded x509 cert from %s", f.certFile);
  return std::optional<TLSFiles>(f);
}

runtime::Result<std::shared_ptr<const Transport>> MakeTransport(const std::string& proxyUrlStr,
                                                                runtime::Logger& log) {
  runtime::http::GlobalInit();
  auto tr = std::make_shared<Transport>();
  auto tls = GenerateTLSConfig(log);
  if (!tls.ok()) return tls.error();
  tr->tls = *tls;
  if (!proxyUrlStr.empty()) {
    if (auto parsed = runtime::http::ParseURL(proxyUrlStr, {.any_scheme = true}); !parsed.ok()) {
      log.Errorf(PREFIX, "Error setting proxy: %v", parsed.error());
    } else {
      tr->proxy = proxyUrlStr;
      log.Infof(PREFIX, "Set outbound proxy: %s", runtime::MaskURL(proxyUrlStr));
    }
  }
  return std::shared_ptr<const Transport>(std::move(tr));
}

std::shared_ptr<SendStats> SendStatsFor(std::string_view metricsPrefix, std::string_view clientID,
                                        std::string_view metricsID) {
  return sharedFor(metricsPrefix, clientID, metricsID);
}

runtime::Duration RetryPause(const Transport& tr, int64_t tryNo, runtime::Duration retryAfter,
                             double jitter) {
  if (retryAfter.count() > 0) return std::min(retryAfter, tr.retryAfterMax);
  if (tr.retryPauseFirst.count() <= 0 || tr.retryPauseMax.count() <= 0) return {};
  runtime::Duration step = tr.retryPauseFirst;
  for (int64_t i = 0; i < tryNo && step < tr.retryPauseMax; i++) step *= 2;
  step = std::min(step, tr.retryPauseMax);
  jitter = std::clamp(jitter, 0.0, 1.0);
  return step + std::chrono::duration_cast<runtime::Duration>(step / 2 * jitter);
}

std::string FullURL(const FLXHttpPost& p) {
  std::string u = p.Url;
  u += "?run_check=";
  u += std::to_string(p.RunCheck);
  u += "&sender_id=";
  formEscape(p.SenderId, &u);
  u += "&sid=";
  u += std::to_string(p.ServerId);
  return u;
}

runtime::Error GetAndDiscard(const Transport& tr, const std::string& url,
                             runtime::Duration timeout) {
  runtime::http::Request r;
  r.url = url;
  r.keep_body = false;
  r.transport = handleSettings(tr);
  r.transport.timeout = std::chrono::milliseconds(millis(timeout));
  r.transport.connect_timeout =
      std::chrono::milliseconds(millis(std::min(timeout, tr.connectTimeout)));
  const runtime::http::Reply reply = runtime::http::Do(r);
  if (reply.ok()) return {};
  return runtime::http::RequestError("Get", url, reply);
}

void SendHttpRequest(std::stop_token errCtx, const std::string& metricsPrefix, int64_t id,
                     PostQueue& reqs, std::shared_ptr<const Transport> tr, runtime::Logger& log,
                     const std::string& clientID, std::function<void()> errCancel,
                     const std::string& metricsIDGiven) {
  runtime::http::GlobalInit();
  const std::string& metricsID = metricsIDGiven.empty() ? clientID : metricsIDGiven;
  log.Infof(PREFIX, "HTTP SendHttpRequest %d: online for %s", id, clientID);
  std::shared_ptr<Shared> shared = sharedFor(metricsPrefix, clientID, metricsID);
  shared->makeLogs(metricsPrefix, metricsID, log);
  {
    runtime::MutexLock lk(shared->mu);
    shared->active++;
  }
  auto droppingFlow = metrics::NewLogOnce(metricsPrefix, "HttpSenderMessagesDropped",
                                          runtime::Sprintf("%s:%d", metricsID, id),
                                          metrics::LogFuncOf(log, runtime::Level::Error));
  {
    Sender sender(id, reqs, tr, log, clientID, errCtx, errCancel, shared, droppingFlow);
    sender.Run();
  }
  log.Infof(PREFIX, "HTTP SendHttpRequest %d: halted for %s", id, clientID);
  droppingFlow->Unregister();
  runtime::MutexLock lk(shared->mu);
  if (--shared->active == 0) {
    const SendStats& st = *shared;
    log.Infof(PREFIX,
              "HTTP senders for %s: %d posts sent (%d records), %d refused (%d records), %d given "
              "up (%d records), %d dropped (%d records), %d abandoned in flight, delivery unknown "
              "(%d records)",
              clientID, st.postsSent.load(), st.recordsSent.load(), st.postsRefused.load(),
              st.recordsRefused.load(), st.postsGivenUp.load(), st.recordsGivenUp.load(),
              st.postsDropped.load(), st.recordsDropped.load(), st.postsAbandoned.load(),
              st.recordsAbandoned.load());
  }
}

}  // namespace flx::client::transmit
