// The remap file and the per-device SNMP file: their parsing, and the files changed, broken,
// removed and put back under a running watcher on a manual clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "proxy/file_watch.h"
#include "proxy/remap.h"
#include "proxy/snmp_file.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
runtime::Logger quiet{runtime::Level::Off};

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/flxwatch.XXXXXX";
    dir_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}
// Sets the file's modification time to `sec` seconds (whole).
void setMtime(const std::string& path, time_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// One period of the watcher: waits until it sleeps, moves the clock, waits for the pass.
void step(runtime::ManualClock& clock, const FileWatcher& w) {
  const uint64_t before = w.Passes();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  for (int i = 0; i < 2000 && w.Passes() == before && w.Watching(); i++)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(w.Passes() > before || !w.Watching());
}
void firstPass(const FileWatcher& w) {
  for (int i = 0; i < 2000 && w.Passes() == 0 && w.Watching(); i++)
    std::this_thread::sleep_for(5ms);
}

TEST(RemapFile, Parsing) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    bool ok;
    M want;
  } cases[] = {
      {R"({"devices":[{"old":"10.0.0.9","new":"10.1.2.3"},{"old":"10.0.0.9","new":"10.1.2.4"}]})",
       true,
       {{"10.0.0.9", "10.1.2.4"}}},
      {R"({"DEVICES":[{"OLD":"a","New":"b"}],"other":[1]})", true, {{"a", "b"}}},
      {R"({"devices":[null,{"old":"a","new":null}]})", true, {{"a", ""}}},
      {R"({"devices":null})", true, {}},
      {R"({})", true, {}},
      {R"({"devices":{}})", false, {}},
      {R"({"devices":[{"old":5,"new":"b"}]})", false, {}},
      {R"({"devices":["x"]})", false, {}},
      {R"([])", false, {}},
      {"null", false, {}},  // not a settings file: the table in use must stay
      {"", false, {}},
      {R"({"devices":[{"old":"a")", false, {}},  // cut short while being written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRemapFile(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SnmpFile, ParsingAndRowPrecedence) {
  const char* text = R"({
    "devices": [
      {"snmp_comm": "old", "snmp_ip": "10.0.0.1", "device_id": 77},
      {"snmp_comm": "pub", "snmp_ip": "10.0.0.2", "device_id": 77, "minimize_snmp": true,
       "snmp_v3": "{\"UserName\":\"u\"}", "unknown": 1},
      {"snmp_comm": "c8", "device_id": 8}
    ],
    "devices_st": [
      {"device_id": 77, "config": "{\"a\":\"b\"}"},
      {"device_id": 78, "config": "{\"c\":\"d\"}"}
    ]})";
  auto t = ParsePollingFile(text);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->Values.size(), 2u);
  EXPECT_EQ(t->ValuesST.size(), 2u);
  const SNMPRow& r = t->Values.at(77);
  EXPECT_EQ(r.Community, "pub");  // the later row wins
  EXPECT_EQ(r.IP, "10.0.0.2");
  EXPECT_TRUE(r.SNMPLow);
  EXPECT_EQ(r.V3, R"({"UserName":"u"})");
  EXPECT_EQ(t->ValuesST.at(78).Config, R"({"c":"d"})");

  for (const char* bad : {
           R"({"devices":[{"device_id":"77"}]})",  // an id written as a string
           R"({"devices":[{"device_id":1.5}]})",
           R"({"devices":[{"minimize_snmp":"yes"}]})",
           R"({"devices_st":[{"device_id":1,"config":{"a":"b"}}]})",  // config must be text
           R"({"devices":[],"devices_st":{}})",
       }) {
    EXPECT_FALSE(ParsePollingFile(bad).ok()) << bad;
  }
}

