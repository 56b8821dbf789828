// Unix-domain sockets: the socket record, creation and release, path and abstract names
// with binding and automatic names, the socket table and peer look-up, the ioctls, the
// per-namespace "max_dgram_qlen" and /proc/net/unix, and the family's start-up.
#include "unix_internal.h"

#include <ombri/capability.h>
#include <ombri/checksum.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/export.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/fs_struct.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/net_namespace.h>
#include <ombri/net_sysctl.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/sockios.h>

// Counts socket records, not open sockets: raised in unix_create1 and lowered in the destructor,
// so a closed socket that is still referenced counts too.
atomic_long_t unix_sock_count;

namespace {

// Chains 0..255 hold bound sockets, 256..511 unbound ones. One lock guards them all.
struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
// unix_bind also sets u->path under this lock, which is what lets unix_find_socket_byinode read
// it. A pass over /proc/net/unix holds it from start to stop.
DEFINE_SPINLOCK(unix_table_lock);
// The automatic-name counter: 20 bits, five hex digits.
u32 unix_autobind_ordernum = 1;

// obj_size makes sk_alloc reserve room for the whole unix_sock, whose extra fields unix_create1
// fills in.
struct proto unix_proto = {
	.obj_size = sizeof(struct unix_sock),
	.name = "UNIX",
};

// Folds the checksum of the whole name, family included, to a chain number from 0 to 255. A folded
// sum of 0x1234 becomes 0x1234 ^ 0x12 = 0x1226, and the mask leaves 0x26, or 38. The socket type
// is not part of it; callers XOR that in to get the chain.
unsigned int unix_name_hash(const struct sockaddr_un *sunaddr, int len)
{
	unsigned int hash = (unsigned int)csum_fold(csum_partial(sunaddr, len, 0));
	hash ^= hash >> 8;
	return hash & (UNIX_HASH_SIZE - 1);
}

// The unbound chain of a socket: folded from the record's address.
struct hlist_head *unix_sockets_unbound(void *addr)
{
	unsigned long hash = (unsigned long)addr;
	hash ^= hash >> 16;
	hash ^= hash >> 8;
	hash %= UNIX_HASH_SIZE;
	// The offset moves the result into 256..511, so an unbound socket, which has no address, never
	// turns up in a chain searched by name.
	return &unix_socket_table[UNIX_HASH_SIZE + hash];
}

// The caller holds unix_table_lock. The table owns one reference to each socket in it, taken here
// and given back by __unix_remove_socket. The socket must be in no chain, so a move between chains
// starts with a removal.
void unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	WARN_ON(!hlist_unhashed(&sk->sk_node));
	sock_hold(sk);
	hlist_add_head(&sk->sk_node, list);
}

// The caller holds unix_table_lock and a reference of its own, as the table's one is dropped here.
// hlist_del_init leaves the node marked unhashed, so a second call does nothing.
void __unix_remove_socket(struct sock *sk)
{
	if (!hlist_unhashed(&sk->sk_node)) {
		hlist_del_init(&sk->sk_node);
		__sock_put(sk);
	}
}

void unix_remove_socket(struct sock *sk)
{
	spin_lock(&unix_table_lock);
	__unix_remove_socket(sk);
	spin_unlock(&unix_table_lock);
}

// Unlike the removal pair above, here the underscored function takes the lock and the plain one
// expects it to be held.
void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	spin_lock(&unix_table_lock);
	unix_insert_socket(list, sk);
	spin_unlock(&unix_table_lock);
}

// The caller holds unix_table_lock, and the result carries no reference. `hash` is the bare name
// hash; the type is folded in here, so hash 38 with SOCK_DGRAM (2) searches chain 36.
struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
				       unsigned int hash)
{
	struct sock *s;
	hlist_for_each_entry(s, &unix_socket_table[hash ^ (unsigned int)type], sk_node)
	{
		struct unix_sock *u = unix_sk(s);
		if (!net_eq(sock_net(s), net))
			continue;
		// memcmp is needed because abstract names may contain NULs. The type needs no test: equal
		// names have equal hashes, so two of them can share a chain only if their types are equal
		// too. u->addr is set for every socket in these chains, as unbound ones sit in the upper
		// half.
		if (u->addr->len == len && !memcmp(u->addr->name, sunname, (size_t)len))
			return s;
	}
	return nullptr;
}

