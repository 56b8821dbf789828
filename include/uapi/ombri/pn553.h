/* The NFC controller's node "pn553" and the eSE node "p73": the ioctls of the NFC service
 * and of the secure-element user, and the eSE access state they read. The argument is an
 * unsigned long passed by value, except for the state reads, which take the address of a
 * 32-bit word. */
#ifndef _UAPI_OMBRI_PN553_H
#define _UAPI_OMBRI_PN553_H

#include <uapi/ombri/ioctl.h>

#define PN544_MAGIC 0xE9

#define NFCC_IOC_NFC_PWR _IOW(PN544_MAGIC, 0x01, long)
#define PN61_SET_SPI_PWR _IOW(PN544_MAGIC, 0x02, long)
#define NFCC_IOC_GET_ESE_STATE _IOR(PN544_MAGIC, 0x03, long)
#define NFCC_IOC_WIRED_ACCESS _IOW(PN544_MAGIC, 0x04, long)
#define NFCC_IOC_SERVICE_PID _IOW(PN544_MAGIC, 0x05, long)
#define NFCC_IOC_ESE_LOCK _IOW(PN544_MAGIC, 0x06, long)
#define NFCC_IOC_PWR_SCHEME _IOW(PN544_MAGIC, 0x07, long)
#define NFCC_IOC_SVDD_DONE _IOW(PN544_MAGIC, 0x08, long)
#define NFCC_IOC_JCOP_DWNLD _IOW(PN544_MAGIC, 0x09, long)
#define NFCC_IOC_DWP_DONE _IOW(PN544_MAGIC, 0x0A, long)
#define NFCC_IOC_SECURE_TIMER _IOW(PN544_MAGIC, 0x0B, long)

/* The eSE node's requests, each run as the NFC node's request of the same meaning. */
#define P61_MAGIC 0xEA
#define ESE_IOC_SET_SPI_PWR _IOW(P61_MAGIC, 0x04, long)
#define ESE_IOC_GET_ESE_STATE _IOR(P61_MAGIC, 0x05, long)
#define ESE_IOC_ESE_LOCK _IOW(P61_MAGIC, 0x07, long)
#define ESE_IOC_PWR_SCHEME _IOW(P61_MAGIC, 0x08, long)
#define ESE_IOC_JCOP_DWNLD _IOW(P61_MAGIC, 0x09, long)
#define ESE_IOC_SECURE_TIMER _IOW(P61_MAGIC, 0x0A, long)

/* NFCC_IOC_NFC_PWR arguments. */
#define NFC_PWR_OFF 0
#define NFC_PWR_ON 1
#define NFC_PWR_FW_DWNLD 2
#define NFC_PWR_ESE_RESET 3
#define NFC_PWR_DWNLD_MODE 4

/* PN61_SET_SPI_PWR: the operation in the low four bits, and the bit that skips the
 * synchronisation with the NFC service. */
#define ESE_SPI_OFF 0
#define ESE_SPI_ON 1
#define ESE_SPI_RESET 2
#define ESE_SPI_PRIO_START 3
#define ESE_SPI_PRIO_END 4
#define ESE_SPI_RELEASE_LOCK 5
#define ESE_SPI_OP_MASK 0xF
#define ESE_SPI_NO_SYNC 0x10

/* NFCC_IOC_WIRED_ACCESS arguments. */
#define WIRED_ACCESS_DISABLE 0
#define WIRED_ACCESS_ENABLE 1
#define WIRED_ACCESS_RELEASE_LOCK 4
#define WIRED_ACCESS_ESE_PWR_HIGH 5
#define WIRED_ACCESS_ESE_PWR_LOW 6

/* NFCC_IOC_JCOP_DWNLD arguments. */
#define JCOP_DWNLD_INIT 0x8010
#define JCOP_DWNLD_START 0x8020
#define JCOP_SPI_DWNLD_COMPLETE 0x8040
#define JCOP_DWP_DWNLD_COMPLETE 0x8080

/* The eSE access state (NFCC_IOC_GET_ESE_STATE) and the request values signalled to the
 * NFC service. IDLE stands alone. */
#define ESE_ST_SVDD_SYNC_START 0x000001
#define ESE_ST_SVDD_SYNC_END 0x000002
#define ESE_ST_SPI_FAILED 0x000010
#define ESE_ST_IDLE 0x000100
#define ESE_ST_WIRED 0x000200
#define ESE_ST_SPI 0x000400
#define ESE_ST_NFC_DWNLD 0x000800
#define ESE_ST_SPI_PRIO 0x001000
#define ESE_ST_SPI_PRIO_END 0x002000
#define ESE_ST_SPI_END 0x004000
#define ESE_ST_JCOP_DWNLD 0x008000
#define ESE_ST_SECURE_MODE 0x100000

/* The real-time signal the NFC service receives, its code -1 (queued by a user) and the
 * request value as its integer. */
#define NFC_SERVICE_SIGNAL 44

#endif
