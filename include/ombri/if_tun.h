/* TUN/TAP for in-kernel users: a queue's socket and transmit ring, and the kinds of ring
 * entries (packets, and XDP frames tagged in bit 0). */
#ifndef OMBRI_IF_TUN_H
#define OMBRI_IF_TUN_H

#include <ombri/compiler.h>
#include <ombri/types.h>
#include <uapi/ombri/if_tun.h>

struct file;
struct socket;
struct ptr_ring;
struct xdp_frame;

#define TUN_XDP_FLAG 0x1UL

/* Control records of a queue socket's sendmsg. */
#define TUN_MSG_UBUF 1
#define TUN_MSG_PTR 2
struct tun_msg_ctl {
	unsigned short type;
	unsigned short num;
	void *ptr;
};

__BEGIN_DECLS
struct socket *tun_get_socket(struct file *file);
struct ptr_ring *tun_get_tx_ring(struct file *file);
bool tun_is_xdp_frame(void *ptr);
void *tun_xdp_to_ptr(struct xdp_frame *xdp);
struct xdp_frame *tun_ptr_to_xdp(void *ptr);
void tun_ptr_free(void *ptr);
/* Device-level start-up: the link kind, the device file and the notifier. */
int tun_init(void);
__END_DECLS

#endif
