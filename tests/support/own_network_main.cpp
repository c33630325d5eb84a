// The main of the test programs that use the viewer's built-in port: each
// runs in a network of its own (own_network.h). Listing the tests, as ctest
// does at build time, needs none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/own_network.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  }
  if (!listing) {
    // Before anything starts a thread: a user namespace takes a process of one.
    const std::string failed = moveToOwnNetwork();
    if (!failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
