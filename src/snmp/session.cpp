// Sessions over net-snmp's single-session API. net-snmp keeps process-wide state (request ids,
// the USM user and engine-time lists) without locks in this build, so every library call runs
// under one mutex; the wait for an answer (select) runs outside it, so two sessions of one
// process never wait for each other's device.
#include "snmp/session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "runtime/format.h"
#include "runtime/thread_annotations.h"

namespace flx::snmp {
namespace {

using runtime::Errorf;
using runtime::LOG_PREFIX;

constexpr size_t MAX_OIDS_PER_REQUEST = 60;

// Every library call's lock; constant-initialized, so usable before main and after it too.
constinit runtime::Mutex libMu;

// The library's log lines reach the process log only while a session was opened at debug level.
runtime::Mutex logMu;
std::optional<runtime::Logger> libLog FLX_GUARDED_BY(logMu);

int onLibraryLog(int, int, void* serverarg, void*) {
  auto* m = static_cast<snmp_log_message*>(serverarg);
  if (!m || !m->msg) return 0;
  runtime::MutexLock g(logMu);
  if (!libLog) return 0;
  std::string_view text(m->msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  libLog->Debugf(LOG_PREFIX, "net-snmp: %s", text);
  return 0;
}

// Once per process, under libMu: no configuration files, no persistent files, no MIB files,
// no packet dumps and no debugging output; the library's log goes through onLibraryLog only.
void libInit() FLX_REQUIRES(libMu) {
  static bool done = false;
  if (done) return;
  done = true;
  snmp_disable_log();
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, onLibraryLog, nullptr);
  snmp_enable_calllog();
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
  snmp_set_do_debugging(0);
  init_snmp("flxclient");
  // init_snmp may have read defaults; make sure dumps and debugging stay off.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 0);
  snmp_set_do_debugging(0);
}

// Dotted text (with or without a leading dot) to sub-identifiers; false when it is no OID.
bool parseOID(std::string_view text, std::vector<oid>* out) {
  out->clear();
  if (!text.empty() && text[0] == '.') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const std::string& part : SplitAll(text, ".")) {
    if (part.empty() || part.size() > 10) return false;
    uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xffffffffULL) return false;
    out->push_back(oid(v));
  }
  return out->size() >= 2 && out->size() <= MAX_OID_LEN;
}

std::string oidText(const oid* o, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out.push_back('.');
    out += std::to_string(o[i]);
  }
  return out;
}

VarBind fromVariable(const netsnmp_variable_list* v) {
  VarBind b;
  b.name = oidText(v->name, v->name_length);
  b.type = Asn1(v->type);
  switch (v->type) {
    case ASN_INTEGER:
      if (v->val.integer) b.integer = int64_t(*v->val.integer);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      if (v->val.integer) b.unsigned_ = uint32_t(*v->val.integer);
      break;
    case ASN_COUNTER64:
      if (v->val.counter64)
        b.unsigned_ = (uint64_t(v->val.counter64->high) << 32) | uint64_t(v->val.counter64->low);
      break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_IPADDRESS:
      if (v->val.string) b.octets.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
      break;
    case ASN_OBJECT_ID:
      if (v->val.objid) b.octets = oidText(v->val.objid, v->val_len / sizeof(oid));
      break;
    default:
      break;
  }
  return b;
}

// The library's text of a session's last error; never holds a community or passphrase.
std::string sessionErrorText(void* handle) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_sess_error(handle, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown SNMP error";
  SNMP_FREE(text);
  return out;
}

struct Pending {
  bool done = false;
  int op = 0;
  netsnmp_pdu* reply = nullptr;
};

int onReply(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
  auto* p = static_cast<Pending*>(magic);
  // The library also reports each resend; only an answer or the end of the tries ends a wait.
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && op != NETSNMP_CALLBACK_OP_TIMED_OUT &&
      op != NETSNMP_CALLBACK_OP_SEND_FAILED && op != NETSNMP_CALLBACK_OP_DISCONNECT)
    return 1;
  p->done = true;
  p->op = op;
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) p->reply = snmp_clone_pdu(pdu);
  return 1;
}

