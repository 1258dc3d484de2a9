// The pages of the view: each a path with its parameters, answered from the query layer
// as HTML, or (format=csv, format=json) as the same tables in CSV or JSON, the forms of
// the commands. Knows no HTTP: server.cc asks it for a page.
//
// Pages: / (the run log), /run?n=N (a run's report), /journal?j=FILE (lines with the
// filters from, to, account, doc, run and paging by page), /line?j=FILE&rec=R (a line
// and its movement), /balance?j=FILE (the trial balance with a chart), /register?j=FILE
// &account=A (an account's lines with the running balance), /files (the host files),
// /records?f=FILE (a file's records, searched by q). Every value is HTML-escaped; a
// page fetches nothing from elsewhere (its style and chart are in it).

#ifndef FAND_HOST_VIEW_PAGES_H_
#define FAND_HOST_VIEW_PAGES_H_

#include <map>
#include <string>

#include "host/query/books.h"

namespace fand::host::view {

using Params = std::map<std::string, std::string>;

struct Reply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

// The page at `path`; 404 for a path or a thing the books do not have, 400 for a
// parameter that cannot be read.
Reply Page(query::Books& books, const std::string& path, const Params& params);

// `text` with &, <, >, " and ' as character references.
std::string Escape(const std::string& text);

}  // namespace fand::host::view

#endif  // FAND_HOST_VIEW_PAGES_H_
