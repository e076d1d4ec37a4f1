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

// The record's fields in the order the gateway's member names list them:
// "id", "password", "db_user", "db_name", "vm_ip".
inline constexpr std::string service::*service_fields[] = {
    &service::ID, &service::Password, &service::DBUser, &service::DBName, &service::VMIP};
