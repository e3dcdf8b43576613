#include "enrich/netclass/appset.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "enrich/netclass/csv.h"
#include "prefix/address.h"
#include "runtime/format.h"
#include "runtime/read_file.h"
#include "runtime/services.h"

namespace flx::enrich::netclass {

namespace {

constexpr std::string_view ANY_V4 = "0.0.0.0/0";
constexpr std::string_view ANY_V6 = "::/0";

// The registered names, built once from the service-name table: for each protocol with port
// names (TCP, UDP, SCTP) a table over every port number of the index of its name (0: none), and
// the names of protocols without a port. Flat tables: one read a lookup, no hashing.
struct Defaults {
  struct PortNames {
    uint32_t protocol = 0;
    std::vector<uint16_t> index;  // 65536 entries; name i + 1, or 0
  };
  std::vector<PortNames> byPort;
  std::vector<std::string_view> names;
  std::array<std::string_view, 256> protos{};  // protocols 0-255 (others have no name)

  const PortNames* portNames(uint32_t protocol) const {
    for (const PortNames& p : byPort) {
      if (p.protocol == protocol) return &p;
    }
    return nullptr;
  }
  PortNames& portNamesFor(uint32_t protocol) {
    for (PortNames& p : byPort) {
      if (p.protocol == protocol) return p;
    }
    PortNames& p = byPort.emplace_back();
    p.protocol = protocol;
    p.index.assign(65536, 0);
    return p;
  }
};

const Defaults& defaults() {
  static const Defaults d = [] {
    Defaults out;
    for (const runtime::ServiceEntry& e : runtime::Services()) {
      const auto proto = static_cast<uint32_t>(e.port.Protocol);
      if (e.port.Number == 0) {
        if (proto < out.protos.size()) out.protos[proto] = e.name;
        continue;
      }
      Defaults::PortNames& t = out.portNamesFor(proto);
      if (e.port.Number > 0 && e.port.Number < 65536 && out.names.size() < 65535) {
        out.names.push_back(e.name);
        t.index[static_cast<size_t>(e.port.Number)] = static_cast<uint16_t>(out.names.size());
      }
    }
    return out;
  }();
  return d;
}

// The table's entry for the key, else its entry for 0 (any value); null when neither exists.
template <class M>
const typename M::mapped_type* exactOrAny(const M& m, uint32_t key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.find(0);
  return it == m.end() ? nullptr : &it->second;
}

// Adds a network text to the tree pair with a tag; the error text when the tree refuses it.
template <class Key>
bool addTo(prefix::string_tree::TreeV4& v4, prefix::string_tree::TreeV6& v6, const Key& key,
           std::string tag) {
  if (key.v4) return v4.Add(*key.v4, std::move(tag)).increased;
  return v6.Add(*key.v6, std::move(tag)).increased;
}
constexpr std::string_view TREE_FULL = "the network holds the most tags a node can";

}  // namespace

std::pair<std::string_view, bool> ApplicationSet::getDefault(uint32_t protocol, uint32_t port) {
  const Defaults& d = defaults();
  if (const Defaults::PortNames* t = d.portNames(protocol)) {
    const uint16_t i = port < t->index.size() ? t->index[port] : 0;
    return {i == 0 ? std::string_view() : d.names[i - 1u], true};
  }
  return {protocol < d.protos.size() ? d.protos[protocol] : std::string_view(), true};
}

std::pair<std::string_view, bool> ApplicationSet::GetApplication(std::span<const uint8_t> addr,
                                                                 uint32_t protocol, uint32_t port,
                                                                 uint32_t asn) const {
  return ApplicationOf(EntryOfTag(prefix::FindDeepestTagOfAddress(tagTreeV4_, tagTreeV6_, addr)),
                       protocol, port, asn);
}

const ApplicationSet::Entry* ApplicationSet::EntryOfTag(const std::string* tag) const {
  if (tag == nullptr) return nullptr;
  auto m = matches_.find(*tag);
  return m == matches_.end() ? nullptr : &m->second;
}

std::pair<std::string_view, bool> ApplicationSet::ApplicationOf(const Entry* entry,
                                                                uint32_t protocol, uint32_t port,
                                                                uint32_t asn) const {
  if (entry == nullptr) return getDefault(protocol, port);
  // Once a level has found its table the search never widens again.
  const PortTable* ports = exactOrAny(*entry, protocol);
  if (ports == nullptr) return getDefault(protocol, port);
  const AsnTable* asns = exactOrAny(*ports, port);
  if (asns == nullptr) return getDefault(protocol, port);
  const std::string* name = exactOrAny(*asns, asn);
  if (name == nullptr) return getDefault(protocol, port);
  return {*name, false};
}

runtime::Result<std::shared_ptr<const ApplicationSet>> NewApplicationSet(
    const std::vector<ApplicationIdent>& apps, runtime::Logger* log, std::string logPrefix) {
  (void)defaults();  // built once, before any lookup needs it
  auto s = std::make_shared<ApplicationSet>();
  s->log_ = log;
  s->logPrefix_ = std::move(logPrefix);
  // Address texts in the order they first appear: when two texts name the same network the
  // first one's applications are found, the same way on every build.
  std::vector<std::string> order;
  auto file = [&](const std::string& text, const ApplicationIdent& a) {
    auto [it, inserted] = s->matches_.try_emplace(text);
    if (inserted) order.push_back(text);
    it->second[a.Protocol][a.Port][a.ASN] = a.Value;
    s->size_++;
  };
  for (const ApplicationIdent& a : apps) {
    const std::string text = a.Addr.empty() ? std::string(ANY_V4) : a.Addr;
    file(text, a);
    if (text == ANY_V4) file(std::string(ANY_V6), a);
  }
  for (const std::string& text : order) {
    auto key = prefix::ParseIPFromString(text);
    if (!key.ok()) return key.error();
    if (!addTo(s->tagTreeV4_, s->tagTreeV6_, *key, text)) {
      return runtime::Errorf("Error adding app rule set %s: %s", text, TREE_FULL);
    }
  }
  return std::shared_ptr<const ApplicationSet>(std::move(s));
}

const std::unordered_map<std::string, std::string>& CLOUD_MAPS() {
  static const std::unordered_map<std::string, std::string> m = {
      {"aws", "aws"}, {"gcp", "gcp"}, {"azr", "azure"}};
  return m;
}

std::pair<std::string_view, std::string_view> CloudSet::GetCloud(
    std::span<const uint8_t> addr) const {
  return CloudOfTag(prefix::FindDeepestTagOfAddress(tagTreeV4_, tagTreeV6_, addr));
}

std::pair<std::string_view, std::string_view> CloudSet::CloudOfTag(const std::string* tag) {
  if (tag == nullptr) return {};
  // Tags are "<3-letter word>/<service>", so the cloud is found by the first three characters.
  std::string_view t(*tag);
  static const struct {
    std::string_view aws, gcp, azr;
  } names{CLOUD_MAPS().at("aws"), CLOUD_MAPS().at("gcp"), CLOUD_MAPS().at("azr")};
  std::string_view word = t.substr(0, 3);
  std::string_view cloud;
  if (word == "aws") {
    cloud = names.aws;
  } else if (word == "gcp") {
    cloud = names.gcp;
  } else if (word == "azr") {
    cloud = names.azr;
  }
  return {cloud, t.size() > 4 ? t.substr(4) : std::string_view()};
}

namespace {

std::string_view withoutBang(std::string_view path) {
  return !path.empty() && path[0] == '!' ? path.substr(1) : path;
}

bool modTime(std::string_view path, runtime::TimePoint* out, int* err) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    if (err) *err = errno;
    return false;
  }
  *out = runtime::TimePoint(std::chrono::duration_cast<runtime::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

}  // namespace

bool CloudSet::Newer(std::string_view path) const {
  runtime::TimePoint t;
  if (!modTime(withoutBang(path), &t, nullptr)) return false;
  return t > edate_;
}

runtime::Result<std::shared_ptr<const CloudSet>> NewCloudSetFromText(std::string_view text,
                                                                     runtime::TimePoint edate,
                                                                     runtime::Logger* log,
                                                                     std::string logPrefix) {
  auto s = std::make_shared<CloudSet>();
  s->log_ = log;
  s->logPrefix_ = std::move(logPrefix);
  s->edate_ = edate;
  const std::string& lp = s->logPrefix_;
  CsvReader reader(text);
  CsvReader::Record rec;
  while (reader.Read(&rec)) {
    if (rec.err) {
      if (log) log->Errorf(lp, "Bad line");
      s->counts_.badLines++;
    }
    if (rec.fields.size() < 3) {
      if (!rec.err) s->counts_.shortRecords++;
      continue;
    }
    const std::string& f3 = rec.fields[2];
    const size_t slash = f3.find('/');
    const std::string_view cloud = std::string_view(f3).substr(0, slash);
    std::string_view word;
    if (cloud == "aws") {
      word = "aws";
    } else if (cloud == "gcp") {
      word = "gcp";
    } else if (cloud == "azure") {
      word = "azr";
    } else {
      if (log) log->Warnf(lp, "Invalid Cloud: %s", f3);
      s->counts_.invalidClouds++;
      continue;
    }
    // The service runs to a second "/", if any; a cloud without one has an empty service.
    std::string_view service;
    if (slash != std::string::npos) {
      service = std::string_view(f3).substr(slash + 1);
      service = service.substr(0, service.find('/'));
    }
    auto key = prefix::ParseIPFromString(rec.fields[1]);
    if (!key.ok()) {
      if (log) log->Errorf(lp, "Bad IP: %s", rec.fields[1]);
      s->counts_.badIPs++;
      continue;
    }
    std::string tag(word);
    tag.push_back('/');
    tag.append(service);
    if (!addTo(s->tagTreeV4_, s->tagTreeV6_, *key, std::move(tag))) {
      std::string fields = "[";
      for (size_t i = 0; i < rec.fields.size(); i++) {
        if (i) fields.push_back(' ');
        fields += rec.fields[i];
      }
      fields.push_back(']');
      return runtime::Errorf("Error adding cloud %s: %s", fields, TREE_FULL);
    }
    s->size_++;
  }
  if (log) log->Infof(lp, "Added %d cloud sets", s->size_);
  return std::shared_ptr<const CloudSet>(std::move(s));
}

runtime::Result<std::shared_ptr<const CloudSet>> NewCloudSet(std::string_view path,
                                                             runtime::Logger* log,
                                                             std::string logPrefix) {
  const bool optional = !path.empty() && path[0] == '!';
  const std::string file(withoutBang(path));
  runtime::TimePoint edate;
  int err = 0;
  if (!modTime(file, &edate, &err)) {
    if (err == ENOENT && optional) {
      if (log) log->Infof(logPrefix, "cloud set does not exist at %s", file);
      return std::shared_ptr<const CloudSet>();
    }
    return runtime::Errorf("stat %s: %s", file, runtime::ErrnoText(err));
  }
  std::string text;
  if (runtime::Error e = runtime::ReadFile(file, &text)) return e;
  return NewCloudSetFromText(text, edate, log, std::move(logPrefix));
}

}  // namespace flx::enrich::netclass
