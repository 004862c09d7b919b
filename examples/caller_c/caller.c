/* Calls calc.add by name on a zor process from C and prints the answer.
 *   caller_c [ADDRESS]   (default: $ZOR_ADDRESS, else zorhost's default socket) */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zor/client.h>

int main(int argc, char** argv) {
    char out[256];
    int r;
    zor_client* c = zor_client_connect(argc > 1 ? argv[1] : NULL, 5000);
    if (!c) {
        int e = errno;
        fprintf(stderr, "caller_c: cannot connect: %s%s\n", strerror(e),
                e == ENOENT || e == ECONNREFUSED ? " (is zorhost running?)" : "");
        return 1;
    }
    r = zor_client_call(c, "calc.add", "a=2,b=3;", out, (int)sizeof out, 5000);
    zor_client_close(c);
    if (r < 0) {
        const char* name = zor_result_name(r);
        fprintf(stderr, "caller_c: %s: %s\n", name ? name : "error", out);
        return 1;
    }
    printf("calc.add a=2,b=3; -> %s\n", out);
    return 0;
}
