/* Compiled with -std=c99 -pedantic -Werror: the client header must be C99 as it stands. */
#include <zor/client.h>

int zor_client_header_is_c99(void);

int zor_client_header_is_c99(void) {
    char out[16];
    zor_client* c = zor_client_connect(NULL, 1);
    int r = zor_client_call(c, "meta.inum", NULL, out, (int)sizeof out, 1);
    zor_client_close(c);
    return r;
}
