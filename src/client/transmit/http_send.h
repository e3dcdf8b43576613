// The HTTP senders: SendHttpRequest takes posts from a shared post queue and hands each, without
// waiting, to a per-URL queue served by one posting task (sendTarget) with its own libcurl easy
// handle. Every sender and posting task of one packer shares one Transport (its settings).
//
// A post is tried until an answer other than 429 or 5xx comes, up to 30 tries until the task's
// first success and 5 from then on; a 429 or 5xx answer counts as a failed try like a
// connection or TLS failure, or an HTTP handle that cannot be made. Between two tries of a post the
// task pauses (RetryPause): a back-off from 350 ms doubling to 5 s, each lengthened by up to half
// at random, or the answer's Retry-After up to 5 s. After a success a post's five tries so
// span 5.25 s of pauses at least: a flow server restarted within a few seconds loses no post. A
// post whose tries are used up is given up and counted (SendStats); one abandoned in flight by a
// stop is counted apart. Failures are logged once per kind and counted; the first success after
// failures logs "Succeeding again to %s" and lets each kind be logged again.
//
// The client never follows redirects (the credentials would go to another host), reads no proxy
// from the environment, speaks HTTP/1.1 only, and masks user:password of every URL it logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/transmit/http_post.h"
#include "runtime/buildinfo.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client::transmit {

// Client certificate, key and private trust pool, set once by the entry (-tls_* flags).
struct TLSFiles {
  bool isSet = false;
  std::string certFile, keyFile, caFile;
};
void SetTLSFiles(const TLSFiles& files);
TLSFiles GetTLSFiles();

// The TLS settings every connection uses: none (library defaults, system roots) when no files
// are set; an error "Error loading key file -- ..." or "Error loading CA file -- ..." (logged)
// when a file cannot be read.
runtime::Result<std::optional<TLSFiles>> GenerateTLSConfig(runtime::Logger& log);

struct Transport {
  std::string proxy;                                            // "" = no proxy at all
  std::optional<TLSFiles> tls;                                  // client certificate and trust pool
  runtime::Duration connectTimeout = std::chrono::seconds(60);  // dial and TLS handshake
  runtime::Duration requestTimeout = std::chrono::seconds(60);  // the whole exchange
  runtime::Duration keepAlive = std::chrono::seconds(60);
  runtime::Duration idleTimeout = std::chrono::seconds(300);  // pooled connections
  runtime::Duration maxConnAge = std::chrono::seconds(300);   // + [0, maxConnAgeJitter)
  runtime::Duration maxConnAgeJitter = std::chrono::seconds(150);
  // The pause between two tries of a post (RetryPause): retryPauseFirst after its first failed
  // try, doubling up to retryPauseMax; a Retry-After of the answer is kept up to retryAfterMax.
  runtime::Duration retryPauseFirst = std::chrono::milliseconds(350);
  runtime::Duration retryPauseMax = std::chrono::seconds(5);
  runtime::Duration retryAfterMax = std::chrono::seconds(5);
  // Body bytes a URL's queue holds at most (with the post being sent): a slow flow server holds
  // a bounded amount of memory, not URL_QUEUE_LEN batches of several MiB each. A post that
  // would pass it is dropped like one that finds the queue full; a post alone is always taken.
  uint64_t maxQueuedBytes = URL_QUEUE_BYTES;
  runtime::Clock* clock = &runtime::SystemClock();
  // For tests: asked before each HTTP handle is made; true makes the making fail, as libcurl's
  // does when memory runs out (the try fails and the next comes after the pause).
  std::function<bool()> handleFails;
};

// The shared transport. A proxy URL that cannot be parsed is logged ("Error setting proxy: %v")
// and no proxy is used. A TLS file error is returned.
runtime::Result<std::shared_ptr<const Transport>> MakeTransport(const std::string& proxyUrlStr,
                                                                runtime::Logger& log);

// "Morvex: <commit> Built on <host> <distribution> (<date>)" (runtime/buildinfo.h).
using runtime::UserAgentBase;

