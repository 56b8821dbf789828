/* The socket interface shared with user space: address families, socket types, the
 * socket-level option numbers and the control-message records that sendmsg and recvmsg
 * carry. Every record here has the size user programs compile against. */
#ifndef UAPI_OMBRI_SOCKET_H
#define UAPI_OMBRI_SOCKET_H

#include <uapi/ombri/types.h>

/* Fixes the numbers and byte layouts that socket calls pass between user programs and the kernel.
   An address starts with its family number, so a reader looks at sa_family before choosing the
   concrete address type. Ancillary data travels as a run of cmsghdr records, built and sized with
   the CMSG_ macros; the credentials, timestamp and extended-error records are payloads for such
   messages. Assertions pin most of the record sizes, so a changed field stops the build instead of
   silently breaking compiled programs. */
typedef unsigned short __kernel_sa_family_t;

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL AF_UNIX
#define AF_INET 2
#define AF_AX25 3
#define AF_IPX 4
#define AF_APPLETALK 5
#define AF_NETROM 6
#define AF_BRIDGE 7
#define AF_ATMPVC 8
#define AF_X25 9
#define AF_INET6 10
#define AF_ROSE 11
#define AF_DECnet 12
#define AF_KEY 15
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_ATMSVC 20
#define AF_RDS 21
#define AF_IRDA 23
#define AF_PPPOX 24
#define AF_LLC 26
#define AF_CAN 29
#define AF_TIPC 30
#define AF_BLUETOOTH 31
#define AF_IUCV 32
#define AF_RXRPC 33
#define AF_ISDN 34
#define AF_PHONET 35
#define AF_IEEE802154 36
#define AF_CAIF 37
#define AF_ALG 38
#define AF_NFC 39
#define AF_VSOCK 40
#define AF_KCM 41
#define AF_QIPCRTR 42
#define AF_SMC 43
#define AF_XDP 44
/* One past the highest family, so a table indexed by family needs AF_MAX entries; it has to move
   whenever a higher family is added. */
#define AF_MAX 45

#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_BRIDGE AF_BRIDGE
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define PF_RDS AF_RDS
#define PF_MAX AF_MAX

/* The generic view is 2 + 14 = 16 bytes. Longer addresses, such as IPv6 ones, overrun it, so
   buffers for an unknown family use sockaddr_storage instead. */
struct sockaddr {
	__kernel_sa_family_t sa_family;
	char sa_data[14];
};

/* Room for any family's address, aligned as the largest of them. */
#define _K_SS_MAXSIZE 128
struct __kernel_sockaddr_storage {
	union {
		struct {
			__kernel_sa_family_t ss_family;
			/* The family takes 2 of the 128 bytes, leaving 126 here. */
			char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
		};
		/* Holds no address data: the pointer member only raises the union's alignment, so the
		   buffer can be cast to any family's address type. */
		void *__align;
	};
};
#define sockaddr_storage __kernel_sockaddr_storage
static_assert(sizeof(struct __kernel_sockaddr_storage) == 128, "address buffer");

/* Socket types (the low four bits of socket()'s type). */
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
/* Separates the type from the flags or'ed into it: SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK is
   0x80801, and masking with 0xf gives back 1. A type must therefore stay below 16, and a flag must
   lie above these four bits. */
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

/* Message flags. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
/* Shares its bit with MSG_WAITFORONE, so the value alone doesn't tell which is meant; that depends
   on whether the call is receiving or sending. */
#define MSG_SENDPAGE_NOPOLICY 0x10000
#define MSG_SENDPAGE_NOTLAST 0x20000
#define MSG_BATCH 0x40000
#define MSG_ZEROCOPY 0x4000000
#define MSG_CMSG_CLOEXEC 0x40000000
/* Too large for a signed int, so this constant is unsigned while the flags above it are plain
   ints. */
#define MSG_CMSG_COMPAT 0x80000000

/* The socket level and its options. */
#define SOL_SOCKET 1
#define SOL_PACKET 263

#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_REUSEPORT 15
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO_OLD 20
#define SO_SNDTIMEO_OLD 21
#define SO_SECURITY_AUTHENTICATION 22
#define SO_SECURITY_ENCRYPTION_TRANSPORT 23
#define SO_SECURITY_ENCRYPTION_NETWORK 24
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
/* Can share the attach number because reading goes through getsockopt and attaching through
   setsockopt. */
#define SO_GET_FILTER SO_ATTACH_FILTER
#define SO_PEERNAME 28
#define SO_TIMESTAMP_OLD 29
#define SO_ACCEPTCONN 30
#define SO_PEERSEC 31
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS_OLD 35
#define SO_MARK 36
#define SO_TIMESTAMPING_OLD 37
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SCM_WIFI_STATUS SO_WIFI_STATUS
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_LOCK_FILTER 44
#define SO_SELECT_ERR_QUEUE 45
#define SO_BUSY_POLL 46
#define SO_MAX_PACING_RATE 47
#define SO_BPF_EXTENSIONS 48
#define SO_INCOMING_CPU 49
#define SO_ATTACH_BPF 50
#define SO_DETACH_BPF SO_DETACH_FILTER
#define SO_ATTACH_REUSEPORT_CBPF 51
#define SO_ATTACH_REUSEPORT_EBPF 52
#define SO_CNX_ADVICE 53
/* A control-message type that takes a number from the option sequence, so no option may reuse 54;
   the same holds for 58 below. */
