// Protocol registration: each transport protocol's caches and its slot in the per-namespace
// in-use counters, the "protocols" file that lists them, and the stubs and forwards that
// families put in the operation slots they do not fill themselves.
#include <ombri/bitmap.h>
#include <ombri/export.h>
#include <ombri/kasprintf.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sock.h>

// Keeps every registered protocol on one list, which proto_register extends and proto_unregister
// shrinks. A mutex covers the list together with the bitmap of counter slots, and the seq_file
// callbacks hold it for a whole pass, so a listing never meets a half-removed entry. Registration
// creates the caches before the protocol becomes visible, and removal unlinks it before destroying
// them. The socket-level functions below either refuse the operation, turn a page send into a
// message send, or call through sk_prot.
LIST_HEAD(proto_list);

namespace {

DEFINE_MUTEX(proto_list_mutex);
// One bit for each counter slot, set while a protocol owns it. Changed only under
// proto_list_mutex.
DECLARE_BITMAP(proto_inuse_idx, PROTO_INUSE_NR);

// Takes the lowest free slot: with 0, 1 and 2 in use and 1 released, the next protocol gets 1. The
// caller must hold proto_list_mutex, or two protocols could find the same bit. As the last bit is
// never set, the search always finds a slot number inside the map.
int assign_proto_idx(struct proto *prot)
{
	prot->inuse_idx = (unsigned int)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
	// The last slot is never handed out: it marks a protocol that has none.
	if (unlikely(prot->inuse_idx == PROTO_INUSE_NR - 1)) {
		pr_err("sock: PROTO_INUSE_NR exhausted\n");
		return -ENOSPC;
	}
	set_bit(prot->inuse_idx, proto_inuse_idx);
	return 0;
}

// A protocol marked with the last slot owns no bit, so there is nothing to clear. The caller holds
// proto_list_mutex.
void release_proto_idx(struct proto *prot)
{
	if (prot->inuse_idx != PROTO_INUSE_NR - 1)
		clear_bit(prot->inuse_idx, proto_inuse_idx);
}

// Accepts a protocol without request socks and one whose setup stopped halfway, since freeing a
// null name or destroying a null cache does nothing. Clearing the pointers makes a repeated call
// harmless.
void req_prot_cleanup(struct request_sock_ops *rsk_prot)
{
	if (!rsk_prot)
		return;
	kfree(rsk_prot->slab_name);
	rsk_prot->slab_name = nullptr;
	kmem_cache_destroy(rsk_prot->slab);
	rsk_prot->slab = nullptr;
}

// Having no request sock operations counts as success. On failure the name may already be
// allocated; it is left for proto_register, which calls req_prot_cleanup on its error path.
int req_prot_init(const struct proto *prot)
{
	struct request_sock_ops *rsk_prot = prot->rsk_prot;
	if (!rsk_prot)
		return 0;
	rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
	if (!rsk_prot->slab_name)
		return -ENOMEM;
	rsk_prot->slab = kmem_cache_create(rsk_prot->slab_name, rsk_prot->obj_size, 0,
					   SLAB_ACCOUNT | prot->slab_flags, nullptr);
	if (!rsk_prot->slab) {
		pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
		return -ENOMEM;
	}
	return 0;
}

// The timewait counterpart of req_prot_cleanup, with the same tolerance for null and partly built
// state.
void tw_prot_cleanup(struct timewait_sock_ops *twsk_prot)
{
	if (!twsk_prot)
		return;
	kfree(twsk_prot->twsk_slab_name);
	twsk_prot->twsk_slab_name = nullptr;
	kmem_cache_destroy(twsk_prot->twsk_slab);
	twsk_prot->twsk_slab = nullptr;
}

} // namespace

// Builds up to three caches (sock, request sock, timewait sock), then takes a counter slot and
// joins the list. With alloc_slab 0 only the last two steps run. A failure undoes the earlier
// steps in reverse order through the labels at the end.
int proto_register(struct proto *prot, int alloc_slab)
{
	// Any failure while building the caches returns this code, whatever the helper reported; only
	// a failed slot assignment replaces it.
	int ret = -ENOBUFS;
	if (alloc_slab) {
		// useroffset and usersize name the part of each object that may be copied to or from user
		// space.
		prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0,
							SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT | prot->slab_flags,
							prot->useroffset, prot->usersize, nullptr);
		if (!prot->slab) {
			pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
			goto out;
		}
		// Goes to the request sock label even though that setup failed, because a name may be left
		// over from it.
		if (req_prot_init(prot))
			goto out_free_request_sock_slab;
		if (prot->twsk_prot) {
			prot->twsk_prot->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
			if (!prot->twsk_prot->twsk_slab_name)
				goto out_free_request_sock_slab;
			prot->twsk_prot->twsk_slab =
				kmem_cache_create(prot->twsk_prot->twsk_slab_name, prot->twsk_prot->twsk_obj_size, 0,
						  SLAB_ACCOUNT | prot->slab_flags, nullptr);
			if (!prot->twsk_prot->twsk_slab)
				goto out_free_timewait_sock_slab;
		}
	}

	// The caches are created before this point, so the mutex is not held across those allocations.
	// Slot and list entry are taken together under it.
	mutex_lock(&proto_list_mutex);
	ret = assign_proto_idx(prot);
	if (ret) {
		mutex_unlock(&proto_list_mutex);
		goto out_free_timewait_sock_slab;
	}
	list_add(&prot->node, &proto_list);
	mutex_unlock(&proto_list_mutex);
	return ret;

