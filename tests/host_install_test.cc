// What `cmake --install` puts beside the programs: the manual pages of fandhost,
// stockpost and accrualpost, which roff reads without a warning, and the bash
// completion of fandhost, which completes commands, options and host files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/exit_codes.h"
#include "tests/support/fixture.h"
#include "tests/support/program_run.h"

namespace fand {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;
using testing::RunResult;

TEST(Install, ManPagesAndCompletionInstallAndWork) {
  testing::HostDb db;  // its directory is the prefix, removed with it
  fs::path prefix = fs::path(db.path()).parent_path() / "prefix";
  RunResult r =
      RunCommand({FAND_CMAKE_COMMAND, "--install", FAND_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(r.exit_code, kExitOk) << r.output;
  for (const char* program : {"fandhost", "stockpost", "accrualpost"}) {
    fs::path page = prefix / "share/man/man1" / (std::string(program) + ".1");
    ASSERT_TRUE(fs::exists(page)) << page;
    EXPECT_TRUE(fs::exists(prefix / "bin" / program));
    if (access("/usr/bin/groff", X_OK) != 0) continue;
    RunResult roff = RunCommand({"/usr/bin/groff", "-man", "-ww", "-z", page.string()});
    EXPECT_EQ(roff.exit_code, 0) << page;
    EXPECT_EQ(roff.output, "") << page;
  }
  fs::path completion = prefix / "share/bash-completion/completions/fandhost";
  ASSERT_TRUE(fs::exists(completion));
  std::string script = "source '" + completion.string() + "'; PATH='" + prefix.string() +
                       "/bin':$PATH; t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _fandhost; "
                       "echo \"${COMPREPLY[*]}\"; }; t fandhost reg; t fandhost balance --for; "
                       "t fandhost report --format ''; t fandhost export '" +
                       db.path() + "' BS120";
  r = RunCommand({"/bin/bash", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "register\n--format\ntext csv json\nBS1201 BS1202P BS1203 BS1204P BS1206\n");
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace fand
