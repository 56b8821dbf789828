/* Ethernet frame constants: header sizes and the protocol numbers (Ethertypes) that the
 * packet code tells apart. */
#ifndef UAPI_OMBRI_IF_ETHER_H
#define UAPI_OMBRI_IF_ETHER_H

#include <uapi/ombri/types.h>

#define ETH_ALEN 6
#define ETH_TLEN 2
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514

/* Values below this one in the type field are an 802.3 length, not a type. */
#define ETH_P_802_3_MIN 0x0600

#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848
#define ETH_P_8021AD 0x88A8
#define ETH_P_TEB 0x6558
#define ETH_P_FCOE 0x8906

/* Protocols of frames that carry no type field. */
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_SNAP 0x0005
#define ETH_P_TR_802_2 0x0011
/* Every protocol: what a packet tap asks for. */
#define ETH_P_ALL 0x0003
#define ETH_MIN_MTU 68

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_proto;
} __attribute__((packed));

#endif