// Takes the reference before the lock is dropped, since the socket could otherwise be freed on the
// way out. The caller must sock_put the result.
struct sock *unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
				     unsigned int hash)
{
	spin_lock(&unix_table_lock);
	struct sock *s = __unix_find_socket_byname(net, sunname, len, type, hash);
	if (s)
		sock_hold(s);
	spin_unlock(&unix_table_lock);
	return s;
}

// Finds the socket bound to a file and returns it with a reference. Abstract sockets share these
// chains and have no dentry, hence the null test. Network namespaces are not compared, so a path
// can lead to a socket of another namespace.
struct sock *unix_find_socket_byinode(struct inode *i)
{
	struct sock *s;
	spin_lock(&unix_table_lock);
	hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], sk_node)
	{
		struct dentry *dentry = unix_sk(s)->path.dentry;
		if (dentry && d_inode(dentry) == i) {
			sock_hold(s);
			spin_unlock(&unix_table_lock);
			return s;
		}
	}
	spin_unlock(&unix_table_lock);
	return nullptr;
}

void unix_release_addr(struct unix_address *addr)
{
	if (refcount_dec_and_test(&addr->refcnt))
		kfree(addr);
}

void unix_write_space(struct sock *sk)
{
	// The RCU read section keeps the wait queue in place between fetching the pointer and waking
	// its sleepers.
	rcu_read_lock();
	if (unix_writable(sk)) {
		struct socket_wq *wq = rcu_dereference(sk->sk_wq);
		if (skwq_has_sleeper(wq))
			wake_up_interruptible_sync_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
		sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
	rcu_read_unlock();
}

// Last step of a record's life. The warnings check what release should already have arranged: no
// send memory still charged, no place in the table, no struct socket attached.
void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	WARN_ON(refcount_read(&sk->sk_wmem_alloc));
	WARN_ON(!hlist_unhashed(&sk->sk_node));
	WARN_ON(sk->sk_socket);
	// unix_release_sock marks the socket dead through sock_orphan. One that arrives without the
	// mark is only reported; its address and the counters are left alone.
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (u->addr)
		unix_release_addr(u->addr);
	atomic_long_dec(&unix_sock_count);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

} // namespace

/* ---- state locks and peers ---- */

void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
	// With one socket, or the same one twice, a single lock is taken: taking the same spinlock
	// again would hang.
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_lock(sk1);
		return;
	}
	// Locking in address order means that two threads given the same pair in opposite order cannot
	// wait for each other.
	if (sk1 < sk2) {
		unix_state_lock(sk1);
		unix_state_lock_nested(sk2);
	} else {
		unix_state_lock(sk2);
		unix_state_lock_nested(sk1);
	}
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_unlock(sk1);
		return;
	}
	unix_state_unlock(sk1);
	unix_state_unlock(sk2);
}

// Returns the peer with a reference, or null. unix_release_sock clears the peer under the same
// state lock before dropping its reference, so the peer cannot vanish between the read and the
// hold. The caller must sock_put it.
struct sock *unix_peer_get(struct sock *s)
{
	unix_state_lock(s);
	struct sock *peer = unix_peer(s);
	if (peer)
		sock_hold(peer);
	unix_state_unlock(s);
	return peer;
}
EXPORT_SYMBOL(unix_peer_get);

long unix_inq_len(struct sock *sk)
{
	// A listener's queue holds connection requests, not data, so there is no byte count to give.
	if (sk->sk_state == TCP_LISTEN)
		return -EINVAL;
	long amount = 0;
	spin_lock(&sk->sk_receive_queue.lock);
	if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
		struct sk_buff *skb;
		// Counts the unread bytes of all buffers: one of 100 bytes with 30 consumed and an
		// untouched one of 50 give 120. The datagram branch reports only the first message, the
		// one the next receive would return.
		unix_queue_walk(&sk->sk_receive_queue, skb) amount += skb->len - UNIXCB(skb).consumed;
	} else {
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = skb->len;
	}
	spin_unlock(&sk->sk_receive_queue.lock);
	return amount;
}
EXPORT_SYMBOL_GPL(unix_inq_len);

