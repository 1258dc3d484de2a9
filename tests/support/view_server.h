// `fandhost serve` as a process for the tests of the view, and a plain HTTP/1.0 client
// over a socket to 127.0.0.1, so that the tests see every byte of an answer.

#ifndef FAND_TESTS_SUPPORT_VIEW_SERVER_H_
#define FAND_TESTS_SUPPORT_VIEW_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace fand::testing {

struct HttpReply {
  int status = 0;       // 0: no answer
  std::string headers;  // the header lines, as sent
  std::string body;
};

// Sends one request to 127.0.0.1:`port` and reads the answer to its end (within 10 s).
HttpReply Http(int port, const std::string& method, const std::string& target,
               const std::string& cookie = "");

// Starts `fandhost serve DATABASE ARGS...` and reads the address it prints first. The
// process ends (SIGTERM) with the object.
class ViewServer {
 public:
  explicit ViewServer(const std::string& db, const std::vector<std::string>& args = {});
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  const std::string& url() const { return url_; }  // as printed; empty when none came
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  // Ends the server; its exit code, and what it wrote on standard error.
  int Stop();
  const std::string& errors() const { return errors_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string url_, token_, errors_;
  int port_ = 0;
  int exit_code_ = -1;
};

}  // namespace fand::testing

#endif  // FAND_TESTS_SUPPORT_VIEW_SERVER_H_