// The labels fall through from the newest resource to the oldest. Each checks alloc_slab, because
// a failed slot assignment also lands here when no caches were made.
out_free_timewait_sock_slab:
	if (alloc_slab)
		tw_prot_cleanup(prot->twsk_prot);
out_free_request_sock_slab:
	if (alloc_slab) {
		req_prot_cleanup(prot->rsk_prot);
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
out:
	return ret;
}
EXPORT_SYMBOL(proto_register);

void proto_unregister(struct proto *prot)
{
	// The slot is freed and the protocol unlinked before its caches go, so a reader of the list
	// cannot reach it during the teardown. The cleanup helpers cope with caches that were never
	// created.
	mutex_lock(&proto_list_mutex);
	release_proto_idx(prot);
	list_del(&prot->node);
	mutex_unlock(&proto_list_mutex);
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
	req_prot_cleanup(prot->rsk_prot);
	tw_prot_cleanup(prot->twsk_prot);
}
EXPORT_SYMBOL(proto_unregister);

// Asks for the module that can report on socks of a family, or of one protocol within it. Protocol
// 0 means the family as a whole, which must already be registered; otherwise the result is -ENOENT
// and no module is requested.
int sock_load_diag_module(int family, int protocol)
{
	if (!protocol) {
		if (!sock_is_registered(family))
			return -ENOENT;
		return request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, 4, family);
	}
	// No IPv4 protocol handler is registered before IPv4 lands.
	if (family == AF_INET && protocol != 255)
		return -ENOENT;
	return request_module("net-pf-%d-proto-%d-type-%d-%d", PF_NETLINK, 4, family, protocol);
}
EXPORT_SYMBOL(sock_load_diag_module);

/* ---- the "protocols" file ---- */

namespace {

// Takes the mutex that proto_seq_stop releases; seq_file calls stop after start even when start
// returns null. Position 0 yields the list head itself, which proto_seq_show turns into the
// heading line.
void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&proto_list_mutex);
	return seq_list_start_head(&proto_list, *pos);
}

void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

void proto_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&proto_list_mutex); }

char proto_method_implemented(const void *method) { return method == nullptr ? 'n' : 'y'; }
// A protocol without a memory counter shows -1, which keeps it apart from one that has a counter
// standing at 0.
long sock_prot_memory_allocated(struct proto *proto)
{
	return proto->memory_allocated != nullptr ? atomic_long_read(proto->memory_allocated) : -1L;
}
// "NI" marks a protocol that keeps no pressure flag, as opposed to "no" for one that has it and is
// not under pressure.
const char *sock_prot_memory_pressure(struct proto *proto)
{
	return proto->memory_pressure != nullptr ? (*proto->memory_pressure ? "yes" : "no") : "NI";
}

void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
	// The y/n columns must stay in the order of the two-letter headings in proto_seq_show, from cl
	// for close to em for enter_memory_pressure. Adding a method means changing the format, the
	// arguments and the heading together.
	seq_printf(seq,
		   "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
		   "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
		   proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
		   sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto), (unsigned int)proto->max_header,
		   proto->slab == nullptr ? "no" : "yes", module_name(proto->owner),
		   proto_method_implemented((const void *)proto->close),
		   proto_method_implemented((const void *)proto->connect),
		   proto_method_implemented((const void *)proto->disconnect),
		   proto_method_implemented((const void *)proto->accept),
		   proto_method_implemented((const void *)proto->ioctl), proto_method_implemented((const void *)proto->init),
		   proto_method_implemented((const void *)proto->destroy),
		   proto_method_implemented((const void *)proto->shutdown),
		   proto_method_implemented((const void *)proto->setsockopt),
		   proto_method_implemented((const void *)proto->getsockopt),
		   proto_method_implemented((const void *)proto->sendmsg),
		   proto_method_implemented((const void *)proto->recvmsg),
		   proto_method_implemented((const void *)proto->sendpage),
		   proto_method_implemented((const void *)proto->bind),
		   proto_method_implemented((const void *)proto->backlog_rcv),
		   proto_method_implemented((const void *)proto->hash),
		   proto_method_implemented((const void *)proto->unhash),
		   proto_method_implemented((const void *)proto->get_port),
		   proto_method_implemented((const void *)proto->enter_memory_pressure));
}

