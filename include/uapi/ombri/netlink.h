/* Netlink on the wire: messages of a 16-byte header and a payload aligned to 4 bytes, the
 * error and acknowledgement message, the socket address, and attributes of a 4-byte header
 * (length, type) and a payload padded to a multiple of 4. Host byte order. */
#ifndef UAPI_OMBRI_NETLINK_H
#define UAPI_OMBRI_NETLINK_H

#include <uapi/ombri/types.h>

/* These definitions build and walk netlink buffers. Messages lie one after another, each an
   nlmsghdr and its payload, and attributes inside a payload repeat the scheme with nlattr. Length
   fields hold the unpadded size, so a step to the next item must round up. A walk tests NLMSG_OK,
   reads NLMSG_DATA, then moves on with NLMSG_NEXT, which also reduces the remaining length. */
struct nlattr {
	__u16 nla_len;  /* header plus payload, without the padding */
	__u16 nla_type; /* type in bits 0-13, then the flags below */
};

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO 4
/* Adding 3 and clearing the low two bits rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. */
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

#define NETLINK_ROUTE 0
#define NETLINK_UNUSED 1
#define NETLINK_USERSOCK 2
#define NETLINK_FIREWALL 3
#define NETLINK_SOCK_DIAG 4
#define NETLINK_NFLOG 5
#define NETLINK_XFRM 6
#define NETLINK_SEOMBRI 7
#define NETLINK_ISCSI 8
#define NETLINK_AUDIT 9
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_CONNECTOR 11
#define NETLINK_NETFILTER 12
#define NETLINK_IP6_FW 13
#define NETLINK_DNRTMSG 14
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define NETLINK_SCSITRANSPORT 18
#define NETLINK_ECRYPTFS 19
#define NETLINK_RDMA 20
#define NETLINK_CRYPTO 21
#define NETLINK_SMC 22
#define MAX_LINKS 32

struct sockaddr_nl {
	unsigned short nl_family; /* AF_NETLINK */
	unsigned short nl_pad;
	__u32 nl_pid;
	__u32 nl_groups;
};

struct nlmsghdr {
	__u32 nlmsg_len;
	__u16 nlmsg_type;
	__u16 nlmsg_flags;
	__u32 nlmsg_seq;
	__u32 nlmsg_pid;
};

#define NLM_F_REQUEST 0x01
#define NLM_F_MULTI 0x02
#define NLM_F_ACK 0x04
#define NLM_F_ECHO 0x08
#define NLM_F_DUMP_INTR 0x10
#define NLM_F_DUMP_FILTERED 0x20
/* GET requests */
#define NLM_F_ROOT 0x100
/* Bits from 0x100 up are reused by each kind of request, so read them only together with the
   message type: 0x200 is MATCH on a GET but EXCL on a NEW. */
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
/* NEW requests */
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800
/* DELETE requests */
#define NLM_F_NONREC 0x100
/* acknowledgements */
#define NLM_F_CAPPED 0x100
#define NLM_F_ACK_TLVS 0x200

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
/* For a 5-byte payload this gives 21, the value for nlmsg_len, while NLMSG_SPACE gives 24, the
   room taken in the buffer. */
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))
/* len must be a modifiable variable, since the macro subtracts the padded size from it before
   forming the next address. A last message without its trailing padding can take a signed len
   below zero, for example 21 - 24 = -3. */
#define NLMSG_NEXT(nlh, len) \
	((len) -= NLMSG_ALIGN((nlh)->nlmsg_len), (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
/* The order matters: the header must fit in len before nlmsg_len is read from it. Requiring
   nlmsg_len to cover the header makes NLMSG_NEXT move forward, and the int cast lets a negative
   signed len end the walk. */
#define NLMSG_OK(nlh, len) \
	((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
	 (nlh)->nlmsg_len <= (len))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
/* Types below 16 are control messages common to the protocols; each protocol numbers its own from
   here. */
#define NLMSG_MIN_TYPE 0x10

/* error is 0 for an acknowledgement and a negative errno for a failure. msg repeats the header of
   the request being answered, so the sender can match it by sequence number. */
struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};

enum nlmsgerr_attrs {
	NLMSGERR_ATTR_UNUSED,
	NLMSGERR_ATTR_MSG,
	NLMSGERR_ATTR_OFFS,
	NLMSGERR_ATTR_COOKIE,
	__NLMSGERR_ATTR_MAX,
	NLMSGERR_ATTR_MAX = __NLMSGERR_ATTR_MAX - 1
};

#define SOL_NETLINK 270

/* Socket options of level SOL_NETLINK. */
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_LISTEN_ALL_NSID 8
#define NETLINK_LIST_MEMBERSHIPS 9
#define NETLINK_CAP_ACK 10
#define NETLINK_EXT_ACK 11
#define NETLINK_GET_STRICT_CHK 12

struct nl_pktinfo {
	__u32 group;
};

#ifdef __cplusplus
static_assert(sizeof(struct nlmsghdr) == 16, "message header");
static_assert(sizeof(struct nlmsgerr) == 20, "error message");
static_assert(sizeof(struct sockaddr_nl) == 12, "netlink address");
#endif

#endif
