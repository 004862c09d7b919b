/* The records and result codes from C. */
#include <stdio.h>
#include <zor/types.h>

int main(void) {
    printf("c: %s %u\n", zor_result_name(ERR_NOT_FOUND), (unsigned)sizeof(plugin_info));
    return 0;
}
