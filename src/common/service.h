// The gateway's record of one resource: a database, a cache or a secrets
// pool. Every field is text exactly as the gateway listed it.
#pragma once

#include <string>

struct service {
  std::string ID;
  std::string Password;
  std::string DBUser;
  std::string DBName;
  std::string VMIP;

  friend bool operator==(const service&, const service&) = default;
};
