#include "runtime/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace flx::runtime {

namespace {
constexpr size_t kSlots = 10240;

struct LevelRow {
  Level level;
  std::string_view name, word, tag;
  int severity;
};
constexpr LevelRow kLevels[] = {
    {Level::Off, "Off", "off", "[Off] ", LOG_DEBUG},
    {Level::Panic, "Panic", "panic", "[Panic] ", LOG_ERR},
    {Level::Error, "Error", "error", "[Error] ", LOG_ERR},
    {Level::Warn, "Warn", "warn", "[Warn] ", LOG_WARNING},
    {Level::Info, "Info", "info", "[Info] ", LOG_INFO},
    {Level::Debug, "Debug", "debug", "[Debug] ", LOG_DEBUG},
    {Level::Access, "Access", "access", "[Access] ", LOG_INFO},
};
const LevelRow* row(Level l) {
  for (const auto& r : kLevels)
    if (r.level == l) return &r;
  return nullptr;
}
}  // namespace

namespace logdetail {
struct Slot {
  std::string buf;
  int severity = LOG_INFO;
  std::chrono::system_clock::time_point time;
};
}  // namespace logdetail

namespace {

// Fixed pool and two rings of slot pointers; the rings are guarded by one mutex held only for a
// pointer move (never across output).
class Pipeline {
 public:
  Pipeline() : slots_(kSlots) {
    free_.reserve(kSlots);
    for (auto& s : slots_) {
      s.buf.reserve(256);
      free_.push_back(&s);
    }
    queue_.assign(kSlots, nullptr);
    writer_ = std::thread([this] { run(); });
    writer_.detach();
  }

  logdetail::Slot* acquire() {
    std::lock_guard lk(mu_);
    if (free_.empty()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    auto* s = free_.back();
    free_.pop_back();
    return s;
  }
  void release(logdetail::Slot* s) {
    s->buf.clear();
    std::lock_guard lk(mu_);
    free_.push_back(s);
  }
  void commit(logdetail::Slot* s) {
    {
      std::lock_guard lk(mu_);
      queue_[(head_ + count_) % kSlots] = s;
      count_++;
    }
    cv_.notify_one();
  }
  void drain() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (count_ == 0 && !writing_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::atomic<bool> to_stdout{false};
  std::string name;
  std::atomic<uint64_t> dropped_{0};

 private:
  void run() {
    for (;;) {
      logdetail::Slot* s;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ > 0; });
        s = queue_[head_];
        head_ = (head_ + 1) % kSlots;
        count_--;
        writing_ = true;
      }
      write(s);
      release(s);
      {
        std::lock_guard lk(mu_);
        writing_ = false;
      }
    }
  }
  void write(logdetail::Slot* s) {
    if (to_stdout.load()) {
      std::string_view msg = s->buf;
      while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      auto t = std::chrono::system_clock::to_time_t(s->time);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s->time.time_since_epoch()).count() % 1000;
      std::tm tm{};
      localtime_r(&t, &tm);
      line_.clear();
      char ts[40];
      size_t n = strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
      line_.append(ts, n);
      Appendf(line_, ".%03d ", static_cast<int>(ms));
      line_.append(name);
      line_.append(msg);
      line_.push_back('\n');
      size_t off = 0;
      while (off < line_.size()) {
        ssize_t w = ::write(1, line_.data() + off, line_.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    } else {
      std::string z(s->buf.c_str());  // the record ends at its first zero byte
      ::syslog(s->severity | LOG_USER, "%s", z.c_str());
    }
  }

  std::vector<logdetail::Slot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<logdetail::Slot*> free_;
  std::vector<logdetail::Slot*> queue_;
  size_t head_ = 0, count_ = 0;
  bool writing_ = false;
  std::thread writer_;
  std::string line_;
};

Pipeline& pipe() {
  static Pipeline* p = new Pipeline();  // lives for the life of the process
  return *p;
}

}  // namespace

namespace logdetail {
Slot* Acquire(Level level) {
  Slot* s = pipe().acquire();
  if (!s) return nullptr;
  s->time = std::chrono::system_clock::now();
  const LevelRow* r = row(level);
  s->severity = r ? r->severity : LOG_INFO;
  return s;
}
std::string& Buffer(Slot* s) { return s->buf; }
void Commit(Slot* s) { pipe().commit(s); }
void Release(Slot* s) { pipe().release(s); }
}  // namespace logdetail

std::string_view LevelString(Level l) {
  const LevelRow* r = row(l);
  return r ? r->name : std::string_view();
}

bool ParseLevel(std::string_view word, Level* out) {
  for (const auto& r : kLevels) {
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
  return static_cast<int64_t>(level_.load(std::memory_order_relaxed)) >= static_cast<int64_t>(level);
}

std::string_view Logger::levelTag(Level l) {
  const LevelRow* r = row(l);
  return r ? r->tag : std::string_view();
}

size_t Logger::Write(std::string_view text) {
  Level l = text.find("Error") != std::string_view::npos  ? Level::Error
            : text.find("Warn") != std::string_view::npos ? Level::Warn
                                                          : Level::Info;
  Printf(l, "", "%s", text);
  return text.size();
}

void LogToStdout(bool on) { pipe().to_stdout.store(on); }

Error SetLogName(std::string_view name) {
  static std::string* ident = nullptr;
  pipe().name = std::string(name);
  if (pipe().to_stdout.load()) return Error();
  auto* next = new std::string(name);
  ::openlog(next->c_str(), LOG_PID | LOG_NDELAY | LOG_NOWAIT, LOG_USER);
  delete ident;
  ident = next;
  return Error();
}

void Drain() { pipe().drain(); }
uint64_t DroppedMessages() { return pipe().dropped_.load(); }

Logger& DefaultLogger() {
  static Logger l(Level::Info);
  return l;
}

}  // namespace flx::runtime
