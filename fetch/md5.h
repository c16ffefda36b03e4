// The MD5 digest of a download, to compare with the digest its index
// publishes: a check against a mirror or proxy that serves a stale, cut or
// substituted file, not against a forger (MD5 is broken for that). The
// hashing is the TLS library's; like every other call into it, it lives in
// tls_stream.cpp. Never throws but EOutOfMemory.
#ifndef FETCH_MD5_H_
#define FETCH_MD5_H_

#include <memory>
#include <string>
#include <string_view>

namespace fetch {

class Md5 {
 public:
  // Throws common::EOutOfMemory when the library cannot allocate.
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Adds `bytes` to what is digested.
  void Update(std::string_view bytes);
  // The digest of everything added, as 32 lower-case hexadecimal digits; ""
  // when the library cannot compute MD5 (a configuration that only allows
  // approved algorithms, say). Call once.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace fetch

#endif  // FETCH_MD5_H_
