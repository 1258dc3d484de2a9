// `fandhost serve`: a web server that shows the books of one database read-only, for a
// browser on this machine.
//
// It listens on 127.0.0.1 unless told otherwise, on a free port unless given one, and
// prints its address with a token at once. It answers only GET (HEAD) requests that
// carry the token, in the query (?token=...) or in the cookie that the first page
// sets (HttpOnly, SameSite=Strict); any other gets 403 and nothing of the books, any
// other method 405. Each request reads over a read-only connection of its own in one
// read transaction, which never stands in a run's way (write-ahead log; on a server,
// its snapshot). Pages carry every value HTML-escaped and fetch nothing from elsewhere;
// a page or message names the database as Connection::path() does, without a password.

#ifndef FAND_HOST_VIEW_SERVER_H_
#define FAND_HOST_VIEW_SERVER_H_

#include <functional>
#include <string>
#include <string_view>

namespace fand::host::view {

struct ServeOptions {
  int port = 0;                       // 0: a free one
  std::string address = "127.0.0.1";  // where to listen
};

// Serves until SIGINT or SIGTERM; prints the address on standard output, messages
// through `show`. Returns the exit code: 0 after a signal, 1 when it cannot listen or
// the database cannot be read.
int Serve(const std::string& db_path, const ServeOptions& options,
          const std::function<void(std::string_view)>& show);

}  // namespace fand::host::view

#endif  // FAND_HOST_VIEW_SERVER_H_
