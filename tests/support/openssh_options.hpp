// The options the tests and benchmarks give OpenSSH's clients (`sftp`,
// `ssh`) for a node on 127.0.0.1: no configuration file, no host key
// check or record (each run's node has a new key), no prompts, only the key
// given with -i.
#pragma once

#include <string>
#include <vector>

namespace merva::tests {

inline std::vector<std::string> openssh_options() {
  return {"-F", "/dev/null",
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "BatchMode=yes",
          "-o", "IdentitiesOnly=yes",
          "-o", "LogLevel=ERROR",
          "-o", "ConnectTimeout=20"};
}

}  // namespace merva::tests
