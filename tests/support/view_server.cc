/*
 * Runs the view's server as a child process and talks to it over plain sockets. The constructor
 * forks, then waits for the first line on standard output and takes the port and token from it;
 * Stop ends the process and collects its standard error. Pipes and sockets are read by the same
 * helper under a deadline. A server that prints no line in time leaves the url empty and the port
 * 0 without an exception.
 */
#include "tests/support/view_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/program_run.h"

namespace fand::testing {
namespace {

// Reads from `fd` until `done` says so, the end, or the deadline.
template <typename Done>
std::string ReadUntil(int fd, Done done, int ms) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[8192];
  while (!done(text)) {
    // The time left is worked out anew for each wait, so an answer in many small pieces cannot
    // stretch the total past the deadline.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

HttpReply Http(int port, const std::string& method, const std::string& target,
               const std::string& cookie) {
  HttpReply reply;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (method == "POST" || method == "PUT") req += "Content-Length: 0\r\n";
  req += "\r\n";
  if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(s);
    return reply;
  }
  // The condition never holds, so this reads until the server closes the connection, which the
  // Connection: close header asks for.
  std::string all = ReadUntil(
      s, [](const std::string&) { return false; }, 10000);
  close(s);
  std::size_t head_end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
  // "HTTP/1.x " is nine characters long, so the number starts at offset 9: "HTTP/1.0 404" gives
  // 404.
  reply.status = std::atoi(all.c_str() + 9);
  // Two bytes more keep the line end of the last header; the body starts after all four bytes of
  // the separator.
  reply.headers = all.substr(0, head_end + 2);
  reply.body = all.substr(head_end + 4);
  return reply;
}

ViewServer::ViewServer(const std::string& db, const std::vector<std::string>& args) {
  int out[2], err[2];
  // The pipe descriptors close themselves at execv, while the copies made by dup2 do not inherit
  // that flag and stay open in the server.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{BinPath("fandhost"), "serve", db};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  std::string line = ReadUntil(
      out_, [](const std::string& t) { return t.find('\n') != std::string::npos; }, 10000);
  if (line.find('\n') == std::string::npos) return;
  url_ = line.substr(0, line.find('\n'));
  // A line ending in ":8080/?token=ab" gives port 8080, as atoi stops at the slash, and token
  // "ab".
  std::size_t colon = url_.rfind(':');
  if (colon != std::string::npos) port_ = std::atoi(url_.c_str() + colon + 1);
  std::size_t t = url_.find("token=");
  if (t != std::string::npos) token_ = url_.substr(t + 6);
}

// Only the first call signals and waits. Later ones, the destructor's included, return the stored
// exit code, or -1 if there was none.
int ViewServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A server killed by SIGTERM (15) itself gives 143; one that handles the signal gives its own
    // exit code.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    errors_ = ReadUntil(
        err_, [](const std::string&) { return false; }, 1000);
  }
  return exit_code_;
}

ViewServer::~ViewServer() {
  Stop();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

}  // namespace fand::testing