// Measures the buffer memory still charged to the sender, overhead included, so the figure can
// exceed the payload.
long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }
EXPORT_SYMBOL_GPL(unix_outq_len);

/* ---- names ---- */

int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp)
{
	// At least one byte of sun_path is required. A bare family, length 2, is refused here, so
	// unix_bind handles that case before it calls.
	if (len <= (int)offsetof(struct sockaddr_un, sun_path) || len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (sunaddr->sun_path[0]) {
		// The record is a 128-byte copy, so the byte at `len` (110 for a full path) is
		// inside it; the name ends at the first NUL or there.
		((char *)sunaddr)[len] = 0;
		// Recomputes the length from the string, so trailing bytes passed by the caller do not
		// matter: "/tmp/a" gives 6 + 1 + 2 = 9. The hash stays 0 because path sockets are found by
		// inode.
		len = (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
		*hashp = 0;
		return len;
	}
	*hashp = unix_name_hash(sunaddr, len);
	// An abstract name keeps the length it was given. Its NULs count, so the same text with extra
	// padding is a different name.
	return len;
}

int unix_name_import(const void *addr, int len, struct sockaddr_storage *storage, unsigned int *hashp)
{
	// Lengths from 111 to 128 pass this test and are copied only up to 110 bytes; unix_mkname then
	// refuses them. Nothing beyond the record is read from the caller.
	if (len < 0 || len > (int)sizeof(*storage))
		return -EINVAL;
	memcpy(storage, addr, (size_t)min_t(int, len, (int)sizeof(struct sockaddr_un)));
	return unix_mkname((struct sockaddr_un *)storage, len, hashp);
}

void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	// Pairs with the release stores in unix_bind and unix_autobind: whoever sees the pointer also
	// sees the finished address. An unbound socket leaves the message's name fields untouched.
	struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);
	if (addr) {
		msg->msg_namelen = addr->len;
		memcpy(msg->msg_name, addr->name, (size_t)addr->len);
	}
}

int unix_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	int err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		return err;
	// err is still 0 here, so a socket that already has a name succeeds and keeps it.
	if (u->addr)
		goto out;
	{
		err = -ENOMEM;
		// The zeroed memory supplies the NUL at sun_path[0] that makes the name abstract; the
		// digits are written from sun_path[1] on.
		struct unix_address *addr =
			(struct unix_address *)kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL);
		if (!addr)
			goto out;
		addr->name->sun_family = AF_UNIX;
		refcount_set(&addr->refcnt, 1);
		unsigned int retries = 0;
		for (;;) {
			char digits[8];
			snprintf(digits, sizeof(digits), "%05x", unix_autobind_ordernum);
			memcpy(addr->name->sun_path + 1, digits, 5);
			// Five digits, the leading NUL and the two-byte family make 8. The terminating NUL of
			// `digits` is not part of the name.
			addr->len = 5 + 1 + (int)sizeof(short);
			addr->hash = unix_name_hash(addr->name, addr->len);
			spin_lock(&unix_table_lock);
			// Moves on whether or not the name was free, so the next try starts at a new number.
			// After 0xFFFFF it wraps to 0.
			unix_autobind_ordernum = (unix_autobind_ordernum + 1) & 0xFFFFF;
			if (!__unix_find_socket_byname(net, addr->name, addr->len, sock->type, addr->hash))
				break;
			spin_unlock(&unix_table_lock);
			// Every name of the space is taken: give up rather than loop for ever.
			if (++retries >= 0x100000) {
				err = -ENOSPC;
				kfree(addr);
				goto out;
			}
			cond_resched();
		}
		// The look-up needed the bare name hash; what is stored is the final chain number. The
		// break above left the table lock held, so nobody can take the name between the look-up
		// and the insertion below.
		addr->hash ^= (unsigned int)sk->sk_type;
		__unix_remove_socket(sk);
		smp_store_release(&u->addr, addr);
		unix_insert_socket(&unix_socket_table[addr->hash], sk);
		spin_unlock(&unix_table_lock);
		err = 0;
	}
