/* Netlink attributes on the wire: a 4-byte header (length, type) and a payload padded to a
 * multiple of 4. Host byte order. */
#ifndef UAPI_OMBRI_NETLINK_H
#define UAPI_OMBRI_NETLINK_H

#include <uapi/ombri/types.h>

struct nlattr {
	__u16 nla_len;  /* header plus payload, without the padding */
	__u16 nla_type; /* type in bits 0-13, then the flags below */
};

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

#endif
