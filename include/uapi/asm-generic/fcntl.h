/* Open flags as user space passes them on this architecture. */
#ifndef _UAPI_ASM_GENERIC_FCNTL_H
#define _UAPI_ASM_GENERIC_FCNTL_H

/* The access mode is a number in the low two bits, not a flag: mask with O_ACCMODE and compare,
   because O_RDONLY is 0 and no bit test can find it. */
#define O_ACCMODE 00000003
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_DSYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_DIRECT 0x10000
#define O_LARGEFILE 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define __O_SYNC 0x100000
/* Contains O_DSYNC's bit, so test for full sync by comparing against the whole value, 0x101000. */
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
/* Includes O_DIRECTORY, so a test for O_TMPFILE must compare both bits, 0x404000. */
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)

#endif
