/* The dummy device's start-up step and its count of devices made then. */
#ifndef OMBRI_DUMMY_NETDEV_H
#define OMBRI_DUMMY_NETDEV_H

#include <ombri/compiler.h>

__BEGIN_DECLS
/* Registers the "dummy" link kind and makes "numdummies" devices named dummy%d. */
int dummy_init_module(void);
extern int numdummies;
__END_DECLS

#endif
