// The socket layer: the family table, socket creation and release, sockfs (the internal file
// system whose inodes hold the sockets), the socket file's operations, the in-kernel socket
// calls, and receive timestamps as control messages.
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/mount.h>
#include <ombri/net.h>
#include <ombri/path.h>
#include <ombri/nsproxy.h>
#include <ombri/poll.h>
#include <ombri/proc_fs.h>
#include <ombri/printk.h>
#include <ombri/pseudo_fs.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/socket_calls.h>
#include <ombri/splice.h>
#include <ombri/timekeeping.h>
#include <ombri/xattr.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/sockios.h>

// Keeps sockets as inodes of an internal mount and passes the work on them to the operations a
// protocol family attaches. Creation reads the family table under RCU, pins the family's module
// while it fills in the socket, then swaps that hold for one on the module of the socket's
// operations, which release drops. Giving a socket a file hands ownership to that file, and
// closing it ends the socket. File operations and in-kernel calls both finish in sock->ops. The
// mount must be set up before the first socket is allocated.
struct kmem_cache *sock_inode_cachep;
struct vfsmount *sock_mnt;

/* ---- the family table ---- */

namespace {
// Orders the writers of the table; look-ups go through RCU or merely test the pointer for null.
DEFINE_SPINLOCK(net_family_lock);
const struct net_proto_family *sock_family_table[NPROTO];

// Family numbers are chosen by whoever calls socket(), so a negative one must be refused as
// firmly as one past the table's end before it indexes anything.
inline bool family_in_table(int family) { return family >= 0 && family < NPROTO; }
} // namespace

// The family number is the slot, and a slot already taken gives -EEXIST instead of being replaced.
// Just the pointer is stored, so ops must stay valid until sock_unregister has returned.
int sock_register(const struct net_proto_family *ops)
{
	if (!family_in_table(ops->family)) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	int err;
	spin_lock(&net_family_lock);
	if (rcu_dereference_protected(sock_family_table[ops->family], lockdep_is_held(&net_family_lock))) {
		err = -EEXIST;
	} else {
		// Publishes the pointer after the contents of ops, so a look-up in __sock_create can't
		// meet a half-filled family.
		rcu_assign_pointer(sock_family_table[ops->family], ops);
		err = 0;
	}
	spin_unlock(&net_family_lock);
	if (!err)
		pr_info("NET: Registered protocol family %d\n", ops->family);
	return err;
}
EXPORT_SYMBOL(sock_register);

// A number outside the table is a caller's bug and stops the kernel here, where sock_register
// would return an error.
void sock_unregister(int family)
{
	BUG_ON(!family_in_table(family));
	spin_lock(&net_family_lock);
	RCU_INIT_POINTER(sock_family_table[family], nullptr);
	spin_unlock(&net_family_lock);
	// Look-ups that still saw the old pointer finish their read section, including their try for
	// the module reference, before this returns.
	synchronize_rcu();
	pr_info("NET: Unregistered protocol family %d\n", family);
}
EXPORT_SYMBOL(sock_unregister);

// The pointer is tested but not followed, so no RCU read lock is needed. The answer may be out of
// date as soon as it is given.
bool sock_is_registered(int family)
{
	return family_in_table(family) && rcu_access_pointer(sock_family_table[family]);
}

/* ---- sockfs ---- */

namespace {

// Socket and inode share one slab object, so they come and go together. Returning the embedded
// inode is enough, since container_of leads back to the whole.
struct inode *sock_alloc_inode(struct super_block *sb)
{
	struct socket_alloc *ei = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	// The constructor init_once prepares the inode part alone, and a reused object holds what its
	// last user left, so the socket part is reset on each allocation. A null ops, for one, tells
	// __sock_release that no family is attached.
	init_waitqueue_head(&ei->socket.wq.wait);
	ei->socket.wq.fasync_list = nullptr;
	ei->socket.wq.flags = 0;
	ei->socket.state = SS_UNCONNECTED;
	ei->socket.flags = 0;
	ei->socket.ops = nullptr;
	ei->socket.sk = nullptr;
	ei->socket.file = nullptr;
	return &ei->vfs_inode;
}

void sock_free_inode(struct inode *inode)
{
	kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_alloc, vfs_inode));
}

