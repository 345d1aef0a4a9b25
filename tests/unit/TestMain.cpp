#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  // Case folding of non-ASCII letters follows LC_CTYPE, as in the program.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
