#pragma once
// A local server that takes an upload slowly, for the tests of long uploads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and a free port; `receive_buffer` (when set) is what each
// accepted connection's kernel buffer may hold.
inline int listen_on_loopback(int& port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A server that takes an upload slowly, as a slow uplink does: it reads `rate` bytes a second
// (with a small receive buffer, so that the kernel does not take the body for it), or with
// `every` set `step` bytes at a time every `every` (a trickle), stops reading for `pause` once
// `pause_after` bytes are in, and answers 200 "ok" `answer_after` the whole body has arrived
// (`answer`, "ok" unless given). One connection.
class SlowReader {
 public:
  struct Pace {
    size_t rate = 0;
    size_t pause_after = SIZE_MAX;
    std::chrono::milliseconds pause{0};
    std::chrono::milliseconds answer_after{0};
    std::string answer = "ok";
    size_t step = 0;
    std::chrono::milliseconds every{0};
  };
  explicit SlowReader(Pace pace) : pace_(pace) {
    listen_ = listen_on_loopback(port_, 64 * 1024);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowReader() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base_url() + "/v1/transcribe"; }
  size_t body_read() const { return body_read_; }

 private:
  void serve() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto at = lower.find("\r\ncontent-length:");
    size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    const auto tick = pace_.every > 0ms ? pace_.every : 20ms;
    const size_t slice = pace_.every > 0ms ? pace_.step : std::max<size_t>(1, pace_.rate / 50);
    std::vector<char> buf(slice);
    bool paused = false;
    while (body_read_ < length && !stop_) {
      if (!paused && body_read_ >= pace_.pause_after) {
        paused = true;
        wait(pace_.pause);
      }
      // One slice, however many reads it takes.
      for (size_t want = std::min(slice, length - body_read_); want > 0;) {
        ssize_t n = ::recv(fd, buf.data(), want, 0);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        body_read_ += static_cast<size_t>(n);
        want -= static_cast<size_t>(n);
      }
      wait(tick);
    }
    if (body_read_ == length) {
      std::this_thread::sleep_for(pace_.answer_after);
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pace_.answer.size()) + "\r\n\r\n" +
          pace_.answer;
      for (std::string_view rest = answer; !rest.empty();) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(fd);
  }

  // Sleeps for `d`, or less once the client is done.
  void wait(std::chrono::milliseconds d) const {
    for (auto end = std::chrono::steady_clock::now() + d;
         !stop_ && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(20ms, d));
  }

  Pace pace_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<size_t> body_read_{0};
  std::atomic<bool> stop_{false};  // the client is done: read no more
  std::thread thread_;
};

}  // namespace qm::testing