// Slab constructor: it runs when the cache sets up an object, not on each allocation, so it may
// establish only state that a freed inode still has.
void init_once(void *foo)
{
	struct socket_alloc *ei = (struct socket_alloc *)foo;
	inode_init_once(&ei->vfs_inode);
}

const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.free_inode = sock_free_inode,
	.statfs = simple_statfs,
};

// The name is built on demand from the inode number: inode 12345 reads as socket:[12345].
char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", d_inode(dentry)->i_ino);
}

const struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};

#define XATTR_NAME_SOCKPROTONAME "system.sockprotoname"

// Returns the dentry's name, which sock_alloc_file chose. The length counts the closing NUL, so
// "TCP" gives 4, and a 3-byte buffer gets -ERANGE. A null value asks for the size alone.
int sockfs_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		     const char *suffix, void *value, size_t size)
{
	if (value) {
		if (dentry->d_name.len + 1 > size)
			return -ERANGE;
		memcpy(value, dentry->d_name.name, dentry->d_name.len + 1);
	}
	return (int)dentry->d_name.len + 1;
}

const struct xattr_handler sockfs_xattr_handler = {
	.name = XATTR_NAME_SOCKPROTONAME,
	.get = sockfs_xattr_get,
};

int sockfs_security_xattr_set(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			      const char *suffix, const void *value, size_t size, int flags)
{
	// The security module keeps its own labels; nothing is stored here.
	return -EAGAIN;
}

// Matched by prefix, so it covers the attribute names of the security namespace, while the handler
// above answers to one exact name.
const struct xattr_handler sockfs_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.set = sockfs_security_xattr_set,
};

// The xattr code walks this list up to the null entry.
const struct xattr_handler *sockfs_xattr_handlers[] = {
	&sockfs_xattr_handler,
	&sockfs_security_xattr_handler,
	nullptr,
};

// Supplying sockfs_ops here is what makes an inode of this mount part of a struct socket_alloc, on
// which SOCKET_I depends.
int sockfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, SOCKFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &sockfs_ops;
	ctx->dops = &sockfs_dentry_operations;
	ctx->xattr = sockfs_xattr_handlers;
	return 0;
}

struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.init_fs_context = sockfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Lists the security module's names first, then the protocol name's attribute. With a null buffer
// nothing is copied and the sum is the room needed: 17 bytes from the security module plus 21 for
// the string give 38.
ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	ssize_t len = security_inode_listsecurity(d_inode(dentry), buffer, size);
	if (len < 0)
		return len;
	ssize_t used = len;
	if (buffer) {
		if ((size_t)used > size)
			return -ERANGE;
		buffer += len;
	}
	// sizeof counts the NUL, which separates the entries of the list.
	len = (ssize_t)sizeof(XATTR_NAME_SOCKPROTONAME);
	used += len;
	if (buffer) {
		if ((size_t)used > size)
			return -ERANGE;
		memcpy(buffer, XATTR_NAME_SOCKPROTONAME, (size_t)len);
	}
	return used;
}

// The sock keeps a copy of the owner in sk_uid, so a change of owner on the inode must be carried
// over. With no sock attached the result is -ENOENT.
int sockfs_setattr(struct dentry *dentry, struct iattr *iattr)
{
	int err = simple_setattr(dentry, iattr);
	if (!err && (iattr->ia_valid & ATTR_UID)) {
		struct socket *sock = SOCKET_I(d_inode(dentry));
		if (sock->sk)
			sock->sk->sk_uid = iattr->ia_uid;
		else
			err = -ENOENT;
	}
	return err;
}

const struct inode_operations sockfs_inode_ops = {
	.setattr = sockfs_setattr,
	.listxattr = sockfs_listxattr,
};

} // namespace

