/* The header a virtual network device's reader and writer put in front of each packet:
 * checksum and segmentation requests. Its 16-bit fields are little-endian. */
#ifndef UAPI_OMBRI_VIRTIO_NET_H
#define UAPI_OMBRI_VIRTIO_NET_H

#include <uapi/ombri/types.h>

#define VIRTIO_NET_HDR_F_NEEDS_CSUM 0x01
#define VIRTIO_NET_HDR_F_DATA_VALID 0x02

#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80

struct virtio_net_hdr {
	__u8 flags;
	__u8 gso_type;
	__le16 hdr_len;
	__le16 gso_size;
	__le16 csum_start;
	__le16 csum_offset;
};
_Static_assert(sizeof(struct virtio_net_hdr) == 10, "virtio_net_hdr");

#endif
