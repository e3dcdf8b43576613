// The client side of the throughput test: connections to every server, the options, the ack,
// then one reading and one writing task per connection.
#include <thread>

#include "active/active.h"
#include "runtime/format.h"

namespace flx::active {

runtime::Error Active::sendOptions(Conn& conn) {
  options o = app_.opt;
  auto enc = EncodeOptions(o);
  if (conn.Udp()) {
    if (!enc.ok()) {
      log.Errorf(logPrefix, "handleConnectionClient: UDP options failure: %v", enc.error());
      return enc.error();
    }
    auto n = conn.Write(reinterpret_cast<const uint8_t*>(enc.value().data()), enc.value().size());
    if (!n.ok()) {
      log.Errorf(logPrefix, "handleConnectionClient: UDP options write error: %v", n.error());
      return n.error();
    }
    return {};
  }
  runtime::Error err = enc.ok() ? conn.WriteAll(enc.value()) : enc.error();
  if (!err.ok()) {
    log.Errorf(logPrefix, "handleConnectionClient: TCP options failure: %v", err);
    return err;
  }
  return {};
}

void Active::open() {
  const std::string network = app_.udp ? "udp" : "tcp";
  const uint32_t proto = app_.udp ? 17 : 6;
  std::unique_ptr<aggregate> reader =
      NewAggregate(flxChan, customColumns, false, CONN_CLIENT, proto, log, logPrefix);
  std::unique_ptr<aggregate> writer =
      NewAggregate(flxChan, customColumns, true, CONN_CLIENT, proto, log, logPrefix);
  reader->stop = writer->stop = stopToken();
  Tasks handlers;
  auto start = [&](std::shared_ptr<Conn> c, int i, bool tls) {
    handlers.add();
    addClient(1);
    track(c);
    spawn([this, c, i, tls, &reader, &writer, &handlers] {
      handleConnectionClient(c, i, app_.connections, tls, *reader, *writer);
      handlers.done();
    });
  };
  for (const std::string& server : app_.hosts) {
    for (int i = 0; i < app_.connections && !stopping(); i++) {
      log.Infof(logPrefix, "open: opening TLS=%v %s %d/%d: %s", app_.tls, network, i,
                app_.connections, server);
      if (!app_.udp && app_.tls) {
        log.Infof(logPrefix, "open: trying TLS");
        auto c = DialConn("tcp", server, bounds.dialTimeout);
        runtime::Error err = c.ok() ? runtime::Error() : c.error();
        if (err.ok()) {
          auto host = server.substr(0, server.rfind(':'));
          if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
          c.value()->SetReadTimeout(bounds.dialTimeout);
          err = c.value()->StartTLSClient(host, bounds.tlsCAFile, bounds.dialTimeout);
          c.value()->SetReadTimeout(std::chrono::milliseconds(0));
        }
        if (err.ok()) {
          reader->SetTCPInfo(c.value());
          writer->SetTCPInfo(c.value());
          start(c.value(), i, true);
          continue;
        }
        // A server whose certificate does not verify is not talked to in clear instead.
        log.Errorf(logPrefix, "open: trying TLS: failure: %s: %s: %v", network, server, err);
        continue;
      }
      if (!app_.udp) log.Infof(logPrefix, "open: trying non-TLS TCP");
      auto c = DialConn(network, server, bounds.dialTimeout);
      if (!c.ok()) {
        log.Errorf(logPrefix, "open: dial %s: %s: %v", network, server, c.error());
        continue;
      }
      if (!app_.udp) {
        auto st = ReadTCPStats(c.value()->Fd());
        if (!st.ok()) {
          log.Errorf(logPrefix, "Cannot set connection: %v", st.error());
          continue;
        }
        reader->SetTCPInfo(c.value());
        writer->SetTCPInfo(c.value());
      }
      start(c.value(), i, false);
    }
  }
  handlers.wait();
  log.Infof(logPrefix, "Client Aggregate finished");
}

void Active::handleConnectionClient(std::shared_ptr<Conn> conn, int index, int count, bool tls,
                                    aggregate& reader, aggregate& writer) {
  log.Infof(logPrefix, "handleConnectionClient: starting %s %d/%d %v", tls ? "TLS" : "TCP", index,
            count, conn->RemoteAddr());
  auto end = [&] { addClient(-1); };
  if (!sendOptions(*conn).ok()) {
    conn->Shutdown();
    return end();
  }
  log.Infof(logPrefix, "handleConnectionClient: options sent: %v", gob::Sprint(app_.opt));
  if (!conn->Udp()) {
    ack a;
    conn->SetReadTimeout(bounds.ackTimeout);
    runtime::Error err = ackRecv(false, *conn, &a);
    conn->SetReadTimeout(std::chrono::milliseconds(0));
    if (!err.ok()) {
      log.Infof(logPrefix, "handleConnectionClient: receiving ack: %v", err);
      conn->Shutdown();
      return end();
    }
    log.Infof(logPrefix, "handleConnectionClient: %s ack received", "TCP");
  }
  auto tasks = std::make_shared<Tasks>(app_.passiveClient ? 1 : 2);
  const std::string label = runtime::Sprintf("%s_%d/%d", conn->RemoteAddr(), index, count);
  const auto interval = std::chrono::nanoseconds(app_.opt.ReportInterval);
  spawn([this, conn, tasks, label, interval, index, count, &reader] {
    log.Infof(logPrefix, "clientReader: starting: %d/%d %v", index, count, conn->RemoteAddr());
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(app_.opt.ReadSize, 1)));
    workLoop(
        label, [&](uint8_t* p, size_t n) { return conn->Read(p, n); }, buf, interval, 0, reader,
        &conn->LocalAddr(), &conn->RemoteAddr());
    tasks->done();
    log.Infof(logPrefix, "clientReader: exiting: %d/%d %v", index, count, conn->RemoteAddr());
  });
  if (!app_.passiveClient) {
    spawn([this, conn, tasks, label, interval, index, count, &writer] {
      log.Infof(logPrefix, "clientWriter: starting: %d/%d %v", index, count, conn->RemoteAddr());
      std::vector<uint8_t> buf = randBuf(size_t(std::max<int64_t>(app_.opt.WriteSize, 1)));
      workLoop(
          label, [&](uint8_t* p, size_t n) { return conn->Write(p, n); }, buf, interval,
          app_.opt.MaxSpeed, writer, &conn->LocalAddr(), &conn->RemoteAddr());
      tasks->done();
      log.Infof(logPrefix, "clientWriter: exiting: %d/%d %v", index, count, conn->RemoteAddr());
    });
  }
  // Until the engine stops, or both directions have ended (the server left): then the
  // connection is closed at once rather than held.
  waitStop([&] { return tasks->allDone(); }, std::chrono::milliseconds(200));
  conn->Shutdown();
  tasks->wait();
  log.Infof(logPrefix, "handleConnectionClient: closing: %d/%d %v", index, count,
            conn->RemoteAddr());
  end();
}

}  // namespace flx::active