// The inode cache and the internal mount; a missing cache leaves no way to make a socket.
int sock_fs_setup(void)
{
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD |
						      SLAB_ACCOUNT | SLAB_PANIC,
					      init_once);
	BUG_ON(!sock_inode_cachep);
	int err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	// The type has to be registered before it can be mounted. If the mount fails, the registration
	// is taken back and sock_mnt becomes null rather than holding an error pointer.
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		err = (int)PTR_ERR(sock_mnt);
		sock_mnt = nullptr;
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	return 0;
}

// Gives a bare socket with neither ops nor sock. Until a file is attached the caller owns it and
// ends it with sock_release. sock_fs_setup must have succeeded first, since sock_mnt is followed
// here.
struct socket *sock_alloc(void)
{
	struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	struct socket *sock = SOCKET_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFSOCK | S_IRWXUGO;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_op = &sockfs_inode_ops;
	// Lets the generic xattr code use the superblock's handlers; the inode operations themselves
	// supply just the listing.
	inode->i_opflags |= IOP_XATTR;
	return sock;
}
EXPORT_SYMBOL(sock_alloc);

namespace {
// Ends the family's side first and the inode's after it. The close path passes the inode so that
// its lock keeps sockfs_setattr away while sk goes; sock_release passes null.
void __sock_release(struct socket *sock, struct inode *inode)
{
	if (sock->ops) {
		// Kept aside because ops is cleared before the put. The release function lives in this
		// module, so the reference may go only after that function has returned.
		struct module *owner = sock->ops->owner;
		if (inode)
			inode_lock(inode);
		sock->ops->release(sock);
		sock->sk = nullptr;
		if (inode)
			inode_unlock(inode);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->wq.fasync_list)
		pr_err("%s: fasync list not empty!\n", "__sock_release");
	// Without a file the inode reference is the socket's own and is dropped here, and the socket's
	// memory may go with it. With a file, the file's dentry holds the inode, so just the back
	// pointer is cleared.
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}
} // namespace

void sock_release(struct socket *sock) { __sock_release(sock, nullptr); }
EXPORT_SYMBOL(sock_release);

// Takes over the socket whatever the outcome: on success the file owns it, and on failure it has
// been released already, so the caller must not release it again. A null dname is replaced by the
// protocol's name when a sock is attached.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	if (!dname)
		dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
	// Of the flags just O_NONBLOCK reaches the file. Close-on-exec belongs to the descriptor and
	// is set where that is reserved.
	struct file *file = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname, O_RDWR | (flags & O_NONBLOCK),
					      &sockfs_file_ops);
	if (IS_ERR(file)) {
		sock_release(sock);
		return file;
	}
	sock->file = file;
	file->private_data = sock;
	return file;
}
EXPORT_SYMBOL(sock_alloc_file);

// The address of the operations table marks a socket file, and only then may private_data be read
// as a socket. *err is written on failure alone. No reference is taken, so the caller must hold
// the file.
struct socket *sock_from_file(struct file *file, int *err)
{
	if (file->f_op == &sockfs_file_ops)
		return (struct socket *)file->private_data;
	*err = -ENOTSOCK;
	return nullptr;
}
EXPORT_SYMBOL(sock_from_file);

// On success the reference from fget stays with the caller, who gives it back by an fput of
// sock->file. A closed descriptor gives -EBADF; an open one of another kind gives -ENOTSOCK and is
// put at once.
struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget((unsigned int)fd);
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file, err);
	if (!sock)
		fput(file);
	return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