// What became of the posts of one client's HTTP senders, counted per post (a batch posted to
// two servers counts twice) and by the records the posts carry. Every post a sender takes from
// the post queue ends in exactly one of these. The registry holds the same figures as deferred
// meters named metricsPrefix + "HttpSender" + {"MessagesSent", "RecordsSent",
// "MessagesRefused", "RecordsRefused", "MessagesGivenUp", "RecordsGivenUp", "RecordsDropped",
// "MessagesAbandoned", "RecordsAbandoned"} +
// "." + the metrics id (":" as "."); the dropped posts are the senders' own
// "HttpSenderMessagesDropped" meters, named from the metrics id and the sender's number.
//
// The metrics id is the client id alone ("company:device:device id"), empty meaning the same as
// the client id: the sinks read tags from a name's dotted parts, so an id that carries more (a
// client's id ends in its subscription URL) would turn that text into wrong cid/did/sid tags.
struct SendStats {
  virtual ~SendStats() = default;
  std::atomic<int64_t> postsSent{0}, recordsSent{0};        // answered 2xx
  std::atomic<int64_t> postsRefused{0}, recordsRefused{0};  // 3xx or 4xx but 429: not repeated
  std::atomic<int64_t> postsGivenUp{0}, recordsGivenUp{0};  // no try succeeded, or cancelled
  // The URL's queue was full, or the post never reached a sender (the packer found the post
  // queue at its limit).
  std::atomic<int64_t> postsDropped{0}, recordsDropped{0};
  // Abandoned in flight when sending was stopped: the whole body had gone out and no answer had
  // come, so the server may yet take it (delivery unknown). Apart from the given-up posts, which
  // the server never had whole.
  std::atomic<int64_t> postsAbandoned{0}, recordsAbandoned{0};
  // Posts a sender has taken from the post queue that wait in its URL queues for their turn:
  // the packer starts one more sender while posts wait (here or in the post queue).
  std::atomic<int64_t> postsWaiting{0};

  // Counts a post of `records` records that was dropped before it reached a sender, here and
  // on the records-dropped meter.
  virtual void Dropped(uint64_t records) {
    postsDropped++;
    recordsDropped += static_cast<int64_t>(records);
  }
};

// The figures of one client's senders (shared by all of them; made on first use and kept while
// anyone holds them).
std::shared_ptr<SendStats> SendStatsFor(std::string_view metricsPrefix, std::string_view clientID,
                                        std::string_view metricsID = {});

// The pause after failed try number tryNo (0: the first) of a post. With a Retry-After of the
// answer (retryAfter > 0): that, up to retryAfterMax. Otherwise retryPauseFirst x 2^tryNo up to
// retryPauseMax, lengthened by up to half of it: by jitter (in [0, 1)) x half. Lengthened, not
// shortened, so that the tries after a success cover a few seconds whatever the draw.
runtime::Duration RetryPause(const Transport& tr, int64_t tryNo, runtime::Duration retryAfter,
                             double jitter);

// url + "?run_check=..&sender_id=..&sid=.." with form-encoded values.
std::string FullURL(const FLXHttpPost& p);

// One GET of `url` on the transport's settings, with its own time-out; the answer's body is
// read to its end and discarded, whatever its status. The error of a request that got no
// answer, its URL masked.
runtime::Error GetAndDiscard(const Transport& tr, const std::string& url,
                             runtime::Duration timeout);

// Runs one HTTP sender until `reqs` is closed and every posting task has ended. errCtx stops
// the posting tasks at their next test and aborts a transfer in flight; errCancel (may be
// empty) is called by a posting task that gives up on a post or stops. The client id names the
// senders in the log; the metrics id (see SendStats) names their meters.
void SendHttpRequest(std::stop_token errCtx, const std::string& metricsPrefix, int64_t id,
                     PostQueue& reqs, std::shared_ptr<const Transport> tr, runtime::Logger& log,
                     const std::string& clientID, std::function<void()> errCancel = {},
                     const std::string& metricsID = {});

}  // namespace flx::client::transmit
