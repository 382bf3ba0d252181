// The state of one signalling connection, shared by the dial and the blocking bridge. Internal
// to pkg/signal.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/thread_name.h"
#include "pkg/signal/conn.h"
#include "pkg/signal/sig_stream.h"

namespace vorna::signal {

namespace net = boost::asio;
namespace beast = boost::beast;

struct Conn::Impl {
  using WS = detail::WS;
  using tcp = detail::tcp;
  using error_code = detail::error_code;

  explicit Impl(DialOpts o) : opts(std::move(o)), guard(net::make_work_guard(ioc)) {
    thread = std::thread([this] {
      SetThreadName("vorna-sig-io");
      ioc.run();
    });
  }
  ~Impl() {
    net::post(ioc, [this] {
      read_timer.cancel();
      write_timer.cancel();
      if (ws) ws->next_layer().CloseSocket();
    });
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    ws.reset();
  }

  // io thread only.
  void CloseSocketIo() {
    if (ws) ws->next_layer().CloseSocket();
  }
  Duration ReadIdleNow() const { return 3 * ka.load() * Duration(unit_ns.load()); }
  // The deadline is elapsed time on the connection's clock, counted across a suspend: after a
  // wake-up a connection the server has long given up on ends within a slice, not a read idle
  // later.
  void ArmReadDeadline() {
    read_deadline = clock.load()->Mono() + ReadIdleNow();
    WaitReadDeadline();
  }
  void WaitReadDeadline() {
    Duration left = read_deadline - clock.load()->Mono();
    if (left <= Duration::zero()) {
      read_timed_out = true;
      CloseSocketIo();
      return;
    }
    read_timer.expires_after(WaitSlice(left));
    read_timer.async_wait([this](error_code ec) {
      if (!ec) WaitReadDeadline();
    });
  }
  // Elapsed time, so that setting the wall clock neither kills nor preserves a connection.
  void Touch() { last_mono.store(clock.load()->Mono().time_since_epoch().count()); }

  // Runs one write-type operation on the io thread and waits for it; the caller holds `mu`. A
  // write that outlives `deadline` closes the socket, which fails the write.
  template <class Start>
  error_code RunWrite(Duration deadline, Start start) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    net::post(ioc, [this, done, deadline, start = std::move(start)]() mutable {
      write_timer.expires_after(deadline);
      write_timer.async_wait([this](error_code ec) {
        if (!ec) CloseSocketIo();
      });
      start([this, done](error_code ec) {
        write_timer.cancel();
        done->set_value(ec);
      });
    });
    return fut.get();
  }

  DialOpts opts;
  boost::asio::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;
  std::unique_ptr<net::ssl::context> ssl_ctx;
  std::unique_ptr<WS> ws;  // io thread only once dialed
  net::steady_timer read_timer{ioc};
  net::steady_timer write_timer{ioc};
  beast::flat_buffer rbuf;

  // Dial-time state, io thread only.
  beast::tcp_stream* cur_tcp = nullptr;
  tcp::resolver* cur_resolver = nullptr;
  std::atomic<bool> dial_aborted{false};

  std::mutex mu;  // serialises writes; guards the transition of `open` to false
  std::atomic<bool> open{false};
  std::atomic<int64_t> last_mono{0};  // MonoTime ticks of the last sign of life; 0 = none
  std::atomic<int64_t> ka{KeepaliveSec};
  std::atomic<int64_t> unit_ns{1'000'000'000};
  std::atomic<Clock*> clock{&RealClock()};
  std::atomic<bool> read_timed_out{false};
  bool read_pending = false;  // io thread only
  MonoTime read_deadline{};   // io thread only
};

}  // namespace vorna::signal
