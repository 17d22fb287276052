#ifndef ZTTDC_H
#define ZTTDC_H
#endif