out:
	mutex_unlock(&u->bindlock);
	return err;
}

// Resolves a destination name to a socket and returns it with a reference. On failure it returns
// null and sets *error, which is not written on success. Paths go through the file system and the
// inode, abstract names through the table of the given namespace.
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type, unsigned int hash,
			     int *error)
{
	struct sock *u;
	struct path path;
	int err;
	if (sunname->sun_path[0]) {
		err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &path);
		if (err)
			goto fail;
		struct inode *inode = d_inode(path.dentry);
		// Reaching a path-bound socket takes write permission on its file.
		err = inode_permission(inode, MAY_WRITE);
		if (err)
			goto put_fail;
		// Covers both a file that is no socket and a socket file whose owner has gone: the inode
		// outlives the socket bound to it.
		err = -ECONNREFUSED;
		if (!S_ISSOCK(inode->i_mode))
			goto put_fail;
		u = unix_find_socket_byinode(inode);
		if (!u)
			goto put_fail;
		if (u->sk_type == type)
			touch_atime(&path);
		// The path is dropped before the type test, so a mismatch must leave through `fail`; going
		// to `put_fail` would drop it twice.
		path_put(&path);
		err = -EPROTOTYPE;
		if (u->sk_type != type) {
			sock_put(u);
			goto fail;
		}
	} else {
		err = -ECONNREFUSED;
		// The type selects the chain, so an abstract name bound with another type is simply not
		// found: the caller gets -ECONNREFUSED, where a path gives -EPROTOTYPE.
		u = unix_find_socket_byname(net, sunname, len, type, hash);
		if (u) {
			struct dentry *dentry = unix_sk(u)->path.dentry;
			if (dentry)
				touch_atime(&unix_sk(u)->path);
		} else {
			goto fail;
		}
	}
	return u;

put_fail:
	path_put(&path);
fail:
	*error = err;
	return nullptr;
}

namespace {

// Makes the socket inode of a path-bound socket; an existing file of that name means the
// name is taken.
int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
	int err = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		return err;
	err = vfs_mknod(d_inode(path.dentry), dentry, mode, 0);
	if (!err) {
		// done_path_create gives up the references held during creation, so the result needs its
		// own. On failure *res is not touched.
		res->mnt = mntget(path.mnt);
		res->dentry = dget(dentry);
	}
	done_path_create(&path, dentry);
	return err;
}

