/* Hardware types of network devices. */
#ifndef UAPI_OMBRI_IF_ARP_H
#define UAPI_OMBRI_IF_ARP_H

#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_AX25 3
#define ARPHRD_DLCI 15
#define ARPHRD_IEEE802 6
#define ARPHRD_INFINIBAND 32
#define ARPHRD_RAWIP 519
#define ARPHRD_TUNNEL 768
#define ARPHRD_TUNNEL6 769
#define ARPHRD_LOOPBACK 772
#define ARPHRD_SIT 776
#define ARPHRD_IPGRE 778
#define ARPHRD_FDDI 774
#define ARPHRD_PIMREG 779
#define ARPHRD_IP6GRE 823
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_VOID 0xFFFF


#include <uapi/ombri/socket.h>

/* ARP operations. */
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

/* The fixed part of an ARP packet; the addresses follow it. */
struct arphdr {
	__be16 ar_hrd;
	__be16 ar_pro;
	unsigned char ar_hln;
	unsigned char ar_pln;
	__be16 ar_op;
};

/* An entry as the SIOC[SGD]ARP ioctls pass it. */
struct arpreq {
	struct sockaddr arp_pa;
	struct sockaddr arp_ha;
	int arp_flags;
	struct sockaddr arp_netmask;
	char arp_dev[16];
};
#ifdef __cplusplus
static_assert(sizeof(struct arpreq) == 68, "arpreq");
#endif

#define ATF_COM 0x02	 /* completed */
#define ATF_PERM 0x04	 /* permanent */
#define ATF_PUBL 0x08	 /* published: a proxy entry */
#define ATF_USETRAILERS 0x10
#define ATF_NETMASK 0x20 /* a network proxy */
#define ATF_DONTPUB 0x40

#endif
