// The kept inputs of one fuzzer: the file names of its corpus folder below
// tests/fuzz, sorted so that a failure names the same input every run.
#pragma once
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fuzzsupport {

inline std::string corpusFolder(const char* name) {
    return std::string(VELDORAN_SOURCE_DIR) + "/tests/fuzz/" + name;
}

inline std::vector<std::string> corpusFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace fuzzsupport