// The library keeps one USM user per (engine id, user name) for the whole process and reuses it
// for every later session of that name, keys included. Sessions count their user names here, and
// the last one of a name to close removes its user, so that a later session derives its keys
// from its own passphrases. Under libMu.
std::map<std::string, int> usmUsers FLX_GUARDED_BY(libMu);

class NetSnmpSession final : public Session {
 public:
  // Under libMu (OpenSession's).
  NetSnmpSession(void* handle, std::string target, int retries) FLX_REQUIRES(libMu)
      : h_(handle), target_(std::move(target)), retries_(retries) {
    netsnmp_session* ss = snmp_sess_session(h_);
    if (ss && ss->version == SNMP_VERSION_3 && ss->securityName) {
      usmKey_ = ss->securityName;
      usmUsers[usmKey_]++;
    }
  }
  ~NetSnmpSession() override {
    runtime::MutexLock g(libMu);
    netsnmp_session* ss = snmp_sess_session(h_);
    if (ss && !usmKey_.empty() && --usmUsers[usmKey_] <= 0 && ss->securityEngineIDLen > 0) {
      usmUsers.erase(usmKey_);
      if (usmUser* u =
              usm_get_user(ss->securityEngineID, ss->securityEngineIDLen, ss->securityName)) {
        usm_remove_user(u);
        usm_free_user(u);
      }
    }
    snmp_sess_close(h_);
  }

  runtime::Result<Bindings> WalkAll(std::string_view oid) override { return walk(oid, false); }
  runtime::Result<Bindings> BulkWalkAll(std::string_view oid) override { return walk(oid, true); }

  runtime::Result<Bindings> Get(const std::vector<std::string>& oids) override {
    Bindings out;
    for (size_t i = 0; i < oids.size(); i += MAX_OIDS_PER_REQUEST) {
      std::vector<std::vector<oid>> chunk;
      for (size_t j = i; j < std::min(oids.size(), i + MAX_OIDS_PER_REQUEST); j++) {
        std::vector<oid> o;
        if (!parseOID(oids[j], &o)) return Errorf("invalid OID %q", oids[j]);
        chunk.push_back(std::move(o));
      }
      auto r = request(SNMP_MSG_GET, chunk);
      if (!r.ok()) return r.error();
      for (auto& b : r.value()) out.push_back(std::move(b));
    }
    return out;
  }

  const std::string& Target() const override { return target_; }