int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	// Every caller's name goes through a 128-byte copy: the terminating NUL of a full-length
	// path lands one byte past a 110-byte record, which an in-kernel caller's buffer may not
	// have.
	struct sockaddr_storage storage;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)&storage;
	unsigned int hash;
	struct unix_address *addr;
	struct hlist_head *list;
	struct path path = {nullptr, nullptr};
	int err;

	if (addr_len < (int)sizeof(short) || addr_len > (int)sizeof(storage) ||
	    uaddr->sa_family != AF_UNIX)
		return -EINVAL;
	// A name consisting of the family alone asks for an automatic name.
	if (addr_len == (int)sizeof(short))
		return unix_autobind(sock);
	err = unix_name_import(uaddr, addr_len, &storage, &hash);
	if (err < 0)
		return err;
	addr_len = err;

	if (sunaddr->sun_path[0]) {
		// The file gets the socket inode's mode less the umask: 0777 with a umask of 022 becomes
		// 0755.
		umode_t mode = S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~(umode_t)current_umask());
		err = unix_mknod(sunaddr->sun_path, mode, &path);
		if (err) {
			if (err == -EEXIST)
				err = -EADDRINUSE;
			return err;
		}
	}

	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		goto out_put;
	err = -EINVAL;
	// A socket is named once. bindlock makes this test and the later store one step with respect
	// to another bind or an automatic name.
	if (u->addr)
		goto out_up;
	err = -ENOMEM;
	addr = (struct unix_address *)kmalloc(sizeof(*addr) + (size_t)addr_len, GFP_KERNEL);
	if (!addr)
		goto out_up;
	memcpy(addr->name, sunaddr, (size_t)addr_len);
	addr->len = addr_len;
	addr->hash = hash ^ (unsigned int)sk->sk_type;
	refcount_set(&addr->refcnt, 1);

	if (sunaddr->sun_path[0]) {
		// UNIX_HASH_SIZE is no abstract chain number, so it marks the address as a path. The real
		// chain comes from the inode number, as unix_find_socket_byinode expects: inode 1000 goes
		// to chain 1000 & 255 = 232.
		addr->hash = UNIX_HASH_SIZE;
		hash = (unsigned int)(d_inode(path.dentry)->i_ino & (UNIX_HASH_SIZE - 1));
		spin_lock(&unix_table_lock);
		// The socket takes over the references obtained by unix_mknod. No failure can follow on
		// this branch, so the path_put at the end is not reached.
		u->path = path;
		list = &unix_socket_table[hash];
	} else {
		spin_lock(&unix_table_lock);
		err = -EADDRINUSE;
		// The test and the insertion share one hold of the table lock; otherwise two sockets could
		// bind the same abstract name.
		if (__unix_find_socket_byname(net, sunaddr, addr_len, sk->sk_type, hash)) {
			unix_release_addr(addr);
			goto out_unlock;
		}
		list = &unix_socket_table[addr->hash];
	}
	err = 0;
	// Takes the socket off its unbound chain first, as a node can be in only one list. The address
	// is published only when complete, because readers fetch it without a lock.
	__unix_remove_socket(sk);
	smp_store_release(&u->addr, addr);
	unix_insert_socket(list, sk);
out_unlock:
	spin_unlock(&unix_table_lock);
out_up:
	mutex_unlock(&u->bindlock);
out_put:
	if (err)
		path_put(&path);
	return err;
}

// Returns the length of the name. An unbound socket reports just the family, length 2, though an
// empty first path byte is written as well.
int unix_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	int err = 0;
	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		// Matches the reference that unix_peer_get returns, so both branches can end in the same
		// sock_put.
		sock_hold(sk);
	}
	struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);
	if (!addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		err = sizeof(short);
	} else {
		err = addr->len;
		memcpy(sunaddr, addr->name, (size_t)addr->len);
	}
	sock_put(sk);
	return err;
}

int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	// sock->sk is cleared after the first release, which makes a repeated call harmless.
	if (!sk)
		return 0;
	unix_release_sock(sk, 0);
	sock->sk = nullptr;
	return 0;
}

int unix_open_file(struct sock *sk)
{
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	// unix_bind sets the path before its release store of the address, so seeing the address here
	// means the path is visible too.
	if (!smp_load_acquire(&unix_sk(sk)->addr))
		return -ENOENT;
	struct path path = unix_sk(sk)->path;
	if (!path.dentry)
		return -ENOENT;
	path_get(&path);
	// The descriptor is reserved before the file is opened and installed only on success; if the
	// open fails, the number is handed back and the error is returned in its place.
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		goto out;
	{
		struct file *f = dentry_open(&path, O_PATH, current_cred());
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
			goto out;
		}
		fd_install((unsigned int)fd, f);
	}
out:
	path_put(&path);
	return fd;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount = 0;
	int err;
	switch (cmd) {
	case SIOCOUTQ:
		amount = unix_outq_len(sk);
		err = put_user((int)amount, (int __user *)arg) ? -EFAULT : 0;
		break;
	case SIOCINQ:
		// A listener's -EINVAL is passed on as the result and nothing is written to user memory.
		amount = unix_inq_len(sk);
		if (amount < 0)
			err = (int)amount;
		else
			err = put_user((int)amount, (int __user *)arg) ? -EFAULT : 0;
		break;
	case SIOCUNIXFILE:
		err = unix_open_file(sk);
		break;
	default:
		err = -ENOIOCTLCMD;
		break;
	}
	return err;
}

