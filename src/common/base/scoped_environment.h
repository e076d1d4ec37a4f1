// The process environment replaced, for as long as its owner lives, by a
// table of entries of the owner's own; the old table is put back when the
// owner ends. For a library that reads its settings from the environment
// (libpq) and must be shown another one. Nothing else may read or change the
// environment while an owner lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

extern char** environ;

class scoped_environment {
 public:
  explicit scoped_environment(std::vector<std::string> entries)
      : entries_(std::move(entries)), saved_(environ) {
    for (std::string& entry : entries_) table_.push_back(entry.data());
    table_.push_back(nullptr);
    environ = table_.data();
  }
  ~scoped_environment() { environ = saved_; }
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

 private:
  std::vector<std::string> entries_;
  char** saved_;
  std::vector<char*> table_;
};
