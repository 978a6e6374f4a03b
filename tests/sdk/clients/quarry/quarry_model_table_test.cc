// The model generator checks a table before writing anything, in the JSON 1.1 form and in the forms
// its REST-JSON and query flavours add: each table below is refused with a message naming its line
// (or, where noted, accepted), so a flavour's own syntax is read by the flavour and the shared checks
// still hold under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/python.h"

namespace {

const char kJson[] =
    "service S\n  namespace Tav::S\n  protocol json\n  target-prefix S.\n  api-version 1\n  request-id-header x-id\n";
const char kRestJson[] =
    "service S\n  namespace Tav::S\n  protocol rest-json\n  api-version 1\n  request-id-header x-id\n";
const char kQuery[] =
    "service S\n  namespace Tav::S\n  protocol query\n  api-version 1\n  request-id-header x-id\n"
    "structure ResponseMetadata\n  RequestId string\n";

// One table file is service followed by table; the two are written back to back with nothing
// between them.
struct Case {
  const char* service;
  const char* table;
  const char* outcome;  // "accepted", or a part of the refusal
};

const Case kCases[] = {
    // JSON 1.1: the base reader.
    {kJson, "operation O\n  request\n", "operation O needs a request and a result block"},
    {kJson, "operation O\n  request\n  result\noperation P\n  request\n",
     "operation P needs a request and a result block"},
    {kJson, "operation O\n  request\nenum E A\n", ":9: operation O needs a request and a result block"},
    {kJson, "operation O no-result\n  request\n  result\n", ":9: operation O has no result"},
    {kJson, "operation O client\n  request\n  result\n",
     ":7: an operation is 'operation Name [no-result] [sensitive]'"},
    {kJson, "operation O\n  request\n    T int32 token\n  result\n",
     ":9: only string fields of requests can be idempotency tokens"},
    {kJson, "structure S\n  F string json=f\n", ":8: unknown field option 'json=f'"},
    {kJson, "structure S\n  F string name=f\n", ":8: unknown field option 'name=f'"},
    {kJson, "enum E A=x B=x\n", ":7: enumeration E repeats a wire name"},
    {"service S\n  namespace Tav::S\n  protocol json\n  other a b\n", "", ":4: service settings are 'name value'"},
    {kJson, "structure S\n  F string\n  F int32\n", ":9: S repeats the field F"},
    // REST-JSON: operation and field options, blanks in settings, members whose wire name drops "_".
    {kRestJson,
     "  client-name A B\n  checks-header a b.h\nenum E A\noperation O client method=GET sensitive\n"
     "  request\n    M map<E,map<string>> required\n    Q string query=q\n  result\n    R string json=r\n",
     "accepted"},
    {kRestJson, "operation O client method=FETCH\n  request\n  result\n", ":6: unknown method FETCH"},
    {kRestJson, "operation O client bogus\n  request\n  result\n", ":6: unknown operation option 'bogus'"},
    {kRestJson, "operation O client\n  request\n    A string query=a header=b\n  result\n",
     ":8: a field travels in one place: json=, query= or header="},
    {kRestJson, "operation O client\n  request\n    T int32 token\n  result\n",
     ":8: only string fields of requests can be idempotency tokens"},
    {kRestJson, "structure S\n  M map<string> merge\n", ":7: unknown field option 'merge'"},
    {kRestJson, "operation O client streamed\n  request\n  result\n    R string\n",
     ":8: the result of a streamed or no-result operation holds no fields"},
    {kRestJson, "operation O client\n  request\n    M map<Z,map<string>>\n  result\n", ":8: unknown enumeration Z"},
    {kRestJson, "enum E DELETE DELETE_\n", ":6: enumeration E repeats a wire name"},
    {kRestJson, "operation O client\n  http GET /\n", ":7: an operation holds a 'request' and a 'result' block"},
    // Query: the name= option, operations without a result.
    {kQuery, "structure T\n  F string name=f\n", "accepted"},
    {kQuery, "structure T\n  F string name=1f\n", ":9: 'name=1f' is not 'name=<xml name>'"},
    {kQuery, "structure T\n  F string name=f bogus\n", ":9: unknown field option 'bogus'"},
    {kQuery, "structure T\n  L map<string>\n", ":9: the query protocol has no maps here (L)"},
    {kQuery, "operation O no-result\n  request\n    F string\n", "accepted"},
};

// Runs a command and returns its output with stderr merged in, so a Python traceback shows up in
// the failure message. If the pipe cannot be opened the result is an empty string, which the test
// then reports as a missing line.
std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    // Holds the bytes of each read; the buffer is not null-terminated, so exactly that many are
    // appended.
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for the command to end, so its effects on disk are complete when this function
    // returns.
    pclose(pipe);
  }
  return output;
}

// The script asks for the module of the table's protocol and falls back to the base generator when
// there is none, so one loop covers the three flavours.
TEST(ModelTableTest, EachFlavourReadsItsFormsAndRefusesBrokenTablesWithTheirLine) {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/model_table_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const size_t count = sizeof kCases / sizeof kCases[0];
  for (size_t i = 0; i < count; ++i) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Python opens it. Names count from 1, as the script's range does.
    std::ofstream(std::string(dir) + "/" + std::to_string(i + 1) + ".model") << kCases[i].service << kCases[i].table;
  }
  // All tables in one interpreter, which prints each table's outcome on one line.
  const std::string script = "import sys; sys.path.insert(0, '" + std::string(QUARRY_TOOLS_DIR) +
                             "'); import gen_model\n"
                             "for i in range(1, " +
                             std::to_string(count + 1) +
                             "):\n"
                             "  p = '" +
                             dir +
                             "/%d.model' % i\n"
                             "  try:\n    m = gen_model.protocol_module(p)\n"
                             "    (m.Generator(m.parse(p), p) if m else gen_model.Gen(gen_model.parse(p), p)).files()\n"
                             "    print('accepted')\n"
                             "  except gen_model.TableError as e:\n    print('refused', e)\n";
  // Running the script from a file spares quoting its newlines and quotes for the shell.
  const std::string script_path = std::string(dir) + "/run.py";
  std::ofstream(script_path) << script;
  const std::string output = Shell(std::string(quarry_test::PythonInterpreter()) + " " + script_path);
  std::istringstream lines(output);
  std::string line;
  for (const auto& c : kCases) {
    // An exception other than TableError ends the script early and leaves fewer lines than cases;
    // the test then stops and prints the whole output, traceback included.
    ASSERT_TRUE(static_cast<bool>(std::getline(lines, line))) << output;
    if (std::string(c.outcome) == "accepted") {
      EXPECT_EQ("accepted", line) << c.service << c.table;
    } else {
      // Position 0 means the line begins with the word; the expected part of the message may stand
      // anywhere after it.
      EXPECT_EQ(0u, line.find("refused ")) << c.service << c.table << line;
      EXPECT_NE(std::string::npos, line.find(c.outcome)) << c.service << c.table << "\n" << line;
    }
  }
  Shell("rm -rf " + std::string(dir));
}

}  // namespace
