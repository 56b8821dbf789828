// SEOmbri's notices to user space: a switch of enforcing mode and each policy load, as one
// 20-byte netlink message to group 1 of protocol 7.
#include "objsec.h"

#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/printk.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>
#include <uapi/ombri/netlink.h>
#include <uapi/ombri/seombri_netlink.h>

// Each public notifier wraps its value in a four-byte payload for one shared sender, which builds
// the message and broadcasts it on the kernel socket that start-up creates. Until that socket
// exists, notices are dropped without an error.
static_assert(NLMSG_HDRLEN + sizeof(struct seonl_msg_setenforce) == 20, "a notice is 20 bytes");
static_assert(NLMSG_HDRLEN + sizeof(struct seonl_msg_policyload) == 20, "a notice is 20 bytes");

namespace {

struct sock *seonl;

// Allocates with GFP_USER, which may sleep, so callers must not hold a spinlock. The type decides
// how many bytes are read from data; an unknown type is a kernel bug.
void seonl_notify(int msgtype, const void *data)
{
	size_t len;
	switch (msgtype) {
	case SEONL_MSG_SETENFORCE:
		len = sizeof(struct seonl_msg_setenforce);
		break;
	case SEONL_MSG_POLICYLOAD:
		len = sizeof(struct seonl_msg_policyload);
		break;
	default:
		BUG();
		return;
	}
	if (!seonl)
		return;
	struct sk_buff *skb = nlmsg_new(len, GFP_USER);
	if (!skb)
		goto oom;
	{
		// The inner block ends nlh's scope before the oom label, as C++ forbids a goto past an
		// initialised variable.
		struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, msgtype, (int)len, 0);
		if (!nlh) {
			// The buffer is still ours here; netlink_broadcast below consumes it.
			kfree_skb(skb);
			goto oom;
		}
		memcpy(nlmsg_data(nlh), data, len);
	}
	NETLINK_CB(skb).dst_group = SEONLGRP_AVC;
	netlink_broadcast(seonl, skb, 0, SEONLGRP_AVC, GFP_USER);
	return;
oom:
	pr_err("SEOmbri:  OOM in %s\n", "seonl_notify");
}

} // namespace

void seonl_notify_setenforce(int val)
{
	struct seonl_msg_setenforce msg = {val};
	seonl_notify(SEONL_MSG_SETENFORCE, &msg);
}

void seonl_notify_policyload(u32 seqno)
{
	struct seonl_msg_policyload msg = {seqno};
	seonl_notify(SEONL_MSG_POLICYLOAD, &msg);
}

int seonl_init(void)
{
	if (!seombri_enabled_boot || !seombri_state.avc)
		return 0;
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = SEONLGRP_MAX;
	// Lets unprivileged processes listen to the group.
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	seonl = netlink_kernel_create(&init_net, NETLINK_SEOMBRI, &cfg);
	if (!seonl)
		panic("SEOmbri:  Cannot create netlink socket.");
	return 0;
}

__initcall(seonl_init);