int unix_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	return unix_ioctl(sock, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

int unix_set_peek_off(struct sock *sk, int val)
{
	struct unix_sock *u = unix_sk(sk);
	if (mutex_lock_interruptible(&u->iolock))
		return -EINTR;
	sk->sk_peek_off = val;
	mutex_unlock(&u->iolock);
	return 0;
}

} // namespace

/* ---- records ---- */

struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type)
{
	atomic_long_inc(&unix_sock_count);
	// The count is raised before the test, so creators running at once each see their own share.
	// With a file limit of 1000 the 2001st record is refused, and every refusal takes its
	// increment back.
	if (atomic_long_read(&unix_sock_count) > 2 * (long)get_max_files()) {
		atomic_long_dec(&unix_sock_count);
		return nullptr;
	}
	struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto, kern);
	if (!sk) {
		atomic_long_dec(&unix_sock_count);
		return nullptr;
	}
	sock_init_data(sock, sk);
	sk->sk_type = (unsigned int)type;
	sk->sk_write_space = unix_write_space;
	// Copied at creation, so a later change of the sysctl does not alter this socket's limit.
	sk->sk_max_ack_backlog = (u32)net->unx.sysctl_max_dgram_qlen;
	sk->sk_destruct = unix_sock_destructor;
	struct unix_sock *u = unix_sk(sk);
	u->addr = nullptr;
	u->peer = nullptr;
	u->path.dentry = nullptr;
	u->path.mnt = nullptr;
	spin_lock_init(&u->lock);
	atomic_long_set(&u->inflight, 0);
	INIT_LIST_HEAD(&u->link);
	u->gc_flags = 0;
	mutex_init(&u->iolock);
	mutex_init(&u->bindlock);
	init_waitqueue_head(&u->peer_wait);
	u->peer_wq.fasync_list = nullptr;
	u->peer_wq.flags = 0;
	init_waitqueue_func_entry(&u->peer_wake, nullptr);
	u->peer_wake.private_ = nullptr;
	// Unnamed sockets enter the table as well, which is how /proc/net/unix can list them. This
	// comes after the set-up because other threads can find the socket from here on.
	__unix_insert_socket(unix_sockets_unbound(sk), sk);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	return sk;
}

namespace {

int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw Unix sockets are datagram sockets under another name.
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	// Uses the type after the switch, so a raw socket is recorded as a datagram one.
	return unix_create1(net, sock, kern, sock->type) ? 0 : -ENOMEM;
}

} // namespace

// Takes a socket out of use and drops its owner's reference; the record itself lives until the
// last holder lets go. `embryo` is set for a connection still queued on a listener, whose other
// end must see a reset even if no data was left unread.
void unix_release_sock(struct sock *sk, int embryo)
{
	struct unix_sock *u = unix_sk(sk);
	unix_remove_socket(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	// Path and peer are moved to locals under the state lock and their references dropped after it
	// is released, so nobody can pick them up from the socket in between.
	struct path path = u->path;
	u->path.dentry = nullptr;
	u->path.mnt = nullptr;
	// Saved because sk_state is overwritten next, while the loop that empties the queue must know
	// whether this was a listener.
	int state = sk->sk_state;
	sk->sk_state = TCP_CLOSE;
	struct sock *skpair = unix_peer(sk);
	unix_peer(sk) = nullptr;
	unix_state_unlock(sk);

	wake_up_interruptible_all(&u->peer_wait);

	if (skpair != nullptr) {
		// Only connected types shut the other end down. The queue has to be examined before the
		// loop below empties it: unread data turns the close into ECONNRESET for the peer.
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			unix_state_lock(skpair);
			skpair->sk_shutdown = SHUTDOWN_MASK;
			if (!skb_queue_empty(&sk->sk_receive_queue) || embryo)
				skpair->sk_err = ECONNRESET;
			unix_state_unlock(skpair);
			skpair->sk_state_change(skpair);
			sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
		}
		unix_dgram_peer_wake_disconnect(sk, skpair);
		// Drops the reference that the peer pointer held.
		sock_put(skpair);
	}

	struct sk_buff *skb;
	while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		// A listener's queue holds connection requests, each with its embryo.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		UNIXCB(skb).consumed = skb->len;
		kfree_skb(skb);
	}

	if (path.dentry)
		path_put(&path);
	sock_put(sk);

	// Releasing may have left a cycle reachable only from buffers in flight.
	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

