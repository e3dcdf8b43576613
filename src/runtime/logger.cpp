#include "runtime/logger.h"

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/asan.h"
#include "runtime/thread_annotations.h"
#if FLX_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace flx::runtime {

namespace {

struct LevelRow {
  Level level;
  std::string_view name, word, tag;
  int severity;
};
constexpr LevelRow LEVELS[] = {
    {Level::Off, "Off", "off", "[Off] ", LOG_DEBUG},
    {Level::Panic, "Panic", "panic", "[Panic] ", LOG_ERR},
    {Level::Error, "Error", "error", "[Error] ", LOG_ERR},
    {Level::Warn, "Warn", "warn", "[Warn] ", LOG_WARNING},
    {Level::Info, "Info", "info", "[Info] ", LOG_INFO},
    {Level::Debug, "Debug", "debug", "[Debug] ", LOG_DEBUG},
    {Level::Access, "Access", "access", "[Access] ", LOG_INFO},
};

const LevelRow* row(Level l) {
  for (const auto& r : LEVELS)
    if (r.level == l) return &r;
  return nullptr;
}

// Zeroed memory of `bytes` straight from the system: its pages are mapped only where they are
// first written, so a pool sized for the worst case costs what is used of it. Never freed.
// The slots hold strings whose buffers live on the heap: the leak checker of a sanitized build
// must scan these pages as it scans the heap, or it reports every buffer they hold as leaked.
void* zeroedPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#if FLX_ASAN
  __lsan_register_root_region(p, bytes);
#endif
  return p;
}

// Bounded multi-producer multi-consumer ring of slot indexes (D. Vyukov's design): every
// operation is a few atomic steps and never waits. Capacity is a power of two above the number
// of slots, so a push of a slot index always finds room. A cell keeps its sequence number less
// its own index, so the ring starts as zeroed pages that are mapped only as it is used.
class IndexRing {
 public:
  static constexpr size_t CAP = 16384;
  static_assert((CAP & (CAP - 1)) == 0 && CAP >= LOG_SLOTS);

  IndexRing() : cells_(static_cast<Cell*>(zeroedPages(CAP * sizeof(Cell)))) {}

  bool TryPush(uint32_t v) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t at = pos & (CAP - 1);
      Cell& c = cells_[at];
      size_t seq = c.seq.load(std::memory_order_acquire) + at;
      intptr_t dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = v;
          c.seq.store(pos + 1 - at, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }

  bool TryPop(uint32_t& v) {
    size_t pos = deq_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t at = pos & (CAP - 1);
      Cell& c = cells_[at];
      size_t seq = c.seq.load(std::memory_order_acquire) + at;
      intptr_t dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (dif == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          v = c.value;
          c.seq.store(pos + CAP - at, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
  }

  // Positions handed out to producers so far.
  size_t Enqueued() const { return enq_.load(std::memory_order_seq_cst); }

 private:
  struct Cell {
    std::atomic<size_t> seq;  // the sequence number less the cell's index
    uint32_t value;
  };
  Cell* cells_;  // zeroed pages, never freed (the pipeline lives as long as the process)
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) std::atomic<size_t> deq_{0};
};

}  // namespace

namespace logdetail {
struct Slot {
  std::string buf;
  int priority = LOG_INFO | LOG_USER;
  TimePoint time;
  size_t kept = 0;  // buf's capacity when the slot was last released
};
}  // namespace logdetail

namespace {

// The process-wide pipeline: the slots, the free ring, the message ring and the writer thread.
// It is created on first use and lives until the process ends.
class Pipeline {
 public:
  // The 10240 slots are one block of zeroed pages; a slot is built when it is first taken (the
  // free ring holds only slots that have been used and released), and its buffer grows when it
  // is first written and keeps its capacity up to LOG_SLOT_KEEP_BYTES. A process that logs
  // little maps little of the pool, and a burst of huge lines does not stay in it.
  Pipeline()
      : slots_(static_cast<logdetail::Slot*>(zeroedPages(LOG_SLOTS * sizeof(logdetail::Slot)))) {
    std::thread([this] { run(); }).detach();
  }