/* ---- creation ---- */

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;

	// Packet sockets asked for through PF_INET are moved to PF_PACKET before the security hook, so
	// the hook and the module request both see the family that will serve the call.
	if (family == PF_INET && type == SOCK_PACKET) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = PF_PACKET;
	}

	// Asked before anything is allocated, so a refusal has nothing to undo.
	int err = security_socket_create(family, type, protocol, kern);
	if (err)
		return err;

	struct socket *sock = sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			pr_warn("socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;

	// Loading a module can sleep, so it is tried outside the RCU section. Its result is ignored
	// because the look-up below decides; for family 10 the name asked for is net-pf-10.
	if (!rcu_access_pointer(sock_family_table[family]))
		request_module("net-pf-%d", family);

	// The module must be pinned inside the read section: sock_unregister waits for such sections,
	// so the family can't go away between the read and the pin.
	rcu_read_lock();
	const struct net_proto_family *pf = rcu_dereference(sock_family_table[family]);
	err = -EAFNOSUPPORT;
	if (!pf || !try_module_get(pf->owner)) {
		rcu_read_unlock();
		goto out_release;
	}
	rcu_read_unlock();

	// The RCU lock is gone by now, because create may sleep; the reference on pf->owner keeps its
	// code loaded. On success the family has set sock->ops.
	err = pf->create(net, sock, protocol, kern);
	if (err < 0)
		goto out_module_put;

	// The operations may live in another module than the family. This second reference belongs to
	// the socket until __sock_release puts it, while the family's was needed for create alone.
	if (!try_module_get(sock->ops->owner)) {
		err = -EAFNOSUPPORT;
		goto out_module_busy;
	}
	module_put(pf->owner);

	// The socket is complete here, so a refusal goes through sock_release, which runs the family's
	// release and puts the operations' module.
	err = security_socket_post_create(sock, family, type, protocol, kern);
	if (err)
		goto out_sock_release;
	*res = sock;
	return 0;

out_module_busy:
	// The family's create succeeded but its operations' module is going: the release
	// must not drop a reference it never took.
	sock->ops->release(sock);
	sock->sk = nullptr;
out_module_put:
	// With ops null, the sock_release below skips the family and its module put and merely drops
	// the inode.
	sock->ops = nullptr;
	module_put(pf->owner);
out_sock_release:
	sock_release(sock);
	return err;
out_release:
	sock_release(sock);
	return err;
}
EXPORT_SYMBOL(__sock_create);

int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}
EXPORT_SYMBOL(sock_create);

// The namespace is an argument because the running task's own may have nothing to do with a socket
// the kernel makes for itself.
int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
	return __sock_create(net, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(sock_create_kern);

// Makes a socket with no family attached, for a caller that supplies ops and sock itself, as
// kernel_accept does. No module is pinned, so whoever sets ops must also take the reference that
// __sock_release puts.
int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	int err = security_socket_create(family, type, protocol, 1);
	if (err)
		goto out;
	{
		struct socket *sock = sock_alloc();
		if (!sock) {
			err = -ENOMEM;
			goto out;
		}
		sock->type = (short)type;
		err = security_socket_post_create(sock, family, type, protocol, 1);
		if (err) {
			sock_release(sock);
			goto out;
		}
		*res = sock;
		return 0;
	}
out:
	*res = nullptr;
	return err;
}
EXPORT_SYMBOL(sock_create_lite);

/* ---- message transfer ---- */

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	int size = (int)msg_data_left(msg);
	// Zero lets the message through; with another answer, that value is returned and the family
	// isn't called.
	int err = security_socket_sendmsg(sock, msg, size);
	return err ?: sock->ops->sendmsg(sock, msg, (size_t)size);
}
EXPORT_SYMBOL(sock_sendmsg);

