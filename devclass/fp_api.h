#pragma once
/* The USB board library calls the device-class module makes, and nothing more.
 * Declared here from what the module needs of them, so that the module builds against
 * either the board maker's library or our stand-in (okstandin/), whichever CMake links. */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct fp_board* fp_handle; /* opaque: one board connection */

fp_handle okFrontPanel_Construct(void);
void okFrontPanel_Destruct(fp_handle h);
int okFrontPanel_OpenBySerial(fp_handle h, const char* serial); /* 0: open */
int okFrontPanel_GetDeviceInfoWithSize(fp_handle h, void* info, unsigned int size);
int okFrontPanel_LoadDefaultPLLConfiguration(fp_handle h); /* 0: ok */
int okFrontPanel_ConfigureFPGA(fp_handle h, const char* bitfile); /* 0: ok */
int okFrontPanel_SetWireInValue(fp_handle h, int ep, unsigned int value, unsigned int mask);
int okFrontPanel_UpdateWireIns(fp_handle h);
int okFrontPanel_ActivateTriggerIn(fp_handle h, int ep, int bit); /* 0: ok */
int okFrontPanel_UpdateWireOuts(fp_handle h);
unsigned int okFrontPanel_GetWireOutValue(fp_handle h, int ep);
/* bytes read (>= 0) or a negative error; -2 is the time-out */
long okFrontPanel_ReadFromBlockPipeOut(fp_handle h, int ep, int block_size, long length,
                                       unsigned char* buffer);
int okFrontPanel_UpdateTriggerOuts(fp_handle h);
int okFrontPanel_IsTriggered(fp_handle h, int ep, unsigned int mask); /* 1: fired */

#ifdef __cplusplus
}
#endif
