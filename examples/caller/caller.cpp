// Calls calc.add by name on a zor process and prints the answer.
//   caller [ADDRESS]   (default: $ZOR_ADDRESS, else zorhost's default socket)
#include <zor/client.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    // "" lets the library choose: $ZOR_ADDRESS, else the default socket.
    const std::string address = argc > 1 ? argv[1] : "";
    zor::client c;
    std::string err;
    if (c.connect(address, 5000, &err) != 0) {
        // The library says what failed; the hint is this program's.
        const bool nobody = errno == ENOENT || errno == ECONNREFUSED;
        std::fprintf(stderr, "caller: %s%s\n", err.c_str(), nobody ? " (is zorhost running?)" : "");
        return 1;
    }
    zor::reply r = c.call("calc.add", "a=2,b=3;", 5000);
    if (!r.ok()) {
        std::fprintf(stderr, "caller: %s\n",
                     r.from_peer ? zor_result_name(r.code) : r.message.c_str());
        return 1;
    }
    std::printf("calc.add a=2,b=3; -> %s\n", r.text.c_str());
    return 0;
}
