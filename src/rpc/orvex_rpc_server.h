// Control API calls over message connections (the Web UI's WebSocket, the
// remote-management link): every message is one Mux frame, the frames of
// many calls share a connection by call number, and each call is served from
// the same method table as the gRPC socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "rpc/message_connection.h"
#include "rpc/method_table.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/task_group.h"

namespace tunlab::rpc {

// The gRPC name of a status code ("OK", "InvalidArgument", ...).
std::string StatusCodeName(int code);

// The peer of a Mux connection. Its network name is the caller kind the
// handlers see: kPeerTrusted or kPeerRemoteMgmt.
struct OrvexRpcAddr {
  std::string Net;

  const std::string& Network() const { return Net; }
  const std::string& String() const { return Net; }
};

class OrvexRpcServer {
 public:
  // `methods` must outlive the server; New frames name its service.
  explicit OrvexRpcServer(const MethodTable& methods);
  ~OrvexRpcServer();
  OrvexRpcServer(const OrvexRpcServer&) = delete;
  OrvexRpcServer& operator=(const OrvexRpcServer&) = delete;

  // Offers an authenticated connection and waits until Serve takes it. After
  // Stop the offer is refused with an error and the caller closes `conn`.
  util::Error Incoming(OrvexRpcAddr addr, std::shared_ptr<MessageConnection> conn);

  // Takes offered connections until Stop, then waits for their readers and
  // calls to end.
  void Serve();

  // Refuses further offers; the connections taken keep running.
  void StopAccepting();
  // Refuses further offers, gives the calls in progress up to `grace` to
  // write their last frames, then cancels what is left and closes the
  // connections taken, so that Serve returns. Without a grace it does not
  // wait and is safe from a handler.
  void Stop(std::chrono::milliseconds grace = {});

  // Calls one connection may have running at once; a frame beyond it is
  // answered ResourceExhausted.
  static constexpr int kMaxCallsPerConnection = 64;
  // The largest request a frame may carry, as the gRPC socket's receive
  // limit; a larger one is answered ResourceExhausted without being decoded.
  static constexpr std::size_t kMaxRequestSize = 4 * 1024 * 1024;

 private:
  struct Conn;
  class Call;
  struct CallSlot;

  struct Offer {
    OrvexRpcAddr addr;
    std::shared_ptr<MessageConnection> io;
  };

  void startConnection(Offer offer);
  void readLoop(const std::shared_ptr<Conn>& conn);
  void startCall(const std::shared_ptr<Conn>& conn, std::string bytes);
  void endCall(Conn& conn);
  void endConnection(const std::shared_ptr<Conn>& conn);
  void joinAll();

  const MethodTable& methods_;
  util::Channel<Offer> incoming_{0};

  std::mutex mu_;                 // guards stopped_, live_ and running_
  std::condition_variable idle_;  // running_ reached 0, or live_ emptied
  bool stopped_ = false;
  std::set<std::shared_ptr<Conn>> live_;
  int running_ = 0;  // calls of every connection

  // Readers start calls, so calls_ is joined after readers_.
  util::TaskGroup readers_;
  // Calls come in bursts: a finished call's thread waits a moment for the next.
  util::TaskGroup calls_{0, std::chrono::milliseconds(1000)};
};

}  // namespace tunlab::rpc
