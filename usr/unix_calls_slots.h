/* The result slots of the Unix-socket program and the kernel suite that reads them. */
#ifndef USR_UNIX_CALLS_SLOTS_H
#define USR_UNIX_CALLS_SLOTS_H

enum {
	UC_DONE = 0,
	UC_PAIR = 1,	      /* socketpair of a stream pair */
	UC_CMSG_LEN_RIGHTS = 2, /* the length field of the received SCM_RIGHTS header */
	UC_CMSG_LEN_CREDS = 3,  /* of the SCM_CREDENTIALS one */
	UC_CMSG_HDR = 4,	/* the size of a control-message header in this ABI */
	UC_SENDMSG = 5,	      /* bytes sendmsg took with descriptors, credentials and an odd message */
	UC_RECVMSG = 6,	      /* bytes recvmsg gave */
	UC_FD_READS = 7,      /* 1 when the received descriptor reads what the pipe was written */
	UC_CREDS_OK = 8,      /* 1 when pid, uid and gid are the sender's */
	UC_CONTROLLEN = 9,    /* the control length recvmsg wrote back */
	UC_BIND = 10,	      /* bind of an abstract name */
	UC_LISTEN = 11,
	UC_CONNECT = 12,
	UC_ACCEPT4 = 13,      /* 1 when accept4 gave a close-on-exec descriptor */
	UC_NAMELEN = 14,      /* getsockname's length of the accepted socket */
	UC_SENDMMSG = 15,     /* messages sendmmsg sent on a datagram pair */
	UC_RECVMMSG = 16,     /* messages recvmmsg took */
	UC_MMSG_LENS = 17,    /* 1 when every msg_len is right */
	UC_INQ = 18,	      /* SIOCINQ after a 300-byte write to a stream */
	UC_OUTQ_POSITIVE = 19, /* 1 when SIOCOUTQ counted the bytes still queued */
	UC_BAD_NAME = 20,     /* bind with an unmapped address */
	UC_BAD_LEN = 21,      /* bind with length 129 */
	UC_BAD_HDR = 22,      /* sendmsg with an unmapped header */
	UC_BAD_IOV = 23,      /* sendmsg with an unmapped vector */
	UC_BAD_CTL = 24,      /* sendmsg with an unmapped control buffer */
	UC_BAD_CMSG_LEN = 25, /* sendmsg with a control message shorter than its header */
	UC_BAD_RECV_HDR = 26, /* recvmsg with an unmapped header */
	UC_BAD_LOOPS = 27,    /* rounds of the bad calls done, each giving the same answers */
	UC_PAIRS_OK = 28,     /* stream pairs whose 1 MiB arrived with its checksum */
	UC_PAIR_STATUS = 29,  /* the first child that failed, with its status, or 0 */
};

#define UC_BAD_ROUNDS 1500

#endif