int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags)
{
	int size = (int)msg_data_left(msg);
	int err = security_socket_recvmsg(sock, msg, size, flags);
	return err ?: sock->ops->recvmsg(sock, msg, (size_t)size, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

// size is the total over the vectors: two of 100 and 50 bytes take num 2 and size 150.
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	iov_iter_kvec(&msg->msg_iter, WRITE, vec, num, size);
	return sock_sendmsg(sock, msg);
}
EXPORT_SYMBOL(kernel_sendmsg);

// For callers that already hold the sock's lock, which is why it takes the sock and has a fallback
// of its own.
int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	struct socket *sock = sk->sk_socket;
	if (!sock->ops->sendmsg_locked)
		return sock_no_sendmsg_locked(sk, msg, size);
	iov_iter_kvec(&msg->msg_iter, WRITE, vec, num, size);
	return sock->ops->sendmsg_locked(sk, msg, msg_data_left(msg));
}
EXPORT_SYMBOL(kernel_sendmsg_locked);

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
	iov_iter_kvec(&msg->msg_iter, READ, vec, num, size);
	return sock_recvmsg(sock, msg, flags);
}
EXPORT_SYMBOL(kernel_recvmsg);

/* ---- the socket file ---- */

namespace {

ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	// The family advances the message's iterator, so it works on a copy; the copy back after the
	// call shows the caller how far it got.
	msg.msg_iter = *to;
	msg.msg_iocb = iocb;
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
		msg.msg_flags = MSG_DONTWAIT;
	// A socket has no position, so a read at an offset, as pread makes, is refused.
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	// An empty read ends here, so it neither waits for data nor takes a queued datagram.
	if (!iov_iter_count(to))
		return 0;
	ssize_t res = sock_recvmsg(sock, &msg, (int)msg.msg_flags);
	*to = msg.msg_iter;
	return res;
}

ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	msg.msg_iter = *from;
	msg.msg_iocb = iocb;
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
		msg.msg_flags = MSG_DONTWAIT;
	// On this type one write is one record, so the end-of-record mark is added for the caller.
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	ssize_t res = sock_sendmsg(sock, &msg);
	*from = msg.msg_iter;
	return res;
}

__poll_t sock_poll(struct file *file, poll_table *wait)
{
	struct socket *sock = (struct socket *)file->private_data;
	if (!sock->ops->poll)
		return 0;
	__poll_t events = poll_requested_events(wait), flag = 0;
	// Busy polling needs both the caller's request and the sock's consent. One non-blocking pass
	// is made, and the flag in the result tells the poll loop that it may go on spinning.
	if (sk_can_busy_loop(sock->sk) && (events & POLL_BUSY_LOOP)) {
		sk_busy_loop(sock->sk, 1);
		flag = POLL_BUSY_LOOP;
	}
	return sock->ops->poll(file, sock, wait) | flag;
}

int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->mmap(file, sock, vma);
}

int sock_close(struct inode *inode, struct file *filp)
{
	__sock_release(SOCKET_I(inode), inode);
	return 0;
}

// SOCK_FASYNC mirrors whether the list has entries, so list and flag change under one hold of the
// sock's lock. Removing one of two listeners leaves the flag set; removing the last clears it.
int sock_fasync(int fd, struct file *filp, int on)
{
	struct socket *sock = (struct socket *)filp->private_data;
	struct sock *sk = sock->sk;
	if (!sk)
		return -EINVAL;
	lock_sock(sk);
	fasync_helper(fd, filp, on, &sock->wq.fasync_list);
	if (!sock->wq.fasync_list)
		sock_reset_flag(sk, SOCK_FASYNC);
	else
		sock_set_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	return 0;
}

ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos, int more)
{
	struct socket *sock = (struct socket *)file->private_data;
	int flags = !(file->f_flags & O_NONBLOCK) ? 0 : MSG_DONTWAIT;
	flags |= more;
	return kernel_sendpage(sock, page, offset, size, flags);
}

ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags)
{
	struct socket *sock = (struct socket *)file->private_data;
	// Without a splice of its own the family is read through the generic path, which comes back to
	// sock_read_iter.
	if (unlikely(!sock->ops->splice_read))
		return generic_file_splice_read(file, ppos, pipe, len, flags);
	return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

} // namespace

// The address of this table is also the test in sock_from_file, so a socket file must be opened
// with this very table.
const struct file_operations sockfs_file_ops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read_iter = sock_read_iter,
	.write_iter = sock_write_iter,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.compat_ioctl = compat_sock_ioctl,
	.mmap = sock_mmap,
	.release = sock_close,
	.fasync = sock_fasync,
	.sendpage = sock_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_splice_read,
};

