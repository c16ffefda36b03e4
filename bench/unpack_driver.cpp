// Benchmark driver: unpacks one ZIP archive with the program's own
// extractor. Usage: unpack_driver ARCHIVE OUTPUT_DIR. Exit status 0 when
// every member was written, 2 on an error (class and message on stderr),
// 64 on a usage error.
#include <cstdio>

#include "common/errors.h"
#include "unzip/archive_unpack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: unpack_driver ARCHIVE OUTPUT_DIR\n", stderr);
    return 64;
  }
  try {
    unzip::UnpackArchive(argv[1], argv[2]);
  } catch (const common::Exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(e.ClassName().size()), e.ClassName().data(),
                 e.message().c_str());
    return 2;
  }
  return 0;
}