// Copies only flags that are set; one already set on the new socket is not cleared.
void unix_sock_inherit_flags(const struct socket *old, struct socket *new_)
{
	if (test_bit(SOCK_PASSCRED, &old->flags))
		set_bit(SOCK_PASSCRED, &new_->flags);
	if (test_bit(SOCK_PASSSEC, &old->flags))
		set_bit(SOCK_PASSSEC, &new_->flags);
}

/* ---- the operation tables ---- */

const struct proto_ops unix_stream_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = unix_compat_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = unix_stream_sendpage,
	.splice_read = unix_stream_splice_read,
	.set_peek_off = unix_set_peek_off,
};

// Datagram sockets have no connection queue, so listen and accept are refused, although connect is
// offered.
const struct proto_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = unix_compat_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.set_peek_off = unix_set_peek_off,
};

// A mixture: connect, listen and accept are those of streams, while poll is the datagram one.
// There is no page sending or splicing.
const struct proto_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = unix_compat_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.set_peek_off = unix_set_peek_off,
};

/* ---- /proc/net/unix ---- */

namespace {

// Positions in the file: the chain in the high bits, the place in the chain in the low.
constexpr int BUCKET_SPACE = 64 - 9 - 1;
// BUCKET_SPACE is 54: nine bits above it number the 512 chains and the sign bit stays clear.
// Places count from 1, so the second socket of chain 3 is at (3 << 54) | 2.
constexpr loff_t get_bucket(loff_t x) { return x >> BUCKET_SPACE; }
constexpr loff_t get_offset(loff_t x) { return x & ((1LL << BUCKET_SPACE) - 1); }
constexpr loff_t set_bucket_offset(loff_t b, loff_t o) { return (b << BUCKET_SPACE) | o; }

// Returns the socket at the given place of the chain, or null if the chain has fewer. Only sockets
// of the reader's namespace are counted, so positions do not depend on others. The caller holds
// the table lock and keeps the chain number in range.
struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
	unsigned long offset = (unsigned long)get_offset(*pos);
	unsigned long bucket = (unsigned long)get_bucket(*pos);
	unsigned long count = 0;
	struct sock *sk;
	for (sk = hlist_empty(&unix_socket_table[bucket]) ? nullptr
		  : hlist_entry(unix_socket_table[bucket].first, struct sock, sk_node);
	     sk; sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr) {
		if (sock_net(sk) != seq_file_net(seq))
			continue;
		if (++count == offset)
			break;
	}
	return sk;
}

struct sock *unix_next_socket(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
	// With a current socket, the next one is found by following the chain, without counting from
	// its start again.
	while (sk && (sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr))
		if (sock_net(sk) == seq_file_net(seq))
			return sk;
	do {
		sk = unix_from_bucket(seq, pos);
		if (sk)
			return sk;
		// The chain is used up, so the position jumps to the first place of the next: (3 << 54) |
		// 5 becomes (4 << 54) | 1. The test comes after the body, so the position must be in range
		// on entry.
		unsigned long bucket = (unsigned long)get_bucket(*pos) + 1;
		*pos = set_bucket_offset((loff_t)bucket, 1);
	} while ((unsigned long)get_bucket(*pos) < ARRAY_SIZE(unix_socket_table));
	return nullptr;
}

void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Held until unix_seq_stop, even when this returns null. The sockets shown in between
	// therefore need no references.
	spin_lock(&unix_table_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	if ((unsigned long)get_bucket(*pos) >= ARRAY_SIZE(unix_socket_table))
		return nullptr;
	return unix_next_socket(seq, nullptr, pos);
}

