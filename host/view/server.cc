#include "host/view/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/query/books.h"
#include "host/storage/sql.h"
#include "host/view/pages.h"

namespace fand::host::view {
namespace {

constexpr const char* kCookie = "fandhost_token";

// 32 random bytes from the system, as hex: the secret that every request must carry.
std::string NewToken() {
  unsigned char bytes[32];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  while (fd >= 0 && got < sizeof bytes) {
    ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (got < sizeof bytes) return "";
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string CookieToken(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  std::string key = std::string(kCookie) + "=";
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(pos, end - pos);
    std::size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos && part.compare(start, key.size(), key) == 0) {
      return part.substr(start + key.size());
    }
    pos = end + 1;
  }
  return "";
}

bool Loopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return address == "localhost";
}

void Secure(httplib::Response& res) {
  // Nothing from elsewhere: styles and the chart are in the page; no frames, no referrer
  // (the address may hold the token), nothing kept in caches.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                 "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

int Serve(const std::string& db_path, const ServeOptions& options,
          const std::function<void(std::string_view)>& show) {
  // The database must be there and readable before anybody is told the address.
  try {
    Connection db(db_path, Connection::Mode::kReadOnly);
    query::Books books(db);
    books.Runs();
  } catch (const DatabaseError& e) {
    show(e.what());
    return 1;
  }
  if (options.port < 0 || options.port > 65535) {
    show("--port: " + std::to_string(options.port) +
         " is no port (1 to 65535, or 0 for a free one)");
    return 2;
  }
  std::string token = NewToken();
  if (token.empty()) {
    show("cannot read /dev/urandom for the token");
    return 1;
  }
  if (!Loopback(options.address)) {
    show("warning: listening on " + options.address +
         ", not on the loopback: whoever reaches this machine there and has the address with "
         "its token can read the books");
  }

  // SIGINT and SIGTERM are waited for below, on this thread; the server's threads,
  // started after this, inherit the mask and never take them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a browser that goes away is no reason to end

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  server.set_payload_max_length(1 << 16);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    Secure(res);
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("only GET\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool in_query = req.has_param("token") && SameSecret(req.get_param_value("token"), token);
    if (!in_query && !SameSecret(CookieToken(req), token)) {
      res.status = 403;
      res.set_content("This address needs the token that fandhost serve printed.\n",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (in_query) {
      res.set_header("Set-Cookie",
                     std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    Params params;
    for (const auto& [k, v] : req.params) params.emplace(k, v);
    params.erase("token");
    Reply reply;
    try {
      // A connection of its own per request, read-only, in one read transaction: it sees
      // one committed state and never holds a lock that a run's commit waits for.
      Connection db(db_path, Connection::Mode::kReadOnly);
      db.Exec("BEGIN");
      query::Books books(db);
      reply = Page(books, req.path, params);
    } catch (const DatabaseError& e) {
      reply.status = 500;
      reply.body = "<!DOCTYPE html><meta charset=\"utf-8\"><p>" + Escape(e.what()) + "</p>\n";
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.address);
    if (port < 0) {
      show("cannot listen on " + options.address);
      return 1;
    }
  } else if (!server.bind_to_port(options.address, port)) {
    show("cannot listen on " + options.address + " port " + std::to_string(port) +
         " (in use, or not allowed)");
    return 1;
  }
  std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                                    : options.address;
  std::printf("http://%s:%d/?token=%s\n", host.c_str(), port, token.c_str());
  std::fflush(stdout);

  std::atomic<bool> ended{false};
  std::thread listener([&] {
    server.listen_after_bind();
    ended = true;
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // stop() does nothing before the listener has begun: ask until it has ended.
  while (!ended) {
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  listener.join();
  return 0;
}

}  // namespace fand::host::view