#define SCM_TIMESTAMPING_OPT_STATS 54
#define SO_MEMINFO 55
#define SO_INCOMING_NAPI_ID 56
#define SO_COOKIE 57
#define SCM_TIMESTAMPING_PKTINFO 58
#define SO_PEERGROUPS 59
#define SO_ZEROCOPY 60
#define SO_TXTIME 61
#define SCM_TXTIME SO_TXTIME
#define SO_BINDTOIFINDEX 62
#define SO_TIMESTAMP_NEW 63
#define SO_TIMESTAMPNS_NEW 64
#define SO_TIMESTAMPING_NEW 65
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67
#define SO_DETACH_REUSEPORT_BPF 68

/* 64-bit programs: the plain names are the native forms. */
#define SO_TIMESTAMP SO_TIMESTAMP_OLD
#define SO_TIMESTAMPNS SO_TIMESTAMPNS_OLD
#define SO_TIMESTAMPING SO_TIMESTAMPING_OLD
#define SO_RCVTIMEO SO_RCVTIMEO_OLD
#define SO_SNDTIMEO SO_SNDTIMEO_OLD
/* The message type equals the option that turns the message on, here 29 by way of
   SO_TIMESTAMP_OLD. Defining it through the plain name keeps the two in step. */
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SCM_TIMESTAMPING SO_TIMESTAMPING

/* Control-message types of the socket level. */
#define SCM_RIGHTS 0x01
#define SCM_CREDENTIALS 0x02
#define SCM_SECURITY 0x03

/* The most descriptors one list of files in flight holds. */
#define SCM_MAX_FD 253

struct ucred {
	__u32 pid;
	__u32 uid;
	__u32 gid;
};
static_assert(sizeof(struct ucred) == 12, "credentials record");

/* The value of SO_LINGER; l_linger counts only while l_onoff is nonzero. */
struct linger {
	int l_onoff;
	int l_linger;
};
static_assert(sizeof(struct linger) == 8, "linger record");

struct sock_txtime {
	__s32 clockid;
	__u32 flags;
};
static_assert(sizeof(struct sock_txtime) == 8, "transmit-time record");
#define SOF_TXTIME_DEADLINE_MODE (1 << 0)
#define SOF_TXTIME_REPORT_ERRORS (1 << 1)
#define SOF_TXTIME_FLAGS_LAST SOF_TXTIME_REPORT_ERRORS
/* Covers each bit up to the last one: (2 - 1) | 2 is 3. This works only while
   SOF_TXTIME_FLAGS_LAST names the highest single-bit flag. */
#define SOF_TXTIME_FLAGS_MASK ((SOF_TXTIME_FLAGS_LAST - 1) | SOF_TXTIME_FLAGS_LAST)

/* The 64-bit time records of the _NEW options and timestamps. */
struct __kernel_sock_timeval {
	__s64 tv_sec;
	__s64 tv_usec;
};
static_assert(sizeof(struct __kernel_sock_timeval) == 16, "64-bit time value");
struct __kernel_old_timespec_sock {
	__s64 tv_sec;
	long tv_nsec;
};

/* The header before each control message's data; messages follow each other at 8-byte
 * steps. */
struct cmsghdr {
	/* Counts the header and the data but not the padding after them, so the next message starts at
	   this length rounded up by CMSG_ALIGN. */
	unsigned long cmsg_len;
	/* Selects the numbering cmsg_type belongs to; type 1 means SCM_RIGHTS only at SOL_SOCKET. */
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(struct cmsghdr) == 16, "control-message header");

#define __CMSG_ALIGN_TO sizeof(long)
/* Adding 7 and clearing the low three bits rounds up: 20 becomes 27, then 24, while 24 and 0 stay
   as they are. The step must be a power of two, and a length within 7 of the type's maximum wraps
   to 0, so lengths need a bound check first. */
#define CMSG_ALIGN(len) (((len) + __CMSG_ALIGN_TO - 1) & ~(__CMSG_ALIGN_TO - 1))
#define CMSG_DATA(cmsg) ((unsigned char *)((char *)(cmsg) + CMSG_ALIGN(sizeof(struct cmsghdr))))
/* The room a message takes in the buffer, trailing padding included; use it to size buffers, and
   CMSG_LEN to fill cmsg_len. Storing 24 instead of 20 for one 4-byte descriptor would make the
   data look 8 bytes long, enough for two. */
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))
static_assert(CMSG_ALIGN(1) == 8 && CMSG_LEN(4) == 20 && CMSG_SPACE(4) == 24, "8-byte alignment");