void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	// After the header the position is 1, chain 0 and place 1, and with no current socket the
	// search begins there.
	return unix_next_socket(seq, v == SEQ_START_TOKEN ? nullptr : (struct sock *)v, pos);
}

void unix_seq_stop(struct seq_file *seq, void *v) { spin_unlock(&unix_table_lock); }

int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	struct sock *s = (struct sock *)v;
	struct unix_sock *u = unix_sk(s);
	unix_state_lock(s);
	// A socket without a struct socket is either an established one not yet accepted, shown as
	// connecting, or one being closed, shown as disconnecting.
	int st = s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
			      : (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, refcount_read(&s->sk_refcnt), 0,
		   s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type, st, sock_i_ino(s));
	if (u->addr) {
		seq_putc(seq, ' ');
		int i = 0;
		// The path "/tmp/a" is stored with length 9, which leaves 7 here and 6 without its NUL. An
		// automatic name of length 8 leaves 6: an '@' for the leading NUL and five digits, such as
		// "@00001".
		int len = u->addr->len - (int)sizeof(short);
		if (!UNIX_ABSTRACT(s))
			len--;
		else {
			seq_putc(seq, '@');
			i++;
		}
		// NULs inside an abstract name are printed as '@' too, so the line stays readable text.
		for (; i < len; i++)
			seq_putc(seq, u->addr->name->sun_path[i] ?: '@');
	}
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

/* ---- per namespace ---- */

struct ctl_table unix_table[] = {
	{
		.procname = "max_dgram_qlen",
		.data = &init_net.unx.sysctl_max_dgram_qlen,
		.maxlen = sizeof(int),
		.mode = 0644,
		.child = nullptr,
		.proc_handler = proc_dointvec,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{},
};

int unix_sysctl_register(struct net *net)
{
	// Each namespace needs its own copy, since the data pointer, and for some the entry's name,
	// differ. The copy is freed in unix_sysctl_unregister, or here if registration fails.
	struct ctl_table *table = (struct ctl_table *)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
	if (table == nullptr)
		return -ENOMEM;
	// A namespace of another owner does not show the entry.
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	table[0].data = &net->unx.sysctl_max_dgram_qlen;
	net->unx.ctl = register_net_sysctl(net, "net/unix", table);
	if (net->unx.ctl == nullptr) {
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void unix_sysctl_unregister(struct net *net)
{
	// The table pointer is fetched while the header still exists, and the memory is freed only
	// once the entry can no longer be reached.
	struct ctl_table *table = net->unx.ctl->ctl_table_arg;
	unregister_net_sysctl_table(net->unx.ctl);
	kfree(table);
}

int unix_net_init(struct net *net)
{
	// The default is stored before the sysctl entry appears, so a reader or writer never meets an
	// unset value.
	net->unx.sysctl_max_dgram_qlen = 10;
	if (unix_sysctl_register(net))
		return -ENOMEM;
	if (!proc_create_net_data("unix", 0444, net->proc_net, &unix_seq_ops, sizeof(struct seq_net_private),
				  nullptr)) {
		// Undoes the first step, so a failed set-up leaves no sysctl entry behind.
		unix_sysctl_unregister(net);
		return -ENOMEM;
	}
	return 0;
}

void unix_net_exit(struct net *net)
{
	unix_sysctl_unregister(net);
	remove_proc_entry("unix", net->proc_net);
}

struct pernet_operations unix_net_ops = {
	.init = unix_net_init,
	.exit = unix_net_exit,
};

const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

} // namespace

int af_unix_init(void)
{
	// Comes first because unix_create1 allocates its records through unix_proto, and sockets can
	// be asked for as soon as the family is registered. If it fails, nothing else is registered.
	int rc = proto_register(&unix_proto, 1);
	if (rc != 0) {
		pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
		return rc;
	}
	sock_register(&unix_family_ops);
	register_pernet_subsys(&unix_net_ops);
	return rc;
}
