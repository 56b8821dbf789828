/* Calls to the machine's host: the file operations a test image uses to reach files the
 * runner named. Each takes a block of unsigned longs; the answers follow the host's rules
 * (a handle or -1 for an open, the count of bytes NOT moved for a read or a write). */
#ifndef OMBRI_SEMIHOST_H
#define OMBRI_SEMIHOST_H

#include <asm/semihost.h>

#define SEMIHOST_SYS_OPEN 0x01  /* {name, mode, name length}: a handle, or -1 */
#define SEMIHOST_SYS_CLOSE 0x02 /* {handle}: 0, or -1 */
#define SEMIHOST_SYS_WRITE 0x05 /* {handle, buffer, length}: bytes not written */
#define SEMIHOST_SYS_READ 0x06  /* {handle, buffer, length}: bytes not read */
#define SEMIHOST_SYS_SEEK 0x0a  /* {handle, position}: 0, or negative */
#define SEMIHOST_SYS_FLEN 0x0c  /* {handle}: the file's length, or -1 */

/* Open modes, as the C library's fopen names them. */
#define SEMIHOST_OPEN_RB 1
#define SEMIHOST_OPEN_RPLUSB 3

#endif
