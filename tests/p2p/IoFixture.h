// Shared pieces of the handshake and session tests: an I/O context run on its
// own thread, and an owner that records what a handshake or session reports.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/handshake.h"
#include "p2p/session.h"
#include "tests/support/RawPeer.h"

namespace p2ptest {

// A session send buffer holding a copy of s.
inline dev::p2p::SessionBuffer buffer(const std::string& s) {
  std::shared_ptr<unsigned char> p(new unsigned char[s.size() + 1],
                                   std::default_delete<unsigned char[]>());
  std::memcpy(p.get(), s.data(), s.size());
  return {p, static_cast<int>(s.size())};
}

using namespace std::chrono_literals;

class IoThread {
 public:
  IoThread() : m_work(boost::asio::make_work_guard(io)), m_thread([this] { io.run(); }) {}
  ~IoThread() {
    m_work.reset();
    io.stop();
    m_thread.join();
  }
  // Runs f on the I/O thread and waits for its result.
  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }
  // An asio socket connected to a raw peer that the listener accepted.
  std::shared_ptr<dev::p2p::TCPSocket> connectTo(testsupport::RawListener& listener,
                                                 testsupport::RawPeer& peer) {
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), listener.port()});
    s.set_option(boost::asio::ip::tcp::no_delay(true));
    peer = listener.accept(5s);
    return std::make_shared<dev::p2p::TCPSocket>(std::move(s));
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

// Records callbacks; thread-safe.
class Recorder : public dev::p2p::HandshakeOwner, public dev::p2p::SessionOwner {
 public:
  // Handshake side.
  std::string auth = "enode://me";
  bool admitAll = true;
  int refuseReason = dev::p2p::NoFailure;
  std::string ownAuth() const override { return auth; }
  bool admit(dev::p2p::Handshake& h, const std::string& text, int& reason) override {
    std::lock_guard<std::mutex> l(m);
    admitted.push_back(text);
    h.remoteId = dev::utils::bytes<64>("01");
    reason = refuseReason;
    return admitAll;
  }
  void onHandshakeSucceeded(const std::shared_ptr<dev::p2p::Handshake>& h) override {
    std::lock_guard<std::mutex> l(m);
    succeeded.push_back(h);
    if (onSuccess) onSuccess(h);
  }
  void onHandshakeCompleted(dev::p2p::Handshake* h) override {
    std::lock_guard<std::mutex> l(m);
    completed.push_back(h);
  }

  // Session side. With `consume` off, frames taken are held until release();
  // with `decline` on, frames are not taken at all (counted in declined)
  // until the session is woken.
  bool consume = true;
  bool decline = false;
  bool onSessionFrame(const std::shared_ptr<dev::p2p::Session>& s, dev::p2p::Frame& f) override {
    std::lock_guard<std::mutex> l(m);
    if (decline) {
      ++declined;
      return false;
    }
    frames.emplace_back(reinterpret_cast<const char*>(f.first.get()), f.second);
    if (consume) {
      s->frameConsumed(f.second);
    } else {
      held.emplace_back(s, f.second);
    }
    f = dev::p2p::Frame();
    return true;
  }
  void onSessionDisconnect(const std::shared_ptr<dev::p2p::Session>& s) override {
    std::lock_guard<std::mutex> l(m);
    disconnected.push_back(s.get());
  }
  // Consumes every frame held so far.
  void release() {
    std::vector<std::pair<std::shared_ptr<dev::p2p::Session>, size_t>> h;
    {
      std::lock_guard<std::mutex> l(m);
      h.swap(held);
    }
    for (auto& e : h) e.first->frameConsumed(e.second);
  }

  template <typename T>
  size_t count(const std::vector<T>& v) {
    std::lock_guard<std::mutex> l(m);
    return v.size();
  }

  std::mutex m;
  std::function<void(const std::shared_ptr<dev::p2p::Handshake>&)> onSuccess;
  std::vector<std::string> admitted;
  std::vector<std::shared_ptr<dev::p2p::Handshake>> succeeded;
  std::vector<dev::p2p::Handshake*> completed;
  std::vector<std::string> frames;
  std::vector<std::pair<std::shared_ptr<dev::p2p::Session>, size_t>> held;
  std::vector<dev::p2p::Session*> disconnected;
  size_t declined = 0;
};

// A session on the I/O thread, connected to a raw peer, reporting to a
// Recorder; start() creates and starts it (again with a new connection).
struct SessionFixture : ::testing::Test {
  IoThread io;
  testsupport::RawListener listener;
  testsupport::RawPeer peer;
  std::shared_ptr<Recorder> owner = std::make_shared<Recorder>();
  std::shared_ptr<dev::p2p::Session> session;
  int sessionFd = -1;  // the descriptor of the session's side

  void start(dev::p2p::SessionLimits limits = dev::p2p::SessionLimits()) {
    auto socket = io.connectTo(listener, peer);
    sessionFd = socket->ref().native_handle();
    session = io.run([&] {
      auto s = std::make_shared<dev::p2p::Session>(
          owner, socket, dev::p2p::NodeInfo(dev::utils::bytes<64>("ab"), "127.0.0.1", 1, 2), true,
          7, limits);
      s->start();
      return s;
    });
  }
};

}  // namespace p2ptest