int proto_seq_show(struct seq_file *seq, void *v)
{
	// The list head is not part of any struct proto, so it must be caught here before list_entry
	// is applied to it.
	if (v == &proto_list)
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
	else
		proto_seq_printf(seq, list_entry((struct list_head *)v, struct proto, node));
	return 0;
}

const struct seq_operations proto_seq_ops = {
	.start = proto_seq_start,
	.stop = proto_seq_stop,
	.next = proto_seq_next,
	.show = proto_seq_show,
};

// Runs for each network namespace. The list of protocols is shared by all of them, but the sockets
// column is read from the namespace the file belongs to.
int proto_init_net(struct net *net)
{
	if (!proc_create_net_data("protocols", 0444, net->proc_net, &proto_seq_ops, sizeof(struct seq_net_private),
				  nullptr))
		return -ENOMEM;
	return 0;
}

void proto_exit_net(struct net *net) { remove_proc_entry("protocols", net->proc_net); }

struct pernet_operations proto_net_ops = {
	.init = proto_init_net,
	.exit = proto_exit_net,
};

} // namespace

// Registering the operations creates the file in the namespaces that already exist and in those
// made later.
int proto_proc_init(void) { return register_pernet_subsys(&proto_net_ops); }

/* ---- stubs for operation slots a family does not support ---- */

int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_bind);
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_connect);
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_socketpair);
int sock_no_accept(struct socket *, struct socket *, int, bool) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_accept);
int sock_no_getname(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_getname);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_ioctl);
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_listen);
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_shutdown);
int sock_no_setsockopt(struct socket *, int, int, struct sockopt_buf, unsigned int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_setsockopt);
int sock_no_getsockopt(struct socket *, int, int, struct sockopt_buf, struct sockopt_buf) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_getsockopt);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_sendmsg);
int sock_no_sendmsg_locked(struct sock *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_sendmsg_locked);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_recvmsg);
// Unlike the other stubs this returns -ENODEV, the usual mmap answer for a file that cannot be
// mapped.
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }
EXPORT_SYMBOL(sock_no_mmap);

// Fallback for families with no page send of their own: wraps the range in a one-element kvec and
// passes it to kernel_sendmsg, so the data takes the ordinary message path. The page needs a
// kernel address, since page_address only looks it up and creates no mapping.
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct msghdr msg = {};
	msg.msg_flags = (unsigned int)flags;
	char *kaddr = (char *)page_address(page);
	struct kvec iov = {kaddr + offset, size};
	return kernel_sendmsg(sock, &msg, &iov, 1, size);
}
EXPORT_SYMBOL(sock_no_sendpage);

// Same conversion for a caller that already holds the sock lock, hence the sock argument and the
// _locked send.
ssize_t sock_no_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct msghdr msg = {};
	msg.msg_flags = (unsigned int)flags;
	char *kaddr = (char *)page_address(page);
	struct kvec iov = {kaddr + offset, size};
	return kernel_sendmsg_locked(sk, &msg, &iov, 1, size);
}
EXPORT_SYMBOL(sock_no_sendpage_locked);

/* ---- forwards to the sock's protocol ---- */

int sock_common_getsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
			   struct sockopt_buf optlen)
{
	struct sock *sk = sock->sk;
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_getsockopt);

int compat_sock_common_getsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
				  struct sockopt_buf optlen)
{
	struct sock *sk = sock->sk;
	// The compat slot is optional; a protocol whose options look the same to 32-bit callers leaves
	// it null and gets the ordinary handler.
	if (sk->sk_prot->compat_getsockopt)
		return sk->sk_prot->compat_getsockopt(sk, level, optname, optval, optlen);
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_sock_common_getsockopt);

int sock_common_setsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
			   unsigned int optlen)
{
	struct sock *sk = sock->sk;
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_setsockopt);

int compat_sock_common_setsockopt(struct socket *sock, int level, int optname, struct sockopt_buf optval,
				  unsigned int optlen)
{
	struct sock *sk = sock->sk;
	// Falls back to the ordinary handler in the same way as the getsockopt forward.
	if (sk->sk_prot->compat_setsockopt)
		return sk->sk_prot->compat_setsockopt(sk, level, optname, optval, optlen);
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_sock_common_setsockopt);

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	// The protocol takes the non-blocking request as a separate argument, so MSG_DONTWAIT is split
	// off and removed from the remaining flags.
	int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	// The address length is passed on only after success, 0 bytes received included; on an error
	// msg_namelen keeps what the caller had there.
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}
EXPORT_SYMBOL(sock_common_recvmsg);