TEST(RemapWatcher, ChangesUnderARunningWatcher) {
  TempDir d;
  const std::string f = d.Path("remap.json");
  writeFile(f, R"({"devices":[{"old":"10.0.0.9","new":"10.1.2.3"}]})");
  setMtime(f, 1000);
  runtime::ManualClock clock;
  auto rm = NewRemapper(quiet, f, {60s, &clock});
  EXPECT_EQ(rm->GetNewVal("10.0.0.9"), "10.1.2.3");  // loaded at once
  EXPECT_EQ(rm->Remap("10.0.0.8"), "10.0.0.8");      // a text without a row is unchanged
  firstPass(rm->Watcher());

  // Same size and new modification time: reloaded.
  writeFile(f, R"({"devices":[{"old":"10.0.0.9","new":"10.1.2.4"}]})");
  setMtime(f, 2000);
  step(clock, rm->Watcher());
  EXPECT_EQ(rm->GetNewVal("10.0.0.9"), "10.1.2.4");

  // Same size and same modification time: not noticed.
  writeFile(f, R"({"devices":[{"old":"10.0.0.9","new":"10.1.2.5"}]})");
  setMtime(f, 2000);
  step(clock, rm->Watcher());
  EXPECT_EQ(rm->GetNewVal("10.0.0.9"), "10.1.2.4");

  // A file that does not parse (here: cut short) leaves the table in use, never an empty one.
  writeFile(f, R"({"devices":[{"old":"10.0.0.9")");
  step(clock, rm->Watcher());
  EXPECT_EQ(rm->GetNewVal("10.0.0.9"), "10.1.2.4");
  EXPECT_EQ(rm->Values()->size(), 1u);

  // Mended: the next change loads it.
  writeFile(f, R"({"devices":[{"old":"10.0.0.1","new":"10.9.9.9"},{"old":"a","new":"b"}]})");
  step(clock, rm->Watcher());
  EXPECT_EQ(rm->GetNewVal("10.0.0.1"), "10.9.9.9");
  EXPECT_EQ(rm->GetNewVal("10.0.0.9"), "10.0.0.9");

  // Removed: the watching ends and the last table stays; putting the file back does nothing.
  ASSERT_EQ(::unlink(f.c_str()), 0);
  step(clock, rm->Watcher());
  EXPECT_FALSE(rm->Watcher().Watching());
  EXPECT_EQ(rm->GetNewVal("a"), "b");
  writeFile(f, R"({"devices":[{"old":"a","new":"c"}]})");
  clock.Advance(120s);
  EXPECT_EQ(rm->GetNewVal("a"), "b");
}

