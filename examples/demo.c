/* Demo: asks the library for its version and shows a few error texts. */
#include <stdio.h>

#include "ztTDC.h"

int main(void) {
    int version[3] = {0, 0, 0};
    char text[64]; /* zt_get_err_msg writes up to 63 bytes */
    static const int codes[] = {0, -1, -5, -9, -10, -11, -17, -90, -9000, 4};
    size_t i;

    zt_tdc_config_get_library_version(version);
    printf("ztTDC library version %d.%d.%d\n", version[0], version[1], version[2]);

    printf("Error texts:\n");
    for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        zt_get_err_msg(codes[i], text);
        printf("  %6d  %s\n", codes[i], text);
    }

    /* No device is open yet: a call on a device handle answers -10. */
    {
        int status = 0;
        int rc = zt_tdc_get_status2(0, &status);
        zt_get_err_msg(rc, text);
        printf("Status of device 0 without initialisation: %d (%s)\n", rc, text);
    }
    return 0;
}