 private:
  // One request and its answer.
  runtime::Result<Bindings> request(int command, const std::vector<std::vector<oid>>& oids,
                                    int repetitions = 0) {
    if (stop_.stop_requested()) return runtime::Error("SNMP session stopped");
    Pending p;
    {
      runtime::MutexLock g(libMu);
      netsnmp_pdu* pdu = snmp_pdu_create(command);
      if (command == SNMP_MSG_GETBULK) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = repetitions;
      }
      for (const auto& o : oids) snmp_add_null_var(pdu, o.data(), o.size());
      if (snmp_sess_async_send(h_, pdu, onReply, &p) == 0) {
        snmp_free_pdu(pdu);
        return runtime::Error(sessionErrorText(h_));
      }
    }
    // The request is outstanding until the library calls onReply: an answer or its time-out
    // after the session's retries. Waiting happens without the library lock.
    while (!p.done) {
      fd_set fds;
      FD_ZERO(&fds);
      int nfds = 0, block = 0;
      timeval tv{0, 100000};
      {
        runtime::MutexLock g(libMu);
        snmp_sess_select_info(h_, &nfds, &fds, &tv, &block);
      }
      if (block) tv = timeval{0, 100000};
      int n = ::select(nfds, &fds, nullptr, nullptr, &tv);
      if (n < 0 && errno != EINTR) {
        runtime::MutexLock g(libMu);
        snmp_sess_timeout(h_);
        continue;
      }
      runtime::MutexLock g(libMu);
      if (n > 0)
        snmp_sess_read(h_, &fds);
      else
        snmp_sess_timeout(h_);
    }
    std::unique_ptr<netsnmp_pdu, void (*)(netsnmp_pdu*)> reply(p.reply, snmp_free_pdu);
    if (p.op == NETSNMP_CALLBACK_OP_TIMED_OUT)
      return Errorf("request timeout (after %d retries)", retries_);
    if (p.op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !reply)
      return runtime::Error("SNMP request failed");
    runtime::MutexLock g(libMu);
    if (reply->command == SNMP_MSG_REPORT)
      return runtime::Error(snmp_api_errstring(snmpv3_get_report_type(reply.get())));
    if (reply->errstat != SNMP_ERR_NOERROR) {
      // Version 1 agents end a walk with noSuchName.
      if (reply->errstat == SNMP_ERR_NOSUCHNAME && command != SNMP_MSG_GET) return Bindings{};
      return Errorf("SNMP error: %s (index %d)", snmp_errstring(int(reply->errstat)),
                    int64_t(reply->errindex));
    }
    Bindings out;
    for (netsnmp_variable_list* v = reply->variables; v; v = v->next_variable)
      out.push_back(fromVariable(v));
    return out;
  }

  runtime::Result<Bindings> walk(std::string_view root, bool bulk) {
    std::vector<oid> rootOID;
    if (!parseOID(root, &rootOID)) return Errorf("invalid OID %q", root);
    return WalkSubtree(
        oidText(rootOID.data(), rootOID.size()), maxBindings_,
        [&](const std::string& from) -> runtime::Result<Bindings> {
          std::vector<oid> o;
          parseOID(from, &o);
          return bulk ? request(SNMP_MSG_GETBULK, {o}, repetitions_)
                      : request(SNMP_MSG_GETNEXT, {o});
        },
        [&]() { return request(SNMP_MSG_GET, {rootOID}); });
  }

  friend runtime::Result<std::unique_ptr<Session>> snmp::OpenSession(const SessionConfig&,
                                                                     runtime::Logger&);
  void* h_;
  std::string usmKey_;
  std::string target_;
  int retries_;
  size_t maxBindings_ = 0;
  int repetitions_ = 10;
  std::stop_token stop_;
};

// The library's protocol identifiers and level for the chosen security.
struct V3Choice {
  const oid* auth = nullptr;
  size_t authLen = 0;
  const oid* priv = nullptr;
  size_t privLen = 0;
  int level = SNMP_SEC_LEVEL_AUTHPRIV;
};

V3Choice chooseV3(const V3SNMPConfig& c) {
  V3Security sec = SecurityOf(c);
  V3Choice v;
  if (sec.priv == "AES") {
    v.priv = usmAESPrivProtocol;
    v.privLen = USM_PRIV_PROTO_AES_LEN;
  } else if (sec.priv == "DES") {
    v.priv = usmDESPrivProtocol;
    v.privLen = USM_PRIV_PROTO_DES_LEN;
  }
  if (sec.auth == "MD5") {
    v.auth = usmHMACMD5AuthProtocol;
    v.authLen = USM_AUTH_PROTO_MD5_LEN;
  } else if (sec.auth == "SHA") {
    v.auth = usmHMACSHA1AuthProtocol;
    v.authLen = USM_AUTH_PROTO_SHA_LEN;
  }
  v.level = sec.level == V3Security::NoAuthNoPriv ? SNMP_SEC_LEVEL_NOAUTH
            : sec.level == V3Security::AuthNoPriv ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                  : SNMP_SEC_LEVEL_AUTHPRIV;
  return v;
}

}  // namespace