/* ---- the in-kernel socket calls ---- */

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	return sock->ops->bind(sock, addr, addrlen);
}
EXPORT_SYMBOL(kernel_bind);

int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }
EXPORT_SYMBOL(kernel_listen);

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
	if (err < 0)
		return err;
	// The new socket still has no ops, so after a failure sock_release just drops its inode.
	err = sock->ops->accept(sock, *newsock, flags, true);
	if (err < 0) {
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = sock->ops;
	// The new socket shares the listener's operations but needs its own module reference for
	// __sock_release to put. Taking it can't fail, as the listener still pins the module.
	__module_get((*newsock)->ops->owner);
	return err;
}
EXPORT_SYMBOL(kernel_accept);

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}
EXPORT_SYMBOL(kernel_connect);

// The last argument picks the side, 0 for the local name and 1 for the peer's. The result is the
// family's own: an address length or a negative error.
int kernel_getsockname(struct socket *sock, struct sockaddr *addr) { return sock->ops->getname(sock, addr, 0); }
EXPORT_SYMBOL(kernel_getsockname);

int kernel_getpeername(struct socket *sock, struct sockaddr *addr) { return sock->ops->getname(sock, addr, 1); }
EXPORT_SYMBOL(kernel_getpeername);

// Kernel callers hand kernel buffers in a record that says so, so the option code reads
// them without the user-copy limit being widened.
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	struct sockopt_buf val = sockopt_kernel(optval), len = sockopt_kernel(optlen);
	// Options of this level belong to the sock and are the same for all families; other levels go
	// to the family.
	if (level == SOL_SOCKET)
		return sock_getsockopt(sock, level, optname, val, len);
	return sock->ops->getsockopt(sock, level, optname, val, len);
}
EXPORT_SYMBOL(kernel_getsockopt);

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	struct sockopt_buf val = sockopt_kernel(optval);
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock, level, optname, val, optlen);
	return sock->ops->setsockopt(sock, level, optname, val, optlen);
}
EXPORT_SYMBOL(kernel_setsockopt);

int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	if (sock->ops->sendpage)
		return (int)sock->ops->sendpage(sock, page, offset, size, flags);
	return (int)sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage);

// The caller holds the sock's lock, so the fallback has to be the locked variant too; one that
// took the lock again would deadlock.
int kernel_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct socket *sock = sk->sk_socket;
	if (sock->ops->sendpage_locked)
		return sock->ops->sendpage_locked(sk, page, offset, size, flags);
	return (int)sock_no_sendpage_locked(sk, page, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage_locked);

int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }
EXPORT_SYMBOL(kernel_sock_shutdown);

// Neither IPv4 nor IPv6 socks exist yet: no sock of theirs can carry options, so their
// fixed header lengths are the whole overhead.
u32 kernel_sock_ip_overhead(struct sock *sk)
{
	if (!sk)
		return 0;
	// Of a 1500-byte packet this leaves 1480 bytes behind an IPv4 header and 1460 behind an IPv6
	// one.
	switch (sk->sk_family) {
	case AF_INET:
		return 20;
	case AF_INET6:
		return 40;
	default:
		return 0;
	}
}
EXPORT_SYMBOL(kernel_sock_ip_overhead);

/* ---- asynchronous notification ---- */

int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	if (!wq || !wq->fasync_list)
		return -1;
	switch (how) {
	case SOCK_WAKE_WAITD:
		// The bit says that a reader is already waiting inside a call and will find the data
		// itself, so no signal is due.
		if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		// A signal goes out only if a writer had noted a lack of space. Testing and clearing in
		// one step makes one shortage give one signal.
		if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}
EXPORT_SYMBOL(sock_wake_async);

/* ---- ioctl hooks of bridging, VLAN and frame-relay code ---- */

