// Not built: the boundary check's own test, a file of unzip/ that makes a
// path call of its own, which the check must refuse.
#include <unistd.h>

#include <string>

void RemoveMember(const std::string& path) { ::unlink(path.c_str()); }
