/* The UDP header, the UDP and UDP-Lite socket options and the encapsulation types. */
#ifndef UAPI_OMBRI_UDP_H
#define UAPI_OMBRI_UDP_H

#include <uapi/ombri/types.h>

struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};
static_assert(sizeof(struct udphdr) == 8, "UDP header");

/* Levels SOL_UDP (17) and SOL_UDPLITE (136). */
#define SOL_UDP 17
#define SOL_UDPLITE 136

#define UDP_CORK 1
#define UDP_ENCAP 100
#define UDP_NO_CHECK6_TX 101
#define UDP_NO_CHECK6_RX 102
#define UDP_SEGMENT 103
#define UDP_GRO 104

#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11

#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3
#define UDP_ENCAP_GTP0 4
#define UDP_ENCAP_GTP1U 5
#define UDP_ENCAP_RXRPC 6

#endif
