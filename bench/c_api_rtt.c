/* zor_c_api_rtt: round trips through the C interface (zor_client_call by name, blocking),
 * the way a C program calls: echo.echo with a 15-character text, each reply checked.
 *
 *   zor_c_api_rtt ADDRESS [ITERATIONS] [SYSTEM]
 *
 * Prints "RESULT system=SYSTEM rtt_p50_us=... rtt_p99_us=..." after a warm-up; exits 2 on
 * a wrong reply, and when a shm: address stayed on the socket. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zor/client.h>

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int one_call(zor_client* c, long i) {
    char text[24], out[64];  // 15 characters, room for a sign the compiler cannot rule out
    snprintf(text, sizeof text, "p%08ld......", i % 100000000);
    const int r = zor_client_call(c, "echo.echo", text, out, (int)sizeof out, 5000);
    if (r < 0 || strcmp(out, text) != 0) {
        fprintf(stderr, "FATAL: call %ld: %d %s\n", i, r, zor_client_last_error());
        return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: zor_c_api_rtt ADDRESS [ITERATIONS] [SYSTEM]\n");
        return 2;
    }
    const long iters = argc > 2 ? atol(argv[2]) : 20000;
    const char* system = argc > 3 ? argv[3] : "c_api";
    if (iters < 1) return 2;
    zor_client* c = zor_client_connect(argv[1], 5000);
    if (!c) {
        fprintf(stderr, "FATAL: %s\n", zor_client_last_error());
        return 2;
    }
    if (strncmp(argv[1], "shm:", 4) == 0 && strcmp(zor_client_data_path(c), "shm") != 0) {
        fprintf(stderr, "FATAL: %s stayed on the socket\n", argv[1]);
        return 2;
    }
    double* rtt = malloc(sizeof(double) * (size_t)iters);
    if (!rtt) return 2;
    for (long i = 0; i < 2000; ++i)
        if (one_call(c, i) < 0) return 2;
    for (long i = 0; i < iters; ++i) {
        const double t0 = now_us();
        if (one_call(c, i) < 0) return 2;
        rtt[i] = now_us() - t0;
    }
    qsort(rtt, (size_t)iters, sizeof(double), by_value);
    printf("RESULT system=%s rtt_p50_us=%.2f rtt_p99_us=%.2f\n", system, rtt[iters / 2],
           rtt[(iters * 99) / 100]);
    free(rtt);
    zor_client_close(c);
    return 0;
}
