// The tests that run a client as another user (nobody) need what they run to be reachable
// by that user: the folders on the way to the socket, and the client program with the
// library it loads. A build in a folder private to its user (a private temporary folder,
// a home folder of mode 0700) is not; those tests then skip and say why, instead of
// failing on a permission that is no fault of the code.
#ifndef ZOR_TESTS_TOOLS_OTHER_USER_H
#define ZOR_TESTS_TOOLS_OTHER_USER_H

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zor_host_test {

// "" when a process of uid/gid can search every folder of `folders` (and those above them)
// and, when program is not empty, run `program --version`; else what it cannot reach.
// Forks a child that drops to the user, so the kernel's own checks decide; needs root.
inline std::string unreachable_for(uid_t uid, gid_t gid, const std::vector<std::string>& folders,
                                   const std::string& program) {
    pid_t child = fork();
    if (child < 0) return "cannot fork to check";
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        for (size_t i = 0; i < folders.size(); ++i)
            if (access(folders[i].c_str(), X_OK) != 0) _exit(static_cast<int>(1 + i));
        if (program.empty()) _exit(0);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        _exit(99);
    }
    int st = 0;
    if (waitpid(child, &st, 0) != child || !WIFEXITED(st)) return "the check did not finish";
    const int code = WEXITSTATUS(st);
    if (code == 0) return "";
    if (code == 100) return "cannot become uid " + std::to_string(uid);
    if (code >= 1 && static_cast<size_t>(code) <= folders.size())
        return "uid " + std::to_string(uid) + " cannot reach the folder " + folders[code - 1];
    return "uid " + std::to_string(uid) + " cannot run " + program + " (exit " +
           std::to_string(code) + "): the build folder is not open to it";
}

}  // namespace zor_host_test

#endif
