/*
 * Minimal C client that prints the library version and one result.
 */
#include <stdio.h>

#include <ztTDC.h>

int main(void) {
    int v[3] = {0, 0, 0};
    zt_tdc_config_get_library_version(v);
    printf("%d.%d.%d %d\n", v[0], v[1], v[2], zt_tdc_deinit2(-1));
    return 0;
}
