// Stands in for a new zorhost binary in the upgrade tests: writes what it inherited to
// ARGV0.mask and ends, so the upgrade fails and the old host serves on. Two lines: the
// SigBlk line of its /proc status (the signal mask it was started with), and
// "signalfds: N", the signal descriptors it holds open.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int, char** argv) {
    std::string blocked;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigBlk:", 0) == 0) blocked = line;
    int signalfds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[64] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == "anon_inode:[signalfd]")
                ++signalfds;
        }
        closedir(d);
    }
    const std::string path = std::string(argv[0]) + ".mask";
    {
        std::ofstream out(path + ".part");
        out << blocked << "\nsignalfds: " << signalfds << "\n";
    }
    return std::rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 1;
}
