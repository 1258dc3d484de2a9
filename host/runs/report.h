// The report of one run: what it appended, read back from the database.
//
// For every appended file that is a journal (it has the fields SuAuRid, KcsMD and
// KcsDal): the trial balance per account over the lines with amounts, the totals per
// document (Doklad) with its date, the quantities of the natural-unit lines apart, and
// a check that the lines with amounts balance per movement (the input record of the
// trace column; only where the journal has it) and per document. A line is a
// natural-unit line when its account or its counter account is the natural-unit
// account of some posting rule (BS1202P.SuAuNatur). Amounts are summed in hundredths.
// The error record of a run that stopped comes last.
//
// Text is aligned by characters (UTF-8); CSV has one row per figure:
// section,file,key,date,debit,credit,balance,lines.

#ifndef FAND_HOST_RUNS_REPORT_H_
#define FAND_HOST_RUNS_REPORT_H_

#include <string>
#include <vector>

#include "host/runs/run_log.h"
#include "host/storage/schema.h"
#include "host/storage/sql.h"

namespace fand::host {

enum class ReportFormat { kText, kCsv };

// The sections of the report that are shown; the lines about the run always are.
struct ReportSections {
  bool balance = true;     // the trial balance
  bool documents = true;   // the totals per document
  bool quantities = true;  // the natural-unit lines
  bool check = true;       // the balance check
  bool error = true;       // the error record of an error stop
};

// The report of `run`, whose appended records are the rowid ranges of its files. Its
// figures are the query layer's (host/query/books.h); times are local, with the offset.
std::string BuildReport(Connection& db, const std::vector<FileSchema>& schema, const RunEntry& run,
                        ReportFormat format, bool dry_run = false,
                        const ReportSections& sections = {});

// Hundredths as a decimal with two places: -123456 is "-1234.56".
std::string FormatHundredths(long long hundredths);

// A date held as the number of days counted from 1 January of year 1 (day 1) as
// YYYY-MM-DD; the fraction of a day is dropped; 0 or less gives "".
std::string FormatDate(double days);

// A number as the shortest decimal: 17 is "17", 0.5 is "0.5".
std::string FormatNumber(double value);

}  // namespace fand::host

#endif  // FAND_HOST_RUNS_REPORT_H_
