/*
 * Serves the main window's state to other local processes over a listening socket named from the
 * window's class and caption, one request line per connection. The owner's poll loop gets the
 * descriptors from AddPollFds, polls, then passes the results to Handle with the index where this
 * server's entries begin; PollNow does both with no wait. Each accepted connection reads until a
 * line ends, builds its whole answer in memory, writes it over as many POLLOUT rounds as needed,
 * then closes. Answers of several lines end with a line holding only a dot.
 */
#include "server/shell/window_channel_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/clock.h"
#include "common/platform/window_channel.h"
#include "server/core/main_window.h"
#include "server/runtime/zel_main.h"

namespace {
// Time a requester has from connecting to taking its whole answer.
constexpr int64_t kClientDeadlineMs = 30000;
}  // namespace

// Gives one tab-separated line per field, in fixed order; line breaks inside a text become spaces
// so a field never splits, e.g. a message with the lines "a" and "b" gives "message<tab>a b".
std::vector<std::string> WindowViewLines(const TWindowView& view) {
  std::vector<std::string> lines;
  for (auto [name, text] : {std::pair{"state", view.State},
                            {"message", view.Message},
                            {"opcda", view.OpcDa},
                            {"opcua", view.OpcUa},
                            {"status", view.Status}}) {
    for (char& ch : text)
      if (ch == '\n' || ch == '\r') ch = ' ';
    lines.push_back(std::string(name) + "\t" + text);
  }
  return lines;
}

TWindowChannelServer::TWindowChannelServer(std::function<void()> onClose, std::function<TWindowView()> view)
    : onClose_(std::move(onClose)), view_(std::move(view)) {
  listenFd_ = ListenWindowChannel(kMainWindowClass, kMainWindowCaption);
}

TWindowChannelServer::~TWindowChannelServer() {
  for (auto& [fd, client] : clients_) close(fd);
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(WindowSocketPath(kMainWindowClass, kMainWindowCaption).c_str());
  }
}

void TWindowChannelServer::AddPollFds(std::vector<pollfd>& fds) {
  const int64_t now = MonotonicMs();
  // Clients whose deadline has come are closed first, so a requester that never sends or never
  // reads loses its place; a client still reading is polled for input, one with a built answer for
  // output.
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    close(it->first);
    it = clients_.erase(it);
  }
  if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
  for (auto& [fd, c] : clients_) fds.push_back({fd, short(c.answered ? POLLOUT : POLLIN), 0});
}

void TWindowChannelServer::Handle(const std::vector<pollfd>& fds, size_t first) {
  for (size_t i = first; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == listenFd_) {
      // Non-blocking, so a later read or send never stalls the loop; the 30 s deadline starts
      // here.
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) clients_[c].deadline = MonotonicMs() + kClientDeadlineMs;
      continue;
    }
    const auto found = clients_.find(fds[i].fd);
    if (found == clients_.end()) continue;
    if (found->second.answered) Flush(fds[i].fd);
    else Serve(fds[i].fd);
  }
}

void TWindowChannelServer::PollNow() {
  std::vector<pollfd> fds;
  AddPollFds(fds);
  if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return;
  Handle(fds, 0);
}

// One request line per connection; the answer follows and the connection closes.
void TWindowChannelServer::Serve(int fd) {
  TClient& c = clients_[fd];
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) c.in.append(buf, size_t(n));
  const size_t eol = c.in.find('\n');
  // Waits for more only while data arrived, no line end is seen and at most 4096 bytes are
  // buffered; end of stream, a read error or an overlong buffer answers with whatever is buffered
  // as the line.
  if (n > 0 && eol == std::string::npos && c.in.size() <= 4096) return;
  std::string line = eol == std::string::npos ? c.in : c.in.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  c.answered = true;
  if (line == "MSG " + std::to_string(kMsgCloseServer)) {
    // Answered before the close: the few bytes fit the socket's buffer.
    send(fd, "0\n", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The connection ends before the close callback runs, so it is not left open while the close
    // proceeds.
    Drop(fd);
    onClose_();
    return;
  }
  if (line.rfind("MSG ", 0) == 0) {
    c.out = "0\n";
  } else if (line == "status" || line == "values") {
    if (gp_Main)
      for (const std::string& l : line == "status" ? gp_Main->StatusLines() : gp_Main->ValueLines()) c.out += l + "\n";
    if (gp_Main && line == "status" && gp_Main->StatusExtra)
      for (const std::string& l : gp_Main->StatusExtra()) c.out += l + "\n";
    c.out += ".\n";
  } else if (line == "window") {
    if (view_)
      for (const std::string& l : WindowViewLines(view_())) c.out += l + "\n";
    c.out += ".\n";
  } else {
    c.out = "ERROR unknown request\n.\n";
  }
  Flush(fd);
}

// Writes what the socket takes now; the rest waits for the next POLLOUT.
void TWindowChannelServer::Flush(int fd) {
  TClient& c = clients_[fd];
  while (c.sent < c.out.size()) {
    const ssize_t n = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      break;  // the requester went away
    }
  }
  // Reached when all is sent or the send failed; either way the connection ends.
  Drop(fd);
}

void TWindowChannelServer::Drop(int fd) {
  close(fd);
  clients_.erase(fd);
}
