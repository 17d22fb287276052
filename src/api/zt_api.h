#pragma once
// Marks a function as part of the exported C interface. The library is built with hidden
// visibility, so only functions carrying this attribute (and matched by the version script)
// leave libztTDC.so.1. The public header defines the same macro.
#ifndef ZT_API
#define ZT_API __attribute__((visibility("default")))
#endif