namespace {
// Each mutex is held both while its hook runs and while it is replaced. Once a setter has
// returned, no call is inside the old function any more, and the module that held it may go.
DEFINE_MUTEX(br_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*br_ioctl_hook)(struct net *, unsigned int, void __user *);
int (*vlan_ioctl_hook)(struct net *, void __user *);
int (*dlci_ioctl_hook)(unsigned int, void __user *);
} // namespace

void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *))
{
	mutex_lock(&br_ioctl_mutex);
	br_ioctl_hook = hook;
	mutex_unlock(&br_ioctl_mutex);
}
EXPORT_SYMBOL(brioctl_set);

void vlan_ioctl_set(int (*hook)(struct net *, void __user *))
{
	mutex_lock(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
	mutex_unlock(&vlan_ioctl_mutex);
}
EXPORT_SYMBOL(vlan_ioctl_set);

void dlci_ioctl_set(int (*hook)(unsigned int, void __user *))
{
	mutex_lock(&dlci_ioctl_mutex);
	dlci_ioctl_hook = hook;
	mutex_unlock(&dlci_ioctl_mutex);
}
EXPORT_SYMBOL(dlci_ioctl_set);

// The bridge, VLAN and frame-relay commands: the module that serves them is asked for first,
// and with none registered after that the command has no handler in this system.
int sock_hook_ioctl(struct net *net, unsigned int cmd, void __user *argp)
{
	int err = -ENOPKG;
	switch (cmd) {
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		// Read without the mutex merely to decide about loading. A module registering through
		// brioctl_set takes that mutex, so holding it during the request would deadlock; the hook
		// is read again under it.
		if (!READ_ONCE(br_ioctl_hook))
			request_module("bridge");
		mutex_lock(&br_ioctl_mutex);
		if (br_ioctl_hook)
			err = br_ioctl_hook(net, cmd, argp);
		mutex_unlock(&br_ioctl_mutex);
		return err;
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		if (!READ_ONCE(vlan_ioctl_hook))
			request_module("8021q");
		mutex_lock(&vlan_ioctl_mutex);
		if (vlan_ioctl_hook)
			err = vlan_ioctl_hook(net, argp);
		mutex_unlock(&vlan_ioctl_mutex);
		return err;
	case SIOCADDDLCI:
	case SIOCDELDLCI:
		if (!READ_ONCE(dlci_ioctl_hook))
			request_module("dlci");
		mutex_lock(&dlci_ioctl_mutex);
		if (dlci_ioctl_hook)
			err = dlci_ioctl_hook(cmd, argp);
		mutex_unlock(&dlci_ioctl_mutex);
		return err;
	}
	return -ENOIOCTLCMD;
}

/* ---- timestamps ---- */

void __sock_tx_timestamp(__u16 tsflags, __u8 *tx_flags)
{
	// Bits are only added, so what the caller had already set in *tx_flags survives.
	u8 flags = *tx_flags;
	if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
		flags |= SKBTX_HW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKBTX_SW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKBTX_SCHED_TSTAMP;
	*tx_flags = flags;
}
EXPORT_SYMBOL(__sock_tx_timestamp);

namespace {
bool skb_is_err_queue(const struct sk_buff *skb) { return skb->pkt_type == PACKET_OUTGOING; }

// A packet looped back to report its own transmission whose software stamp the receive path
// did not make.
bool skb_is_swtx_tstamp(const struct sk_buff *skb, int false_tstamp)
{
	return skb->tstamp && !false_tstamp && skb_is_err_queue(skb);
}
} // namespace

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	int need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
	struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);
	int false_tstamp = 0;

	// The socket wants a stamp that the packet lacks, so the time of this read stands in.
	// false_tstamp remembers that it is neither an arrival nor a sending time.
	if (need_software_tstamp && skb->tstamp == 0) {
		__net_timestamp(skb);
		false_tstamp = 1;
	}

	if (need_software_tstamp) {
		// Two flags choose among four layouts, by microseconds or nanoseconds and by 64-bit or
		// long fields. A stamp of 2 s and 500123 ns becomes {2, 500} or {2, 500123}.
		struct timespec64 ts = ktime_to_timespec64(skb->tstamp);
		if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			if (sock_flag(sk, SOCK_TSTAMP_NEW)) {
				struct __kernel_sock_timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
				put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_NEW, sizeof(tv), &tv);
			} else {
				struct {
					long tv_sec, tv_usec;
				} tv = {(long)ts.tv_sec, ts.tv_nsec / 1000};
				put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_OLD, sizeof(tv), &tv);
			}
		} else {
			if (sock_flag(sk, SOCK_TSTAMP_NEW)) {
				struct {
					s64 tv_sec, tv_nsec;
				} t = {ts.tv_sec, ts.tv_nsec};
				put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_NEW, sizeof(t), &t);
			} else {
				struct {
					long tv_sec, tv_nsec;
				} t = {(long)ts.tv_sec, ts.tv_nsec};
				put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_OLD, sizeof(t), &t);
			}
		}
	}

	// Slot 0 takes the software stamp and slot 2 the raw hardware one, while slot 1 stays zero.
	// Nothing is sent unless one of the two was filled.
	struct timespec64 tss[3] = {};
	bool filled = false;
	if ((sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
		tss[0] = ktime_to_timespec64(skb->tstamp);
		filled = true;
	}
	if (shhwtstamps && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) &&
	    !skb_is_swtx_tstamp(skb, false_tstamp) && shhwtstamps->hwtstamp) {
		tss[2] = ktime_to_timespec64(shhwtstamps->hwtstamp);
		filled = true;
		if ((sk->sk_tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !skb_is_err_queue(skb) &&
		    skb_mac_header_was_set(skb)) {
			struct scm_ts_pktinfo ts_pktinfo = {};
			// No device hands out NAPI ids yet, so no packet names an interface.
			ts_pktinfo.if_index = 0;
			// The offset is negative once the link header lies before the data, so subtracting it
			// adds the header back: 100 bytes with an offset of -14 give 114.
			ts_pktinfo.pkt_length = skb->len - (u32)skb_mac_offset(skb);
			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(ts_pktinfo), &ts_pktinfo);
		}
	}
	if (filled) {
		if (sock_flag(sk, SOCK_TSTAMP_NEW))
			put_cmsg_scm_timestamping64(msg, tss);
		else
			put_cmsg_scm_timestamping(msg, tss);
		// On the error queue the packet's bytes can be transport statistics; opt_stats marks that
		// case, and they then follow as a control message of their own.
		if (skb_is_err_queue(skb) && skb->len && SKB_EXT_ERR(skb)->opt_stats)
			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, (int)skb->len, skb->data);
	}
}
EXPORT_SYMBOL(__sock_recv_timestamp);

// The valid bit tells "not acknowledged" from "not known", and a status is passed on only when it
// is known.
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
		return;
	int ack = skb->wifi_acked;
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}
EXPORT_SYMBOL(__sock_recv_wifi_status);

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	struct skb_shared_hwtstamps *hw = skb_hwtstamps(skb);
	// The full routine runs only if the socket asked for a kind of stamp it could deliver.
	// Otherwise the packet's stamp is just kept in sk_stamp for a later query.
	if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (skb->tstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
	    (hw->hwtstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
	__sock_recv_wifi_status(msg, sk, skb);
	// A count of zero sends nothing, so a reader must take a missing message as no recorded drops.
	if (sock_flag(sk, SOCK_RXQ_OVFL) && *sock_skb_dropcount(skb)) {
		u32 drops = *sock_skb_dropcount(skb);
		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
	}
}
EXPORT_SYMBOL(__sock_recv_ts_and_drops);

void socket_seq_show(struct seq_file *seq)
{
	// The statistics file is one record per namespace: its private data is the namespace.
	seq_printf(seq, "sockets: used %d\n", sock_inuse_get(seq_file_single_net(seq)));
}