TEST(RemapWatcher, MissingOrBrokenAtStart) {
  TempDir d;
  runtime::ManualClock clock;
  // Missing: empty table, and the file is not watched, even once it is created.
  auto missing = NewRemapper(quiet, d.Path("none.json"), {60s, &clock});
  for (int i = 0; i < 2000 && missing->Watcher().Watching(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(missing->Watcher().Watching());
  EXPECT_EQ(missing->GetNewVal("x"), "x");

  // Present but broken: empty table, watched; its next change loads it.
  const std::string f = d.Path("broken.json");
  writeFile(f, "{");
  auto broken = NewRemapper(quiet, f, {60s, &clock});
  EXPECT_TRUE(broken->Values()->empty());
  firstPass(broken->Watcher());
  writeFile(f, R"({"devices":[{"old":"x","new":"y"}]})");
  step(clock, broken->Watcher());
  EXPECT_EQ(broken->GetNewVal("x"), "y");
}

// A settings file is read whole up to MAX_SETTINGS_FILE bytes; a longer one, or one that cannot
// be opened or read, is an error naming the file (the table in use stays).
TEST(SettingsFile, ReadWholeUpToTheBound) {
  TempDir d;
  const auto sized = [&](const std::string& name, off_t size) {
    const std::string p = d.Path(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);  // sparse: no disk is written
    ::close(fd);
    return p;
  };
  struct Case {
    const char* what;
    std::string path;
    size_t size;        // of the text read, when read
    std::string error;  // else
  };
  const std::string missing = d.Path("none.json"), dir = d.Path("");
  const std::string atBound = sized("at.json", off_t(MAX_SETTINGS_FILE));
  const std::string over = sized("over.json", off_t(MAX_SETTINGS_FILE) + 1);
  const Case cases[] = {
      {"exactly the bound", atBound, MAX_SETTINGS_FILE, ""},
      {"empty", sized("empty.json", 0), 0, ""},
      {"one byte over", over, 0, "read " + over + ": the file is larger than 67108864 bytes"},
      {"missing", missing, 0, "open " + missing + ": no such file or directory"},
      {"a directory", dir, 0, "read " + dir + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = ReadSettingsFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_EQ(text->size(), c.size);
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().message(), c.error);
    }
  }
}

TEST(SnmpWatcher, ChangesUnderARunningWatcher) {
  TempDir d;
  const std::string f = d.Path("snmp.json");
  writeFile(f, R"({"devices":[{"snmp_comm":"a","device_id":77}],
                   "devices_st":[{"device_id":77,"config":"{}"},{"device_id":78,"config":"s"}]})");
  runtime::ManualClock clock;
  auto w = NewSNMPWatcher(quiet, f, {60s, &clock});
  {
    auto [snmp, st] = w->GetDeviceInfo(77);  // the SNMP row wins over the telemetry row
    ASSERT_TRUE(snmp);
    EXPECT_EQ(snmp->Community, "a");
    EXPECT_FALSE(st);
    auto [snmp2, st2] = w->GetDeviceInfo(78);
    EXPECT_FALSE(snmp2);
    ASSERT_TRUE(st2);
    EXPECT_EQ(st2->Config, "s");
    auto [n1, n2] = w->GetDeviceInfo(79);
    EXPECT_FALSE(n1 || n2);
  }
  firstPass(w->Watcher());

  // A "device_id" written as a string makes the whole file unreadable: both old tables stay.
  writeFile(f, R"({"devices":[{"snmp_comm":"b","device_id":"77"}]})");
  step(clock, w->Watcher());
  EXPECT_EQ(w->GetDeviceInfo(77).first->Community, "a");
  EXPECT_EQ(w->GetDeviceInfo(78).second->Config, "s");

  // A good file replaces both tables together.
  writeFile(f, R"({"devices":[{"snmp_comm":"b","device_id":78}]})");
  step(clock, w->Watcher());
  EXPECT_EQ(w->GetDeviceInfo(78).first->Community, "b");
  EXPECT_FALSE(w->GetDeviceInfo(77).first || w->GetDeviceInfo(77).second);
}

TEST(SnmpWatcher, ReadersSeeWholeTablesWhileTheFileChanges) {
  TempDir d;
  const std::string f = d.Path("snmp.json");
  // Version n: every row of both arrays says "v<n>"; the size changes with n.
  auto version = [](int n) {
    std::string v = "v" + std::to_string(n), rows, st;
    for (int id = 1; id <= 20; id++) {
      rows += std::string(id > 1 ? "," : "") + R"({"snmp_comm":")" + v + R"(","device_id":)" +
              std::to_string(id) + "}";
      st += std::string(id > 1 ? "," : "") + R"({"device_id":)" + std::to_string(100 + id) +
            R"(,"config":")" + v + R"("})";
    }
    return R"({"devices":[)" + rows + R"(],"devices_st":[)" + st + "]}";
  };
  writeFile(f, version(0));
  runtime::ManualClock clock;
  auto w = NewSNMPWatcher(quiet, f, {60s, &clock});
  firstPass(w->Watcher());
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto t = w->Tables();
        const std::string v = t->Values.begin()->second.Community;
        for (const auto& [id, r] : t->Values) mixed += r.Community != v;
        for (const auto& [id, r] : t->ValuesST) mixed += r.Config != v;
        mixed += t->Values.size() != 20 || t->ValuesST.size() != 20;
        reads++;
      }
    });
  }
  for (int n = 1; n <= 30; n++) {
    writeFile(f, version(n * 37));
    setMtime(f, 5000 + n);
    step(clock, w->Watcher());
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(w->Tables()->Values.at(1).Community, "v" + std::to_string(30 * 37));
}

}  // namespace
}  // namespace flx::proxy
