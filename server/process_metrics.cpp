#include "server/process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The fields of /proc/self/stat after the command's name, which may hold
// spaces and parentheses itself: the first is field 3 of proc(5), the state.
std::vector<std::string> StatFields()
{
    std::ifstream file("/proc/self/stat");
    std::string line;
    std::getline(file, line);
    const std::size_t nameEnd = line.rfind(')');
    std::vector<std::string> fields;
    if (nameEnd == std::string::npos) {
        return fields;
    }
    std::istringstream words(line.substr(nameEnd + 1));
    for (std::string word; words >> word;) {
        fields.push_back(word);
    }
    return fields;
}

// Field number (as proc(5) counts them, from 1) of /proc/self/stat.
std::optional<uint64_t> StatField(const std::vector<std::string>& fields, std::size_t number)
{
    const std::size_t index = number - 3;
    if (index >= fields.size()) {
        return std::nullopt;
    }
    try {
        return std::stoull(fields[index]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The soft limit of "Max open files" in /proc/self/limits; none when it is
// "unlimited" or cannot be read.
std::optional<uint64_t> SoftDescriptorLimit()
{
    std::ifstream file("/proc/self/limits");
    const std::string prefix = "Max open files";
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        try {
            return std::stoull(line.substr(prefix.size()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The entries of /proc/self/fd, less the descriptor that reads them.
std::optional<uint64_t> OpenDescriptors()
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return std::nullopt;
    }
    const std::string own = std::to_string(dirfd(directory));
    uint64_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        count += name != "." && name != ".." && name != own ? 1 : 0;
    }
    closedir(directory);
    return count;
}

}  // namespace

ProcessStats ReadProcessStats()
{
    ProcessStats stats;
    const std::vector<std::string> fields = StatFields();
    // proc(5): utime 14 and stime 15 in clock ticks, rss 24 in pages.
    const std::optional<uint64_t> user = StatField(fields, 14);
    const std::optional<uint64_t> system = StatField(fields, 15);
    const long ticks = sysconf(_SC_CLK_TCK);
    if (user && system && ticks > 0) {
        stats.cpuSeconds = static_cast<double>(*user + *system) / static_cast<double>(ticks);
    }
    const std::optional<uint64_t> pages = StatField(fields, 24);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages && pageSize > 0) {
        stats.residentBytes = *pages * static_cast<uint64_t>(pageSize);
    }
    stats.openFds = OpenDescriptors();
    stats.maxFds = SoftDescriptorLimit();
    return stats;
}
