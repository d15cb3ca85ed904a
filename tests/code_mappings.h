// What /proc/self/maps says about the process's executable memory: every
// mapping that is writable and executable at once, and every writable view
// of a memory object that holds generated code, one line each.
#ifndef QUORLIN_TESTS_CODE_MAPPINGS_H
#define QUORLIN_TESTS_CODE_MAPPINGS_H

#include <fstream>
#include <sstream>
#include <string>

inline std::string codeMappingProblems() {
    std::ifstream maps("/proc/self/maps");
    if (!maps.is_open()) {
        return "/proc/self/maps cannot be read\n";
    }
    std::string problems;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        const bool writable = permissions.find('w') != std::string::npos;
        const bool executable = permissions.find('x') != std::string::npos;
        const bool code = line.find("quorlin-code") != std::string::npos;
        if (writable && (executable || code)) {
            problems += line + "\n";
        }
    }
    return problems;
}

#endif  // QUORLIN_TESTS_CODE_MAPPINGS_H
