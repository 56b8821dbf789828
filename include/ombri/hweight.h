/* Population counts: the software forms used when the CPU-specific path is not taken. */
#ifndef OMBRI_HWEIGHT_H
#define OMBRI_HWEIGHT_H

#include <ombri/types.h>

__BEGIN_DECLS
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
__END_DECLS

#endif
