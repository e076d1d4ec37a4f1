#include "common/base/status.h"

#include <cstring>

status status::from_errno(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return error(text);
}
