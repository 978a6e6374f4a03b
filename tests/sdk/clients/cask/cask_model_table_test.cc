// The REST-XML model generator checks its table before writing anything: each broken table below
// is refused with a message naming the line, and the command line exits with status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

const char kService[] =
    "service S\n  namespace Tav::S\n  protocol rest-xml\n  api-version 1\n  request-id-header x-id\n"
    "  xml-namespace urn:s\nenum ChecksumAlgorithm CRC32\n";

// The status is the command's exit code, or -1 if it could not be started or did not exit
// normally. The output holds stdout and stderr together.
struct Outcome {
  int status;
  std::string output;
};

// Reads until end of file before closing the pipe, so a command with much output is neither
// blocked nor cut off. The redirection is appended to the text, so in a compound command it
// applies to the last part.
Outcome Shell(const std::string& command) {
  Outcome run{-1, ""};
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int raw = pclose(pipe);
    // pclose returns a wait status, not an exit code, so it has to be unpacked: on Linux an exit
    // code of 1 arrives as 256. A command killed by a signal has no exit code and is reported as
    // -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return run;
}

// Writes the tables into a fresh folder as 1.model, 2.model, ...; returns the folder.
std::string WriteTables(const std::vector<std::string>& tables) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  char dir[] = "/tmp/cask_table_XXXXXX";
  EXPECT_NE(nullptr, mkdtemp(dir));
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete before any command reads them.
  for (size_t i = 0; i < tables.size(); ++i)
    std::ofstream(std::string(dir) + "/" + std::to_string(i + 1) + ".model") << tables[i];
  return dir;
}

std::string Tools() { return std::string(QUARRY_TOOLS_DIR); }

TEST(CaskModelTableTest, BrokenTablesAreRefusedWithTheirLine) {
  const struct {
    const char* table;
    const char* message;
  } cases[] = {
      {"enum E a=\n", ":8: enumeration member 'a='"},
      {"enum E A=x B=x\n", ":8: enumeration E repeats a wire name"},
      {"structure S\n  F Missing\n", ":9: unknown type Missing"},
      {"structure S\n  F list<string> header:x\n", ":9: unknown field option 'header:x'"},
      {"structure S\n  F string wrap:M\n", ":9: wrap is for lists"},
      {"operation O\n  request\n    B string\n", "operation O has no 'http' line"},
      {"operation O\n  http GET /{Bucket}\n",
       ":9: the path is / (the bucket), /{Key} (an object) or one fixed segment"},
      {"operation O\n  http GET /\n  request\n    P string payload\n", ":11: payload and root bind a shape"},
      {"operation O\n  http GET /\n  request checksum\n    B string\n", ":10: checksum needs a ChecksumAlgorithm"},
      {"operation O\n  http GET /\n  request\n    T timestamp query:t iso8601\n",
       ":11: iso8601 marks a timestamp header"},
      {"operation O\n  http GET /\n  result\n    M map<string> header:m\n", ":11: a map<string> is only"},
      {"operation O secret\n  http GET /\n  request\n    B string\n",
       ":8: an operation is 'operation Name [sensitive]'"},
      {"operation O sensitive\n  http GET /\n  result\n    B string\n", "sensitive operation O needs a request block"},
  };
  std::vector<std::string> tables;
  for (const auto& c : cases) tables.push_back(std::string(kService) + c.table);
  const std::string dir = WriteTables(tables);
  // The first through the command line (exit status and message); all of them in one interpreter,
  // which prints each table's refusal on one line.
  const Outcome cli = Shell("/usr/bin/python3 " + Tools() + "/gen_model.py " + dir + "/1.model --list");
  EXPECT_EQ(1, cli.status);
  EXPECT_NE(std::string::npos, cli.output.find(cases[0].message)) << cli.output;
  // The script is passed in double quotes on the shell's command line, so its Python strings use
  // single quotes. Python's range excludes its end, hence size + 1: thirteen tables give range(1,
  // 14), matching the file names 1.model to 13.model.
  std::string script = "import sys; sys.path.insert(0, '" + Tools() +
                       "'); import gen_model\n"
                       "for i in range(1, " +
                       std::to_string(tables.size() + 1) +
                       "):\n"
                       "  p = '" +
                       dir +
                       "/%d.model' % i\n"
                       "  try:\n    m = gen_model.protocol_module(p)\n    m.Generator(m.parse(p), p).files()\n"
                       "    print('accepted')\n"
                       "  except gen_model.TableError as e:\n    print('refused', e)\n";
  // An exception other than TableError ends the script with a traceback, which lands in the same
  // output and makes the checks below fail.
  const Outcome all = Shell("/usr/bin/python3 -c \"" + script + "\"");
  std::istringstream lines(all.output);
  std::string line;
  for (const auto& c : cases) {
    // Output lines are paired with the cases by position, so the script must print exactly one
    // line per table. Stopping at a missing line keeps the previous line from being compared with
    // the next case.
    ASSERT_TRUE(static_cast<bool>(std::getline(lines, line))) << all.output;
    // A position of 0 means the line starts with the word, so a table that was accepted fails here
    // even before its message is compared.
    EXPECT_EQ(0u, line.find("refused ")) << c.table << line;
    EXPECT_NE(std::string::npos, line.find(c.message)) << c.table << "\n" << line;
  }
  Shell("rm -rf " + dir);
}

}  // namespace
