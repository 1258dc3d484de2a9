// The query layer's results as tables (table.h): one form for the commands' text, CSV
// and JSON and for the view's pages, so that they show the same cells.

#ifndef FAND_HOST_RENDER_BOOKS_TABLES_H_
#define FAND_HOST_RENDER_BOOKS_TABLES_H_

#include <string>
#include <vector>

#include "host/query/books.h"
#include "host/render/table.h"
#include "host/runs/report.h"

namespace fand::host::render {

// The filter as facts (JSON) and as one line of text: "BC00S06W, from 2025-01-01, ...".
void DescribeFilter(Document& doc, const std::string& journal, const query::Filter& filter);

// "accounts" (with its total) and, when there are natural-unit lines, "quantities".
void AddBalance(Document& doc, const std::string& journal, const query::TrialBalance& balance);
Table DocumentsTable(const std::string& journal, const query::JournalFigures& figures);
// Movements and documents that do not balance.
Table UnbalancedTable(const std::string& journal, const query::JournalFigures& figures,
                      const std::string& input);
// Lines: rec, date, doc, account, counter, debit, credit, and with `running` the
// running balance; run and input record of the trace.
Table LinesTable(const std::string& name, const std::vector<query::Line>& lines, bool running);
Table RunsTable(const std::vector<RunEntry>& runs);
Table FilesTable(const std::vector<query::FileInfo>& files);
Table RecordsTable(const std::string& name, const query::Records& records);

// The report of a run as one document (the facts of the run, per journal its tables,
// the error stop with its input record): what `report --format json` and the view's
// page of a run show.
Document ReportDocument(query::Books& books, const RunEntry& run,
                        const ReportSections& sections = {});

// "BC00S06W 84 (0-83), BC06W06 8 (0-7)", or "none".
std::string AppendedText(const RunEntry& run);

}  // namespace fand::host::render

#endif  // FAND_HOST_RENDER_BOOKS_TABLES_H_
