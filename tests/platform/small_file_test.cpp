// Reading a small file whole: every byte of it, an empty file as empty text, and a file that cannot
// be opened or read as false rather than an exception.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "mount_test_support.h"
#include "platform/small_file.h"

namespace kelvara::testing {
namespace {

class SmallFileTest : public MachineRootTest {};

TEST_F(SmallFileTest, ReadsEveryByteOrSaysItCouldNot) {
  // Longer than one read's chunk, with NULs and no final newline.
  std::string written;
  for (int i = 0; i < 10000; ++i) written += static_cast<char>(i % 251);
  const std::filesystem::path full = RootPath() / "full";
  std::ofstream(full, std::ios::binary) << written;
  std::string text = "left over";
  ASSERT_TRUE(ReadSmallFile(full, &text));
  EXPECT_EQ(text, written);

  const std::filesystem::path empty = RootPath() / "empty";
  std::ofstream(empty).close();
  ASSERT_TRUE(ReadSmallFile(empty, &text));
  EXPECT_EQ(text, "");

  // /proc reports a size of 0 for files that are not empty.
  ASSERT_TRUE(ReadSmallFile("/proc/self/stat", &text));
  EXPECT_EQ(text.rfind(std::to_string(::getpid()) + " (", 0), 0u) << text;

  // Neither a missing file nor one whose read fails (a folder: EISDIR) touches the text.
  text = "kept";
  EXPECT_FALSE(ReadSmallFile(RootPath() / "missing", &text));
  EXPECT_FALSE(ReadSmallFile(RootPath(), &text));
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace kelvara::testing
