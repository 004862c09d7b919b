/* Calls calc.add by name on a zor process from C and prints the answer.
 *   caller_c [ADDRESS]   (default: $ZOR_ADDRESS, else zorhost's default socket) */
#include <errno.h>
#include <stdio.h>
#include <zor/client.h>

int main(int argc, char** argv) {
    char out[256];
    int r;
    zor_client* c = zor_client_connect(argc > 1 ? argv[1] : NULL, 5000);
    if (!c) {
        /* The library says what failed; the hint is this program's. */
        int e = errno;
        fprintf(stderr, "caller_c: %s%s\n", zor_client_last_error(),
                e == ENOENT || e == ECONNREFUSED ? " (is zorhost running?)" : "");
        return 1;
    }
    r = zor_client_call(c, "calc.add", "a=2,b=3;", out, (int)sizeof out, 5000);
    zor_client_close(c);
    if (r < 0) {
        fprintf(stderr, "caller_c: %s\n", zor_client_last_error());
        return 1;
    }
    printf("calc.add a=2,b=3; -> %s\n", out);
    return 0;
}
