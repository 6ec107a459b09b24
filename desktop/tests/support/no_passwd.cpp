// Preloaded into the application to play a user that the user database does not know.
#include <errno.h>
#include <pwd.h>

extern "C" int getpwuid_r(uid_t, struct passwd*, char*, size_t, struct passwd** result) {
  *result = nullptr;
  return ENOENT;
}

extern "C" struct passwd* getpwuid(uid_t) {
  errno = ENOENT;
  return nullptr;
}
