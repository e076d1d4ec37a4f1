// Archives and copies made as the job and the push make them, for the
// cases that need one on disk or in the age format.
#pragma once

#include <time.h>

#include <string>

#include "common/base/age_format.h"

// Seals `content` in `dir` as the job does: the archive of `id` taken at
// `utc`, 0600, with its sidecar. Returns the archive's name.
std::string seal_archive(const std::string& dir, const std::string& id, const timespec& utc,
                         const std::string& content, const std::string& extension = ".dump");

// `plaintext` encrypted to `recipient` in the age format.
std::string age_encrypted(const age_recipient& recipient, const std::string& plaintext);
