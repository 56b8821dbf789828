/* Hardware types of network devices. */
#ifndef UAPI_OMBRI_IF_ARP_H
#define UAPI_OMBRI_IF_ARP_H

#define ARPHRD_ETHER 1
#define ARPHRD_INFINIBAND 32
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_VOID 0xFFFF

#endif