/* Timestamping flags (SO_TIMESTAMPING's value and the per-message settings). */
enum {
	SOF_TIMESTAMPING_TX_HARDWARE = (1 << 0),
	SOF_TIMESTAMPING_TX_SOFTWARE = (1 << 1),
	SOF_TIMESTAMPING_RX_HARDWARE = (1 << 2),
	SOF_TIMESTAMPING_RX_SOFTWARE = (1 << 3),
	/* Asks for software timestamps to be reported, whereas the TX and RX flags ask for them to be
	   taken; a program normally needs one of each kind. */
	SOF_TIMESTAMPING_SOFTWARE = (1 << 4),
	SOF_TIMESTAMPING_SYS_HARDWARE = (1 << 5),
	SOF_TIMESTAMPING_RAW_HARDWARE = (1 << 6),
	SOF_TIMESTAMPING_OPT_ID = (1 << 7),
	SOF_TIMESTAMPING_TX_SCHED = (1 << 8),
	SOF_TIMESTAMPING_TX_ACK = (1 << 9),
	SOF_TIMESTAMPING_OPT_CMSG = (1 << 10),
	SOF_TIMESTAMPING_OPT_TSONLY = (1 << 11),
	SOF_TIMESTAMPING_OPT_STATS = (1 << 12),
	SOF_TIMESTAMPING_OPT_PKTINFO = (1 << 13),
	SOF_TIMESTAMPING_OPT_TX_SWHW = (1 << 14),
	SOF_TIMESTAMPING_LAST = SOF_TIMESTAMPING_OPT_TX_SWHW,
	/* (0x4000 - 1) | 0x4000 gives 0x7fff. A new flag must also move SOF_TIMESTAMPING_LAST, or it
	   falls outside the mask. */
	SOF_TIMESTAMPING_MASK = (SOF_TIMESTAMPING_LAST - 1) | SOF_TIMESTAMPING_LAST,
};
/* The flags a single message may ask for. */
#define SOF_TIMESTAMPING_TX_RECORD_MASK                                                                     \
	(SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED |          \
	 SOF_TIMESTAMPING_TX_ACK)
static_assert(SOF_TIMESTAMPING_MASK == 0x7fff && SOF_TIMESTAMPING_TX_RECORD_MASK == 0x303, "timestamping bits");

/* The packet-information message of SOF_TIMESTAMPING_OPT_PKTINFO. */
struct scm_ts_pktinfo {
	__u32 if_index;
	__u32 pkt_length;
	__u32 reserved[2];
};
static_assert(sizeof(struct scm_ts_pktinfo) == 16, "packet-information message");

/* The extended error record of every error-queue report. */
struct sock_extended_err {
	__u32 ee_errno;
	/* Tells who produced the report, and so how ee_type, ee_code, ee_info and ee_data are to be
	   read. */
	__u8 ee_origin;
	__u8 ee_type;
	__u8 ee_code;
	__u8 ee_pad;
	__u32 ee_info;
	__u32 ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16, "extended error record");

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TXSTATUS 4
#define SO_EE_ORIGIN_ZEROCOPY 5
#define SO_EE_ORIGIN_TXTIME 6
#define SO_EE_CODE_ZEROCOPY_COPIED 1
/* Both names are 4, so a switch can't have a case for each. */
#define SO_EE_ORIGIN_TIMESTAMPING SO_EE_ORIGIN_TXSTATUS

/* Timestamp kinds in ee_info of a timestamp report. */
enum {
	SCM_TSTAMP_SND,
	SCM_TSTAMP_SCHED,
	SCM_TSTAMP_ACK,
};

/* The three timestamps of a timestamping message: software, (unused), raw hardware. */
struct scm_timestamping {
	struct {
		long tv_sec;
		long tv_nsec;
	} ts[3];
};
/* Matches scm_timestamping where long is 8 bytes; with a 4-byte long that one would shrink to 24
   bytes while this stays at 48. */
struct scm_timestamping64 {
	struct {
		__s64 tv_sec;
		__s64 tv_nsec;
	} ts[3];
};
static_assert(sizeof(struct scm_timestamping) == 48 && sizeof(struct scm_timestamping64) == 48, "timestamping");

/* The memory record of SO_MEMINFO, in this order. */
enum {
	SK_MEMINFO_RMEM_ALLOC,
	SK_MEMINFO_RCVBUF,
	SK_MEMINFO_WMEM_ALLOC,
	SK_MEMINFO_SNDBUF,
	SK_MEMINFO_FWD_ALLOC,
	SK_MEMINFO_WMEM_QUEUED,
	SK_MEMINFO_OPTMEM,
	SK_MEMINFO_BACKLOG,
	SK_MEMINFO_DROPS,
	/* The number of entries, 9. A new entry goes just before it, so that the existing indexes keep
	   their meaning. */
	SK_MEMINFO_VARS,
};

/* Shutdown directions. */
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* The calls of the multiplexed socketcall entry. */
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_SENDTO 10
#define SYS_RECV 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17
#define SYS_ACCEPT4 18
#define SYS_RECVMMSG 19
#define SYS_SENDMMSG 20

#endif
