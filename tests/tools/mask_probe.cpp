// Stands in for a new zorhost binary in the upgrade tests: writes the SigBlk line of its
// own /proc status (the signal mask it was started with) to ARGV0.mask and ends, so the
// upgrade fails and the old host serves on.
#include <cstdio>
#include <fstream>
#include <string>

int main(int, char** argv) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const std::string path = std::string(argv[0]) + ".mask";
        {
            std::ofstream out(path + ".part");
            out << line << "\n";
        }
        std::rename((path + ".part").c_str(), path.c_str());
        return 0;
    }
    return 1;
}