runtime::Result<Bindings> WalkSubtree(
    const std::string& root, size_t maxBindings,
    const std::function<runtime::Result<Bindings>(const std::string& from)>& next,
    const std::function<runtime::Result<Bindings>()>& getRoot) {
  std::vector<oid> rootOID, last, cur;
  if (!parseOID(root, &rootOID)) return Errorf("invalid OID %q", root);
  last = rootOID;
  std::string from = root;
  Bindings out;
  bool leftSubtree = false;
  while (!leftSubtree) {
    auto r = next(from);
    if (!r.ok()) return r.error();
    if (r.value().empty()) break;
    for (VarBind& b : r.value()) {
      if (b.type == Asn1::EndOfMibView || !parseOID(b.name, &cur) || cur.size() <= rootOID.size() ||
          !std::equal(rootOID.begin(), rootOID.end(), cur.begin())) {
        leftSubtree = true;
        break;
      }
      if (!std::lexicographical_compare(last.begin(), last.end(), cur.begin(), cur.end())) {
        return Errorf("agent returned OID %s after %s (not increasing)", b.name, from);
      }
      if (out.size() >= maxBindings) {
        return Errorf("walk of %s stopped after %d bindings (more than the bound)", root,
                      maxBindings);
      }
      last = cur;
      from = b.name;
      out.push_back(std::move(b));
    }
  }
  if (out.empty()) {
    // The root may be an instance itself: then its value is the walk's only binding.
    auto r = getRoot();
    if (!r.ok()) return r.error();
    for (VarBind& b : r.value())
      if (!b.Absent()) out.push_back(std::move(b));
  }
  return out;
}

V3Security SecurityOf(const V3SNMPConfig& c) {
  V3Security v;
  if (c.PrivacyProtocol == "AES" || c.PrivacyProtocol == "DES") {
    v.priv = c.PrivacyProtocol;
  } else if (c.PrivacyProtocol == "NoPriv") {
    v.level = V3Security::AuthNoPriv;
  }
  if (c.AuthenticationProtocol == "MD5" || c.AuthenticationProtocol == "SHA") {
    v.auth = c.AuthenticationProtocol;
  } else if (c.AuthenticationProtocol == "NoAuth") {
    v.level = V3Security::NoAuthNoPriv;
  }
  return v;
}

runtime::Result<std::unique_ptr<Session>> OpenSession(const SessionConfig& c,
                                                      runtime::Logger& log) {
  runtime::MutexLock g(libMu);
  libInit();
  {
    runtime::MutexLock lg(logMu);
    if (log.GetLevel() == runtime::Level::Debug)
      libLog = log;
    else
      libLog.reset();
  }
  netsnmp_session s;
  snmp_sess_init(&s);
  uint16_t port = c.port == 0 ? 161 : c.port;
  std::string peer = c.address.find(':') != std::string::npos
                         ? runtime::Sprintf("udp6:[%s]:%d", c.address, port)
                         : runtime::Sprintf("udp:%s:%d", c.address, port);
  s.peername = peer.data();
  s.timeout = long(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(c.tuning.timeout).count()));
  s.retries = std::max(0, c.tuning.retries);
  std::string community = c.community, user, ctxEngine, ctxName;
  if (!c.v3) {
    s.version = SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
  } else {
    const V3SNMPConfig& v3 = *c.v3;
    V3Choice ch = chooseV3(v3);
    s.version = SNMP_VERSION_3;
    s.securityModel = USM_SEC_MODEL_NUMBER;
    user = v3.UserName;
    s.securityName = user.data();
    s.securityNameLen = user.size();
    s.securityLevel = ch.level;
    if (ch.level != SNMP_SEC_LEVEL_NOAUTH) {
      if (!ch.auth) {
        return Errorf("SNMP v3: authentication protocol %q is not supported",
                      v3.AuthenticationProtocol);
      }
      s.securityAuthProto = const_cast<oid*>(ch.auth);
      s.securityAuthProtoLen = ch.authLen;
      s.securityAuthKeyLen = USM_AUTH_KU_LEN;
      const std::string& pass = v3.AuthenticationPassphrase;
      if (pass.size() < USM_LENGTH_P_MIN) {
        return Errorf("SNMP v3: the authentication passphrase is shorter than %d characters",
                      USM_LENGTH_P_MIN);
      }
      if (generate_Ku(ch.auth, u_int(ch.authLen), reinterpret_cast<const u_char*>(pass.data()),
                      pass.size(), s.securityAuthKey, &s.securityAuthKeyLen) != SNMPERR_SUCCESS) {
        return runtime::Error("SNMP v3: cannot derive the authentication key");
      }
    }
    if (ch.level == SNMP_SEC_LEVEL_AUTHPRIV) {
      if (!ch.priv) {
        return Errorf("SNMP v3: privacy protocol %q is not supported", v3.PrivacyProtocol);
      }
      s.securityPrivProto = const_cast<oid*>(ch.priv);
      s.securityPrivProtoLen = ch.privLen;
      s.securityPrivKeyLen = USM_PRIV_KU_LEN;
      const std::string& pass = v3.PrivacyPassphrase;
      if (pass.size() < USM_LENGTH_P_MIN) {
        return Errorf("SNMP v3: the privacy passphrase is shorter than %d characters",
                      USM_LENGTH_P_MIN);
      }
      if (generate_Ku(ch.auth, u_int(ch.authLen), reinterpret_cast<const u_char*>(pass.data()),
                      pass.size(), s.securityPrivKey, &s.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        return runtime::Error("SNMP v3: cannot derive the privacy key");
      }
    }
    ctxEngine = v3.ContextEngineID;
    ctxName = v3.ContextName;
    if (!ctxEngine.empty()) {
      s.contextEngineID = reinterpret_cast<u_char*>(ctxEngine.data());
      s.contextEngineIDLen = ctxEngine.size();
    }
    if (!ctxName.empty()) {
      s.contextName = ctxName.data();
      s.contextNameLen = ctxName.size();
    }
  }
  void* h = snmp_sess_open(&s);
  // The keys derived from the passphrases live on in the library's copy only.
  std::memset(s.securityAuthKey, 0, sizeof(s.securityAuthKey));
  std::memset(s.securityPrivKey, 0, sizeof(s.securityPrivKey));
  if (!h) {
    int liberr = 0, syserr = 0;
    char* text = nullptr;
    snmp_error(&s, &liberr, &syserr, &text);
    std::string msg = text ? text : "cannot open SNMP session";
    SNMP_FREE(text);
    return runtime::Error(msg);
  }
  auto out = std::make_unique<NetSnmpSession>(h, c.address, s.retries);
  out->maxBindings_ = c.tuning.maxWalkBindings;
  out->repetitions_ = std::max(1, c.tuning.maxRepetitions);
  out->stop_ = c.stop;
  return std::unique_ptr<Session>(std::move(out));
}

