#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/timing.h"

namespace zor {
namespace test {

namespace {

// The program as execve needs it: a name without '/' found in PATH, as a shell would. A
// name found nowhere stays as it is, and execve's failure gives status 127.
std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = colon > at ? dirs.substr(at, colon - at) : ".";
        const std::string full = dir + "/" + name;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(full.c_str(), X_OK) == 0)
            return full;
        at = colon + 1;
    }
    return name;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
    run_result res;
    if (argv.empty()) return res;
    // Everything the child needs is made before fork: between fork and exec it only moves
    // descriptors.
    const std::string program = resolve(argv[0]);
    std::vector<std::string> env_s = environment_with(options.env);
    std::vector<std::string> argv_s = argv;
    std::vector<char*> args, envp;
    for (std::string& a : argv_s) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // out and err are pipes; the input is a socket pair, so that writing to a program that
    // stopped reading fails with EPIPE instead of raising SIGPIPE in the test.
    // failed carries execve's errno from a child that could not run the program; it closes
    // unread when the exec succeeds.
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1}, failed[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {out, err, in, failed}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    bool made = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(failed, O_CLOEXEC) == 0;
    if (made && !options.merge_stderr) made = ::pipe2(err, O_CLOEXEC) == 0;
    if (made && options.input)
        made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0;
    else if (made)
        made = (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
    if (!made) {
        close_all();
        return res;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        close_all();
        return res;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(options.merge_stderr ? out[1] : err[1], STDERR_FILENO);
        ::execve(program.c_str(), args.data(), envp.data());
        const int e = errno;
        ssize_t w = ::write(failed[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(failed[1]);
    // The exit status of a child that could not exec is not the whole story (a memory
    // checker that traces children replaces it with its own): the errno it sent says.
    int exec_errno = 0;
    ssize_t got_errno;
    while ((got_errno = ::read(failed[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got_errno == static_cast<ssize_t>(sizeof exec_errno)) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        close_all();
        res.status = 127;
        (options.merge_stderr ? res.out : res.err) =
            "cannot run " + program + ": " + std::strerror(exec_errno) + "\n";
        return res;
    }
    std::thread side;
    if (options.started) side = std::thread([&] { options.started(pid); });

    const auto deadline = deadline_after(options.limit_ms);
    const std::string input = options.input.value_or(std::string());
    size_t written = 0;
    if (in[1] >= 0 && input.empty()) ::shutdown(in[1], SHUT_WR);
    while ((out[0] >= 0 || err[0] >= 0) && ms_left(deadline) > 0) {
        const bool writing = in[1] >= 0 && written < input.size();
        pollfd p[3] = {
            {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {writing ? in[1] : -1, POLLOUT, 0}};
        const int n = ::poll(p, 3, ms_left(deadline));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0)
                (i ? res.err : res.out).append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(i ? err[0] : out[0]);
        }
        if (p[2].revents & (POLLOUT | POLLHUP | POLLERR)) {
            const ssize_t w = ::send(in[1], input.data() + written, input.size() - written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) written += static_cast<size_t>(w);
            // All of it given, or the program stopped reading: its input ends.
            if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
                written = input.size();
                ::shutdown(in[1], SHUT_WR);
            }
        }
    }
    // Its output is closed; it ends by the same deadline (a program that closed its
    // streams and kept running is killed as one that kept writing would be).
    int st = 0;
    pid_t waited = 0;
    if (out[0] < 0 && err[0] < 0) {
        while ((waited = ::waitpid(pid, &st, WNOHANG)) == 0 && ms_left(deadline) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (waited != pid) {
        res.timed_out = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    if (side.joinable()) side.join();
    close_all();
    res.status = WIFEXITED(st) && !res.timed_out ? WEXITSTATUS(st) : -1;
    return res;
}

std::string show(const run_result& r) {
    return "exit " + std::to_string(r.status) + (r.timed_out ? " (killed)" : "") +
           "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

}  // namespace test
}  // namespace zor
