// kelvara-stamp-version FILE a.b.c.d: rewrites the version note of a built file in place, so that
// tests can make files of different versions. A build-tree tool; not installed.
#include <cstdio>

#include "platform/file_version.h"
#include "platform/file_version_internal.h"

int main(int argc, char** argv) {
  using namespace kelvara;
  FileVersion version;
  if (argc != 3 || !file_version_internal::ParseFileVersion(argv[2], &version)) {
    std::fprintf(stderr, "usage: kelvara-stamp-version FILE MAJOR.MINOR.BUILD.REVISION\n");
    return 2;
  }
  if (!file_version_internal::WriteFileVersion(argv[1], version)) {
    std::fprintf(stderr, "kelvara-stamp-version: %s has no version note or cannot be written\n", argv[1]);
    return 1;
  }
  return 0;
}
