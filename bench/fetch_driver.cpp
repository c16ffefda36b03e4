// Benchmark driver: one fetch of a URL into a file with the program's own
// client. Usage: fetch_driver URL PATH. Exit status 0 when the exchange
// completed and the body was written, 1 when it did not complete, 2 when the
// file could not be written (class and message on stderr), 64 on a usage
// error.
#include <cstdio>

#include "common/errors.h"
#include "fetch/url_fetch.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: fetch_driver URL PATH\n", stderr);
    return 64;
  }
  try {
    fetch::InitTls();
    return fetch::FetchToFile(argv[1], argv[2]) ? 0 : 1;
  } catch (const common::Exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(e.ClassName().size()), e.ClassName().data(),
                 e.message().c_str());
    return 2;
  }
}
