// Boot trees for the tests of the quillor command: copies of the shipped examples, or trees
// made on the spot, each in a fresh host directory removed at the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace quillor::testing {

class HostTree {
 public:
  HostTree() : dir_("cli-tree") {}
  // A copy of examples/NAME of the source tree.
  explicit HostTree(const std::string& example) : dir_("cli-tree") {
    std::filesystem::copy(std::filesystem::path(QUILLOR_SOURCE_DIR) / "examples" / example,
                          path(), std::filesystem::copy_options::recursive);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
  [[nodiscard]] std::string Root() const { return dir_.path().string(); }
  void Put(const std::string& file, const std::string& content) const {
    testing::WriteHostFile(dir_.path() / file, content);
  }
  [[nodiscard]] std::string Read(const std::string& file) const {
    return testing::ReadHostFile(dir_.path() / file);
  }

 private:
  testing::TempDir dir_;
};

inline std::vector<int> MessageNumbers(const nlohmann::json& boot) {
  std::vector<int> out;
  for (const auto& m : boot.at("messages")) out.push_back(m.at("number").get<int>());
  return out;
}

// The calls of one service, in order.
inline std::vector<nlohmann::json> CallsNamed(const nlohmann::json& boot, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& c : boot.at("serviceCalls"))
    if (c.at("name") == name) out.push_back(c);
  return out;
}

}  // namespace quillor::testing
