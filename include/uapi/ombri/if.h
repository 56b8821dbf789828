/* Network interface names and flags shared with user space. */
#ifndef UAPI_OMBRI_IF_H
#define UAPI_OMBRI_IF_H

#include <uapi/ombri/socket.h>

/* An interface name with its terminating NUL. */
#define IFNAMSIZ 16
#define IFALIASZ 256

/* Interface flags. IFF_RUNNING, IFF_LOWER_UP and IFF_DORMANT are reported, never stored:
 * they follow the carrier and the operational state. */
#define IFF_UP (1U << 0)
#define IFF_BROADCAST (1U << 1)
#define IFF_DEBUG (1U << 2)
#define IFF_LOOPBACK (1U << 3)
#define IFF_POINTOPOINT (1U << 4)
#define IFF_NOTRAILERS (1U << 5)
#define IFF_RUNNING (1U << 6)
#define IFF_NOARP (1U << 7)
#define IFF_PROMISC (1U << 8)
#define IFF_ALLMULTI (1U << 9)
#define IFF_MASTER (1U << 10)
#define IFF_SLAVE (1U << 11)
#define IFF_MULTICAST (1U << 12)
#define IFF_PORTSEL (1U << 13)
#define IFF_AUTOMEDIA (1U << 14)
#define IFF_DYNAMIC (1U << 15)
#define IFF_LOWER_UP (1U << 16)
#define IFF_DORMANT (1U << 17)
#define IFF_ECHO (1U << 18)

/* A device's bus resources as old drivers take them from the command line. */
struct ifmap {
	unsigned long mem_start;
	unsigned long mem_end;
	unsigned short base_addr;
	unsigned char irq;
	unsigned char dma;
	unsigned char port;
};

/* Operational states (as in RFC 2863) and link modes. */
enum {
	IF_OPER_UNKNOWN,
	IF_OPER_NOTPRESENT,
	IF_OPER_DOWN,
	IF_OPER_LOWERLAYERDOWN,
	IF_OPER_TESTING,
	IF_OPER_DORMANT,
	IF_OPER_UP,
};
enum {
	IF_LINK_MODE_DEFAULT,
	IF_LINK_MODE_DORMANT,
};

/* An interface request: the name, then one of the values a request reads or sets. The
 * 32-bit form is 32 bytes (its memory map is 16). */
struct ifreq {
	union {
		char ifrn_name[IFNAMSIZ];
	} ifr_ifrn;
	union {
		struct sockaddr ifru_addr;
		struct sockaddr ifru_hwaddr;
		short ifru_flags;
		int ifru_ivalue;
		int ifru_mtu;
		struct ifmap ifru_map;
		char ifru_slave[IFNAMSIZ];
		char ifru_newname[IFNAMSIZ];
		void *ifru_data;
	} ifr_ifru;
};
#define ifr_name ifr_ifrn.ifrn_name
#define ifr_hwaddr ifr_ifru.ifru_hwaddr
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_addr
#define ifr_netmask ifr_ifru.ifru_addr
#define ifr_broadaddr ifr_ifru.ifru_addr
#define ifr_flags ifr_ifru.ifru_flags
#define ifr_ifindex ifr_ifru.ifru_ivalue
#define ifr_metric ifr_ifru.ifru_ivalue
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_qlen ifr_ifru.ifru_ivalue
#define ifr_map ifr_ifru.ifru_map
#define ifr_slave ifr_ifru.ifru_slave
#define ifr_newname ifr_ifru.ifru_newname
#define ifr_data ifr_ifru.ifru_data

/* The interface list of SIOCGIFCONF: the buffer's length in, the bytes used out. */
struct ifconf {
	int ifc_len;
	union {
		char *ifcu_buf;
		struct ifreq *ifcu_req;
	} ifc_ifcu;
};
#define ifc_buf ifc_ifcu.ifcu_buf
#define ifc_req ifc_ifcu.ifcu_req

#endif
