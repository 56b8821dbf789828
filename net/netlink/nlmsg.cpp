/* The one message-building primitive of the netlink core: a header appended to a buffer. */
#include <ombri/nlmsg.h>
#include <ombri/export.h>

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
	int size = nlmsg_msg_size(len);
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb_put(skb, NLMSG_ALIGN((unsigned int)size));
	nlh->nlmsg_type = (u16)type;
	nlh->nlmsg_len = (u32)size;
	nlh->nlmsg_flags = (u16)flags;
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	// The payload is the caller's; only the alignment bytes behind it are cleared here.
	memset((char *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN((unsigned int)size) - (unsigned int)size);
	return nlh;
}
EXPORT_SYMBOL(__nlmsg_put);
