/* The host port's answer to the host calls (arch/host/kernel/host_semihost.cpp): the same
 * operations and parameter blocks, served with the host's own open, lseek, read and write,
 * so the drivers that use them run unchanged over host files. */
#ifndef OMBRI_ASM_SEMIHOST_H
#define OMBRI_ASM_SEMIHOST_H

#ifdef __cplusplus
extern "C" {
#endif
long semihost_call(unsigned long op, unsigned long *block);
#ifdef __cplusplus
}
#endif

#endif
