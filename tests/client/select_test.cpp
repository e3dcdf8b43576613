#include "client/select.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "flow/noop.h"

namespace flx::client {
namespace {

// A loopback port held by a socket of the given type without port reuse.
class HeldPort {
 public:
  explicit HeldPort(int type) {
    fd_ = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
};

ListenerAndAdaptorArgs args(const std::string& type, int port) {
  ListenerAndAdaptorArgs a;
  a.fType = type;
  a.host = "127.0.0.1";
  a.port = port;
  a.baseID = "1:dev:2";
  a.deviceId = 2;
  a.customColumns = flow::NewCustomColumn({});
  a.extensibleColumns = flow::EmptyExtensibleColumnSet();
  return a;
}

// Every type the table takes, in the order the refusal names them.
#define TYPES "v5|v9|ipfix|sflow|internal|mvflow|syslog|snmp_check"

TEST(SelectTest, FlowTypes) {
  runtime::Logger log(runtime::Level::Off);
  // Which listener a type binds shows in which held port makes it fail.
  HeldPort udp(SOCK_DGRAM), tcp(SOCK_STREAM);
  struct {
    const char* type;
    bool udpListener;  // fails on the held UDP port
    const char* err;   // with a free port; empty: success
  } cases[] = {
      {"v5", true, ""},
      {"v9", true, ""},
      {"ipfix", true, ""},
      {"sflow", true, ""},
      {"internal", true, ""},
      {"syslog", true, ""},
      {"mvflow", false, ""},
      {"snmp_check", false, ""},
      {"IPFIX", false, "Unknown flow type \"IPFIX\": the flow types are " TYPES},
      {"proxy", false, "Unknown flow type \"proxy\": the flow types are " TYPES},
      {"", false, "Unknown flow type \"\": the flow types are " TYPES},
      {"v5\n", false, "Unknown flow type \"v5\\n\": the flow types are " TYPES},
  };
  for (const auto& c : cases) {
    auto r = NewListenerAndAdaptor(args(c.type, 0), log);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.type;
      EXPECT_EQ(r.error().message(), c.err) << c.type;
    } else {
      ASSERT_TRUE(r.ok()) << c.type << ": " << r.error().message();
    }
    auto held = NewListenerAndAdaptor(args(c.type, udp.Port()), log);
    if (c.udpListener) {
      ASSERT_FALSE(held.ok()) << c.type;
      EXPECT_NE(held.error().message().find("in use"), std::string::npos)
          << c.type << ": " << held.error().message();
    }
  }
  // mvflow listens over TCP.
  auto mv = NewListenerAndAdaptor(args("mvflow", tcp.Port()), log);
  ASSERT_FALSE(mv.ok());
  EXPECT_NE(mv.error().message().find("in use"), std::string::npos) << mv.error().message();
}

TEST(SelectTest, InternalAndSnmpCheck) {
  runtime::Logger log(runtime::Level::Off);
  auto r = NewListenerAndAdaptor(args("internal", 0), log);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->listener);
  ASSERT_TRUE(r->adaptor);
  EXPECT_NE(dynamic_cast<flow::NoOp*>(r->adaptor.get()), nullptr);
  flow::ClientFlowControl ctl;
  std::vector<uint8_t> d = {1, 2};
  EXPECT_FALSE(r->adaptor->Decode(d, &ctl).ok);

  auto s = NewListenerAndAdaptor(args("snmp_check", 0), log);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->listener);
  EXPECT_FALSE(s->adaptor);
}

}  // namespace
}  // namespace flx::client
