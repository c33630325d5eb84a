// frame-server with the test aids: the server that sites install, and
// options that make each connection misbehave as a test asks. Built with the
// tests alone, for the tests that need a server that misbehaves.
#include <utility>
#include <vector>

#include "command_line.h"
#include "options.h"
#include "server.h"
#include "support/test_aids.h"

namespace {

struct AidedOptions {
  Options server;
  TestAidSettings aids;
};

std::vector<Option<AidedOptions>> aidedTable() {
  std::vector<Option<AidedOptions>> table = within(optionTable(), &AidedOptions::server);
  const std::vector<Option<AidedOptions>> aids = within(testAidTable(), &AidedOptions::aids);
  table.insert(table.end(), aids.begin(), aids.end());
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Option<AidedOptions>> table = aidedTable();
  AidedOptions options;
  Problem problem;
  const Parsed parsed = parseCommandLine(table, argc, argv, options, problem);
  settleDefaults(options.server);
  const TestAids aids(options.aids);
  return runServer(parsed, std::move(options.server), problem, helpText(table, usageHeading()),
                   aids);
}