  logdetail::Slot* acquire() {
    uint32_t i;
    if (free_.TryPop(i)) return &slots_[i];
    // None released: a slot never used yet, while any is left.
    uint32_t n = fresh_.load(std::memory_order_relaxed);
    while (n < LOG_SLOTS) {
      if (fresh_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        return new (&slots_[n]) logdetail::Slot();
      }
    }
    // All are in use, or one was released in the meantime.
    if (free_.TryPop(i)) return &slots_[i];
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  void release(logdetail::Slot* s) {
    if (s->buf.capacity() > LOG_SLOT_KEEP_BYTES) {
      std::string().swap(s->buf);
    } else {
      s->buf.clear();
    }
    const size_t cap = s->buf.capacity();
    kept_.fetch_add(cap - s->kept, std::memory_order_relaxed);  // modulo: a shrink subtracts
    s->kept = cap;
    free_.TryPush(index(s));
  }

  void commit(logdetail::Slot* s) {
    if (!queue_.TryPush(index(s))) {  // cannot happen: the ring holds every slot
      release(s);
      return;
    }
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
  }

  // Waits until every message queued before the call has been written, the deadline passes or
  // the stop token fires; true when written.
  bool drain(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token st) {
    const size_t target = queue_.Enqueued();
    auto done = [&] { return written_.load(std::memory_order_seq_cst) >= target; };
    if (done()) return true;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    UniqueLock lk(drain_mu_);
    bool ok = false;
    for (;;) {
      if (done()) {
        ok = true;
        break;
      }
      if (st.stop_requested()) break;
      auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) break;
      auto until = now + std::chrono::milliseconds(10);
      if (deadline && *deadline < until) until = *deadline;
      drain_cv_.wait_until(lk.Native(), st, until, done);
    }
    lk.unlock();
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return ok;
  }

  void setName(std::string_view name) FLX_EXCLUDES(name_mu_) {
    MutexLock lk(name_mu_);
    name_.assign(name);
  }

