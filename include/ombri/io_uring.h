/* The I/O ring's start-up: the request cache, made once at boot. */
#ifndef OMBRI_IO_URING_H
#define OMBRI_IO_URING_H

#include <ombri/compiler.h>

__BEGIN_DECLS
int io_uring_init(void);
__END_DECLS

#endif
