// A directory of the benchmark's own, made fresh under a parent it names and removed with all it
// holds when the object goes, so that no run reads what an earlier one left.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace servicebench {

class TempDir {
public:
    TempDir(const std::string& parent, const std::string& stem) {
        std::string pattern = parent + "/" + stem + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + parent);
        path_ = name.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace servicebench