runtime::Result<std::unique_ptr<Session>> InitSNMP(runtime::Logger& log,
                                                   const std::string& community,
                                                   const std::optional<V3SNMPConfig>& v3,
                                                   const std::string& address, uint16_t port,
                                                   Env& env, SessionOpener open) {
  if ((!v3 && community.empty()) || address.empty())
    return runtime::Error("community or server IP not set");
  SessionConfig c;
  c.community = community;
  c.v3 = v3;
  c.address = address;
  c.port = port == 0 ? 161 : port;
  c.tuning = env.tuning;
  c.stop = env.stop;
  if (!open) open = [&log](const SessionConfig& sc) { return OpenSession(sc, log); };
  for (int take = 0;; take++) {
    auto s = open(c);
    if (s.ok() || take > 10) return s;
    log.Warnf(LOG_PREFIX, "Could not connect to SNMP -- take %d", take);
    if (!env.clock->SleepFor(env.tuning.pollSleep, env.stop)) return s.error();
  }
}

runtime::Result<Bindings> walkOID(std::string_view oid, Session& s, runtime::Logger& log,
                                  std::string_view label, Env& env) {
  struct pollTry {
    runtime::Duration sleep;
    bool bulk;
  };
  const pollTry tries[] = {
      {runtime::Duration(0), true}, {runtime::Duration(0), false}, {env.tuning.pollSleep, false}};
  runtime::Error last;
  for (int i = 0; i < 3; i++) {
    if (tries[i].sleep.count() > 0 && !env.clock->SleepFor(tries[i].sleep, env.stop)) return last;
    auto r = tries[i].bulk ? s.BulkWalkAll(oid) : s.WalkAll(oid);
    if (r.ok()) {
      if (i > 0) log.Infof(LOG_PREFIX, "%s SNMP retry %d on OID %s succeeded", label, i, oid);
      return r;
    }
    last = r.error();
    log.Warnf(LOG_PREFIX, "%s SNMP poll error %v walking OID %s", label, last, oid);
  }
  log.Warnf(LOG_PREFIX, "%s SNMP retry on OID %s failed - giving up", label, oid);
  return last;
}

}  // namespace flx::snmp
