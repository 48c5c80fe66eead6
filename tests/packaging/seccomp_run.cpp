// Runs a program under a system call filter of the caller's, as systemd's
// SystemCallFilter= sets one, for a test where no systemd is PID 1: the
// calls that CALLS names, one a line, are allowed, on this architecture
// alone (as the unit's SystemCallArchitectures=native), and any other call
// kills the process, where the unit's SystemCallErrorNumber= would fail it:
// so no call outside the filter can hide behind an error that the program
// takes in its stride. Names that libseccomp does not know on this
// architecture are skipped, as systemd skips them. The filter is loaded
// with no_new_privs, as NoNewPrivileges= does, and stays across exec.
//
// usage: seccomp-run CALLS PROGRAM [ARGUMENT]...
// Exit status: PROGRAM's; 125 when the filter cannot be set up or PROGRAM
// cannot be run.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int kSetupFailed = 125;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "seccomp-run: %s\n", message.c_str());
    return kSetupFailed;
}

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

// Allows each call that the file at path names, one a line, where this
// architecture knows it; false with a message when the file cannot be read
// or libseccomp refuses a call.
bool AllowCalls(scmp_filter_ctx filter, const char* path, std::string* error)
{
    std::ifstream calls(path);
    if (!calls) {
        *error = std::string("cannot read ") + path;
        return false;
    }
    for (std::string name; std::getline(calls, name);) {
        const int call = seccomp_syscall_resolve_name(name.c_str());
        if (name.empty() || call == __NR_SCMP_ERROR) {
            continue;
        }
        const int result = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
        if (result != 0) {
            *error = "cannot allow " + name + ": " + std::strerror(-result);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return Fail("usage: seccomp-run CALLS PROGRAM [ARGUMENT]...");
    }
    Filter filter(seccomp_init(SCMP_ACT_KILL_PROCESS), seccomp_release);
    if (filter == nullptr) {
        return Fail("seccomp_init failed");
    }
    std::string error;
    if (!AllowCalls(filter.get(), argv[1], &error)) {
        return Fail(error);
    }
    const int loaded = seccomp_load(filter.get());
    if (loaded != 0) {
        return Fail(std::string("seccomp_load: ") + std::strerror(-loaded));
    }
    execv(argv[2], argv + 2);
    return Fail(std::string("cannot run ") + argv[2] + ": " + std::strerror(errno));
}