  std::atomic<bool> to_stdout{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<size_t> kept_{0};
  std::atomic<const Clock*> clock{nullptr};

 private:
  uint32_t index(logdetail::Slot* s) const { return static_cast<uint32_t>(s - slots_); }

  void run() {
    std::string line;
    line.reserve(1024);
    for (;;) {
      uint32_t seen = wake_.load(std::memory_order_seq_cst);
      uint32_t i;
      if (!queue_.TryPop(i)) {
        wake_.wait(seen, std::memory_order_seq_cst);
        continue;
      }
      logdetail::Slot* s = &slots_[i];
      write(s, line);
      release(s);
      // The writer's own line (up to four bytes per escaped byte) is bounded the same way.
      if (line.capacity() > 4 * LOG_SLOT_KEEP_BYTES) {
        std::string().swap(line);
        line.reserve(1024);
      }
      written_.fetch_add(1, std::memory_order_seq_cst);
      if (waiters_.load(std::memory_order_seq_cst) > 0) {
        MutexLock lk(drain_mu_);
        drain_cv_.notify_all();
      }
    }
  }

  void write(logdetail::Slot* s, std::string& line) {
    if (to_stdout.load(std::memory_order_relaxed)) {
      line.clear();
      {
        MutexLock lk(name_mu_);
        logdetail::AppendStdoutLine(line, s->time, name_, s->buf);
      }
      size_t off = 0;
      while (off < line.size()) {
        ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // output errors are ignored
        off += static_cast<size_t>(w);
      }
    } else {
      // The text is never the format. It keeps its trailing line feeds; every other control
      // byte is escaped, a zero byte too, so outside text cannot cut the record short.
      std::string_view msg = s->buf;
      size_t feeds = 0;
      while (feeds < msg.size() && msg[msg.size() - 1 - feeds] == '\n') feeds++;
      line.clear();
      logdetail::AppendEscaped(line, msg.substr(0, msg.size() - feeds));
      line.append(feeds, '\n');
      ::syslog(s->priority, "%s", line.c_str());
    }
  }

  logdetail::Slot* slots_;  // LOG_SLOTS of them; those below fresh_ are built
  std::atomic<uint32_t> fresh_{0};
  IndexRing free_;
  IndexRing queue_;
  std::atomic<uint32_t> wake_{0};
  std::atomic<size_t> written_{0};
  std::atomic<int> waiters_{0};
  Mutex drain_mu_;  // the drains' waits only: what they wait for is counted in atomics
  std::condition_variable_any drain_cv_;
  Mutex name_mu_;  // the log name is set at start-up, read by the writer
  std::string name_ FLX_GUARDED_BY(name_mu_);
};

Pipeline& pipeline() {
  static Pipeline* p = new Pipeline();  // never destroyed: the writer runs until the process ends
  return *p;
}

}  // namespace

namespace logdetail {

Slot* Acquire(Level level) {
  Pipeline& p = pipeline();
  Slot* s = p.acquire();
  if (!s) return nullptr;
  const Clock* c = p.clock.load(std::memory_order_relaxed);
  s->time = c ? c->Now() : std::chrono::system_clock::now();
  s->priority = SyslogPriority(level);
  return s;
}

std::string& Buffer(Slot* s) { return s->buf; }
void Commit(Slot* s) { pipeline().commit(s); }
void Release(Slot* s) { pipeline().release(s); }

std::string_view Tag(Level l) {
  const LevelRow* r = row(l);
  return r ? r->tag : std::string_view();
}

int SyslogPriority(Level l) {
  const LevelRow* r = row(l);
  return (r ? r->severity : LOG_INFO) | LOG_USER;
}

void AppendStdoutLine(std::string& out, TimePoint t, std::string_view name, std::string_view msg) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char ts[64];
  int n = snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (n > 0) out.append(ts, std::min(static_cast<size_t>(n), sizeof ts - 1));
  out.append(name);
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  AppendEscaped(out, msg);
  out.push_back('\n');
}

void AppendEscaped(std::string& out, std::string_view msg) {
  static constexpr char HEX[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < msg.size(); i++) {
    auto c = static_cast<unsigned char>(msg[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(msg.substr(start, i - start));
    const char esc[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
    out.append(esc, sizeof esc);
    start = i + 1;
  }
  out.append(msg.substr(start));
}

}  // namespace logdetail

std::string_view LevelString(Level l) {
  const LevelRow* r = row(l);
  return r ? r->name : std::string_view();
}

bool ParseLevel(std::string_view word, Level* out) {
  for (const auto& r : LEVELS) {
    if (r.word == word) {
      *out = r.level;
      return true;
    }
  }
  return false;
}

bool Logger::enabled(Level level) {
  if (level == Level::Access) {
    uint64_t n = sample_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t s = sample_.load(std::memory_order_relaxed);
    return s != 0 && n % s == 0;
  }
  if (level == Level::Off) return false;
  return static_cast<int64_t>(level_.load(std::memory_order_relaxed)) >=
         static_cast<int64_t>(level);
}

size_t Logger::Write(std::string_view text) {
  Level l = text.find("Error") != std::string_view::npos  ? Level::Error
            : text.find("Warn") != std::string_view::npos ? Level::Warn
                                                          : Level::Info;
  Printf(l, "", "%s", text);
  return text.size();
}

void LogToStdout(bool on) { pipeline().to_stdout.store(on); }

Error SetLogName(std::string_view name) {
  // The system log keeps a pointer to its identity: the string stays alive until the next call
  // has put a new one in force.
  static Mutex mu;
  static std::unique_ptr<std::string> ident FLX_GUARDED_BY(mu);
  MutexLock lk(mu);
  Pipeline& p = pipeline();
  p.setName(name);
  if (p.to_stdout.load()) return Error();
  auto next = std::make_unique<std::string>(name);
  ::openlog(next->c_str(), LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_USER);
  ident = std::move(next);
  return Error();
}

void Drain() { pipeline().drain(std::nullopt, std::stop_token()); }

bool DrainFor(Duration timeout) {
  return pipeline().drain(std::chrono::steady_clock::now() + timeout, std::stop_token());
}

Error DrainContext(std::stop_token st) {
  if (pipeline().drain(std::nullopt, st)) return Error();
  return Error("context canceled");
}

uint64_t DroppedMessages() { return pipeline().dropped_.load(); }

size_t LogSlotBytes() { return pipeline().kept_.load(); }

void SetLogClock(const Clock* clock) { pipeline().clock.store(clock); }

Logger& DefaultLogger() {
  static Logger l(Level::Info);
  return l;
}

}  // namespace flx::runtime
