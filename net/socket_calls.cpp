// The socket system calls: descriptor look-up, the copies of addresses and message headers
// between user and kernel memory, the single and multi-message calls, and the socket file's
// ioctls. The 32-bit entries call the same routines with MSG_CMSG_COMPAT in the flags.
#include <ombri/bpf-cgroup.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/fcntl.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/module.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/socket_calls.h>
#include <ombri/syscalls.h>
#include <ombri/timekeeping.h>
#include <ombri/uio.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/sockios.h>

namespace {

// A light look-up: no reference is taken when the caller's table is not shared, so the
// caller hands `fput_needed` back to sockfd_put_light.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	struct fd f = __to_fd(__fdget((unsigned int)fd));
	*err = -EBADF;
	if (!f.file)
		return nullptr;
	struct socket *sock = sock_from_file(f.file, err);
	if (likely(sock)) {
		*fput_needed = (int)(f.flags & FDPUT_FPUT);
		return sock;
	}
	// The file is open but no socket: err holds -ENOTSOCK by now, and a reference that was taken
	// goes back here. A null result therefore leaves the caller nothing to put.
	fdput(f);
	return nullptr;
}

// fput_needed must be the value sockfd_lookup_light stored; another one would drop a reference
// that isn't held, or keep one for good.
void fput_light(struct file *file, int fput_needed)
{
	if (fput_needed)
		fput(file);
}

// A socket's file with its descriptor reserved but not installed, for socket, socketpair
// and accept: the descriptor becomes visible only once nothing can fail any more.
int sock_map_reserve(int flags) { return get_unused_fd_flags((unsigned int)(flags & (O_CLOEXEC | O_NONBLOCK))); }

} // namespace

// Copies ulen bytes and leaves the rest of *kaddr untouched, so later code must go by the length.
// A length of 0 is valid and copies nothing; 128, the size of the storage, is accepted and 129 is
// not.
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	if (ulen < 0 || ulen > (int)sizeof(struct sockaddr_storage))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

// ulen works both ways: it brings the room the user has and takes back the full length. With klen
// 16 and room for 8, 8 bytes are copied and 16 is stored.
int sock_copy_addr_out(void *kaddr, int klen, void __user *uaddr, int __user *ulen)
{
	int len;
	if (get_user(len, ulen))
		return -EFAULT;
	// Cutting to klen keeps the copy inside the kernel's buffer. A negative length passes this
	// comparison unchanged and is refused next.
	if (len > klen)
		len = klen;
	if (len < 0)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
		return -EFAULT;
	// The caller learns the real length even when its buffer took only part of it.
	return put_user(klen, ulen) ? -EFAULT : 0;
}

/* ---- creation ---- */

namespace {

// socket and socketpair take the non-blocking and close-on-exec flags in the type word.
bool type_flags_ok(int type) { return !(type & ~(SOCK_TYPE_MASK | SOCK_CLOEXEC | SOCK_NONBLOCK)); }

} // namespace

// The descriptor is published last, because after fd_install another thread can already use or
// close it. Until then each failure undoes just what exists.
int __sys_socket(int family, int type, int protocol)
{
	if (!type_flags_ok(type))
		return -EINVAL;
	// The remaining bits are used below as O_ flags for the descriptor and the file, so this
	// relies on SOCK_NONBLOCK and SOCK_CLOEXEC having the values of O_NONBLOCK and O_CLOEXEC.
	int flags = type & ~SOCK_TYPE_MASK;
	struct socket *sock;
	int err = __sock_create(current->nsproxy->net_ns, family, type & SOCK_TYPE_MASK, protocol, &sock, 0);
	if (err < 0)
		return err;
	int fd = sock_map_reserve(flags);
	if (fd < 0) {
		sock_release(sock);
		return fd;
	}
	struct file *file = sock_alloc_file(sock, flags, nullptr);
	// sock_alloc_file has already released the socket, so just the reserved number is left to give
	// back.
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

// Both numbers are reserved and written to user memory before a socket exists, so a bad pointer is
// found while undoing still means no more than giving the numbers back.
int __sys_socketpair(int family, int type, int protocol, int __user *usockvec)
{
	if (!type_flags_ok(type))
		return -EINVAL;
	int flags = type & ~SOCK_TYPE_MASK;
	type &= SOCK_TYPE_MASK;

	int fd1 = sock_map_reserve(flags);
	if (fd1 < 0)
		return fd1;
	int fd2 = sock_map_reserve(flags);
	if (fd2 < 0) {
		put_unused_fd((unsigned int)fd1);
		return fd2;
	}
	int err = put_user(fd1, &usockvec[0]) ? -EFAULT : 0;
	if (!err)
		err = put_user(fd2, &usockvec[1]) ? -EFAULT : 0;
	// Declared before the first goto because C++ forbids jumping past an initialised variable.
	struct socket *sock1 = nullptr, *sock2 = nullptr;
	struct file *newfile1, *newfile2;
	if (err)
		goto out_fds;

	err = __sock_create(current->nsproxy->net_ns, family, type, protocol, &sock1, 0);
	if (unlikely(err < 0))
		goto out_fds;
	err = __sock_create(current->nsproxy->net_ns, family, type, protocol, &sock2, 0);
	if (unlikely(err < 0))
		goto out_sock1;
	err = security_socket_socketpair(sock1, sock2);
	if (unlikely(err))
		goto out_socks;
	// Both sockets were made with the same family, type and protocol, so the operations of the
	// first can join the pair.
	err = sock1->ops->socketpair(sock1, sock2);
	if (unlikely(err < 0))
		goto out_socks;

	// From here ownership passes to the files one at a time. If this call fails, sock1 is already
	// gone and sock2 is still a bare socket to release.
	newfile1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(newfile1)) {
		err = (int)PTR_ERR(newfile1);
		sock_release(sock2);
		goto out_fds;
	}
	newfile2 = sock_alloc_file(sock2, flags, nullptr);
	// The failed call has released sock2, and sock1 belongs to newfile1, whose fput ends it. Hence
	// the jump past both socket labels.
	if (IS_ERR(newfile2)) {
		err = (int)PTR_ERR(newfile2);
		fput(newfile1);
		goto out_fds;
	}
	fd_install((unsigned int)fd1, newfile1);
	fd_install((unsigned int)fd2, newfile2);
	return 0;

// The labels fall through in reverse order of creation, so a jump undoes what existed at that
// point and no more.
out_socks:
	sock_release(sock2);
out_sock1:
	sock_release(sock1);
out_fds:
	put_unused_fd((unsigned int)fd2);
	put_unused_fd((unsigned int)fd1);
	return err;
}

/* ---- names and connections ---- */

int __sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	struct sockaddr_storage address;
	// The address is copied once, and the security hook and the family both get that copy, so the
	// address that was checked is the one that is bound.
	err = move_addr_to_kernel(umyaddr, addrlen, &address);
	if (!err) {
		err = security_socket_bind(sock, (struct sockaddr *)&address, addrlen);
		if (!err)
			err = sock->ops->bind(sock, (struct sockaddr *)&address, addrlen);
	}
	fput_light(sock->file, fput_needed);
	return err;
}

int __sys_listen(int fd, int backlog)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// Compared unsigned, so a negative backlog asks for the namespace's most.
	int somaxconn = READ_ONCE(sock_net(sock->sk)->core.sysctl_somaxconn);
	// With a limit of 128, a backlog of -1 counts as 4294967295 and becomes 128, while 5 stays 5.
	if ((unsigned int)backlog > (unsigned int)somaxconn)
		backlog = somaxconn;
	err = security_socket_listen(sock, backlog);
	if (!err)
		err = sock->ops->listen(sock, backlog);
	fput_light(sock->file, fput_needed);
	return err;
}

int __sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags)
{
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;

	struct file *newfile;
	int newfd;
	struct socket *newsock = sock_alloc();
	if (!newsock) {
		err = -ENFILE;
		goto out_put;
	}
	// The new socket takes over the listener's type and operations. Its own module reference comes
	// along at once, because sock_release on the error paths below will put one.
	newsock->type = sock->type;
	newsock->ops = sock->ops;
	__module_get(newsock->ops->owner);

	// Number and file are made ready before the family accepts: a connection taken off the queue
	// would be lost if the descriptors ran out afterwards.
	newfd = sock_map_reserve(flags);
	if (unlikely(newfd < 0)) {
		err = newfd;
		sock_release(newsock);
		goto out_put;
	}
	// The listener supplies the protocol name, since newsock has no sock until the family accepts.
	// If this fails, newsock has been released by the call.
	newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
	if (IS_ERR(newfile)) {
		err = (int)PTR_ERR(newfile);
		put_unused_fd((unsigned int)newfd);
		goto out_put;
	}

	err = security_socket_accept(sock, newsock);
	if (err)
		goto out_fd;
	// Whether to wait follows the listener's file flags, not the flags given for the new socket.
	err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags, false);
	if (err < 0)
		goto out_fd;
	if (upeer_sockaddr) {
		struct sockaddr_storage address;
		int len = newsock->ops->getname(newsock, (struct sockaddr *)&address, 2);
		// A connection whose peer can't be named any more is reported as aborted, whatever error
		// the family gave.
		if (len < 0) {
			err = -ECONNABORTED;
			goto out_fd;
		}
		err = sock_copy_addr_out(&address, len, upeer_sockaddr, upeer_addrlen);
		if (err < 0)
			goto out_fd;
	}
	fd_install((unsigned int)newfd, newfile);
	err = newfd;
// Success passes through here as well, with err holding the new descriptor.
out_put:
	fput_light(sock->file, fput_needed);
	return err;
// The fput closes newsock through its file, so there is no sock_release here. The number was never
// installed and is simply given back.
out_fd:
	fput(newfile);
	put_unused_fd((unsigned int)newfd);
	goto out_put;
}

int __sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	struct sockaddr_storage address;
	// As in __sys_bind, hook and family work on one kernel copy. The file's flags go along to the
	// family, so that O_NONBLOCK can keep it from waiting.
	err = move_addr_to_kernel(uservaddr, addrlen, &address);
	if (!err) {
		err = security_socket_connect(sock, (struct sockaddr *)&address, addrlen);
		if (!err)
			err = sock->ops->connect(sock, (struct sockaddr *)&address, addrlen, (int)sock->file->f_flags);
	}
	fput_light(sock->file, fput_needed);
	return err;
}

namespace {

// One routine for both names: peer selects the security hook as well as the side the family
// reports.
int sys_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len, int peer)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = peer ? security_socket_getpeername(sock) : security_socket_getsockname(sock);
	if (!err) {
		struct sockaddr_storage address;
		// A result of zero or more is the address length and becomes klen for the copy-out, after
		// which err is 0 or that copy's error. A negative result is returned as it is.
		err = sock->ops->getname(sock, (struct sockaddr *)&address, peer);
		if (err >= 0)
			err = sock_copy_addr_out(&address, err, usockaddr, usockaddr_len);
	}
	fput_light(sock->file, fput_needed);
	return err;
}

} // namespace

int __sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return sys_getname(fd, usockaddr, usockaddr_len, 0);
}

int __sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return sys_getname(fd, usockaddr, usockaddr_len, 1);
}

int __sys_shutdown(int fd, int how)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	err = security_socket_shutdown(sock, how);
	if (!err)
		err = sock->ops->shutdown(sock, how);
	fput_light(sock->file, fput_needed);
	return err;
}

/* ---- single-buffer data ---- */

int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		 int addr_len)
{
	struct msghdr msg = {};
	struct iovec iov;
	struct sockaddr_storage address;
	// Too long a buffer is cut, not refused, and the count returned tells the caller how much was
	// taken. The cap also keeps that count within an int.
	if (len > (size_t)MAX_RW_COUNT)
		len = (size_t)MAX_RW_COUNT;
	// Done before the look-up, so a bad buffer returns while there is no file to put.
	int err = import_single_range(WRITE, buff, len, &iov, &msg.msg_iter);
	if (unlikely(err))
		return err;
	int fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// Without an address msg_name stays null from the zeroed header, and the family has to know
	// the destination itself.
	if (addr) {
		err = move_addr_to_kernel(addr, addr_len, &address);
		if (err < 0)
			goto out_put;
		msg.msg_name = (struct sockaddr *)&address;
		msg.msg_namelen = addr_len;
	}
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	err = sock_sendmsg(sock, &msg);
out_put:
	fput_light(sock->file, fput_needed);
	return err;
}

int __sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
		   int __user *addr_len)
{
	struct msghdr msg = {};
	struct iovec iov;
	struct sockaddr_storage address;
	if (size > (size_t)MAX_RW_COUNT)
		size = (size_t)MAX_RW_COUNT;
	int err = import_single_range(READ, ubuf, size, &iov, &msg.msg_iter);
	if (unlikely(err))
		return err;
	int fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// The family gets room for the sender's address only if the user asked for it. It sets the
	// length itself, so a length still 0 afterwards means that no address was reported.
	msg.msg_name = addr ? (struct sockaddr *)&address : nullptr;
	msg.msg_namelen = 0;
	// These two flags shape how control data is handed out, so they travel inside the message. The
	// rest go as an argument, which leaves msg_flags free for the family's result bits.
	msg.msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, (int)flags);
	// If the address can't be stored, that error takes the place of the byte count.
	if (err >= 0 && addr) {
		int err2 = sock_copy_addr_out(&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	fput_light(sock->file, fput_needed);
	return err;
}

/* ---- options ---- */

int sock_fd_setsockopt(int fd, int level, int optname, char __user *optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// Starts as null, so the kfree at the end does nothing when the programs left the value alone.
	char *kernel_optval = nullptr;
	struct sockopt_buf val = sockopt_user(optval);
	err = security_socket_setsockopt(sock, level, optname);
	if (err)
		goto out_put;
	// Level, name and length are passed by address because the programs may change them too; the
	// code after this must use the changed values.
	err = bpf_cgroup_setsockopt(sock->sk, &level, &optname, optval, &optlen, &kernel_optval);
	if (err) {
		// 1: the programs took the option, and nothing is applied.
		err = err > 0 ? 0 : err;
		goto out_put;
	}
	// A value the programs rewrote is kernel memory: it is read as such, and the user-copy
	// checks stay as they are.
	if (kernel_optval)
		val = sockopt_kernel(kernel_optval);
	if (level == SOL_SOCKET)
		err = sock_setsockopt(sock, level, optname, val, (unsigned int)optlen);
	else if (unlikely(!sock->ops->setsockopt))
		err = -EOPNOTSUPP;
	else
		err = sock->ops->setsockopt(sock, level, optname, val, (unsigned int)optlen);
	kfree(kernel_optval);
out_put:
	fput_light(sock->file, fput_needed);
	return err;
}

int sock_fd_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// Filled before the option code runs, because that code overwrites *optlen with the length it
	// produced.
	int max_optlen = 0;
	struct sockopt_buf val = sockopt_user(optval), len = sockopt_user(optlen);
	err = security_socket_getsockopt(sock, level, optname);
	if (err)
		goto out_put;
	// The programs may use at most the room the caller offered.
	if (cgroup_bpf_enabled && get_user(max_optlen, optlen)) {
		err = -EFAULT;
		goto out_put;
	}
	if (level == SOL_SOCKET)
		err = sock_getsockopt(sock, level, optname, val, len);
	else if (unlikely(!sock->ops->getsockopt))
		err = -EOPNOTSUPP;
	else
		err = sock->ops->getsockopt(sock, level, optname, val, len);
	// Runs after the option code and is given its result, so the programs have the last word on
	// what the caller sees.
	if (cgroup_bpf_enabled)
		err = __cgroup_bpf_run_filter_getsockopt(sock->sk, level, optname, optval, optlen, max_optlen, err);
out_put:
	fput_light(sock->file, fput_needed);
	return err;
}

/* ---- messages ---- */

namespace {

// Reads the user's header. The send form copies a given name in; the receive form keeps the
// user's name pointer for the copy-out (save_addr) and imports the vectors for writing.
int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr __user *umsg, struct sockaddr __user **save_addr,
			  struct iovec **iov)
{
	// The whole header is copied once and judged on this copy, so another thread changing the
	// user's record can't slip past the checks.
	struct user_msghdr msg;
	if (copy_from_user(&msg, umsg, sizeof(msg)))
		return -EFAULT;
	kmsg->msg_control_user = msg.msg_control;
	kmsg->msg_controllen = msg.msg_controllen;
	kmsg->msg_flags = msg.msg_flags;
	kmsg->msg_namelen = msg.msg_namelen;
	if (!msg.msg_name)
		kmsg->msg_namelen = 0;
	// A negative length is an error, but too long a one is cut: 200 becomes 128, the size of the
	// address buffer.
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);
	if (save_addr)
		*save_addr = (struct sockaddr __user *)msg.msg_name;
	if (msg.msg_name && kmsg->msg_namelen) {
		// A null save_addr means sending. When receiving, msg_name keeps pointing at the caller's
		// kernel buffer, which the family fills in.
		if (!save_addr) {
			int err = move_addr_to_kernel(msg.msg_name, kmsg->msg_namelen,
						      (struct sockaddr_storage *)kmsg->msg_name);
			if (err < 0)
				return err;
		}
	} else {
		kmsg->msg_name = nullptr;
		kmsg->msg_namelen = 0;
	}
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	kmsg->msg_iocb = nullptr;
	// Up to UIO_FASTIOV vectors fit into the stack array behind *iov. A longer list gets an
	// allocated array, which the caller of this routine has to free.
	ssize_t err = import_iovec(save_addr ? READ : WRITE, msg.msg_iov, (unsigned int)msg.msg_iovlen, UIO_FASTIOV,
				   iov, &kmsg->msg_iter);
	return err < 0 ? (int)err : 0;
}

// The flag picks the layout of the user's record, whose pointers and lengths are narrower in the
// 32-bit form. Both readers fill the same struct msghdr, so later steps don't differ on input.
int msghdr_import(struct msghdr *msg_sys, struct user_msghdr __user *msg, unsigned int flags,
		  struct sockaddr __user **uaddr, struct iovec **iov)
{
	if (MSG_CMSG_COMPAT & flags)
		return get_compat_msghdr(msg_sys, (struct compat_msghdr __user *)msg, uaddr, iov);
	return copy_msghdr_from_user(msg_sys, msg, uaddr, iov);
}

// The address of the previous message of a sendmmsg call, so that a run of messages to one
// peer is checked by the security hook once.
struct used_address {
	struct sockaddr_storage name;
	unsigned int name_len;
};

// Control data of up to this many bytes stays on the stack.
constexpr int CTL_STACK_BYTES = sizeof(struct cmsghdr) + 20;

int sys_sendmsg_one(struct socket *sock, struct msghdr *msg_sys, unsigned int flags,
		    struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
	// Aligned as a cmsghdr because the copied bytes are later read through that type.
	alignas(struct cmsghdr) unsigned char ctl[CTL_STACK_BYTES];
	unsigned char *ctl_buf = ctl;
	int ctl_len;
	ssize_t err = -ENOBUFS;

	// The length becomes an int below, and a value above INT_MAX wouldn't fit; it ends with
	// -ENOBUFS.
	if (msg_sys->msg_controllen > INT_MAX)
		goto out;
	// Of the flags in the user's header just the allowed ones count: __sys_sendmmsg lets MSG_EOR
	// through, the single sends none.
	flags |= (msg_sys->msg_flags & allowed_msghdr_flags);
	ctl_len = (int)msg_sys->msg_controllen;
	if ((MSG_CMSG_COMPAT & flags) && ctl_len) {
		// Control headers are wider in the native layout, so converting changes the length and may
		// need a bigger buffer than ctl. Both are therefore read back from msg_sys afterwards.
		err = cmsghdr_from_user_compat_to_kern(msg_sys, sock->sk, ctl, sizeof(ctl));
		if (err)
			goto out;
		ctl_buf = (unsigned char *)msg_sys->msg_control;
		ctl_len = (int)msg_sys->msg_controllen;
	} else if (ctl_len) {
		// The larger buffer is charged to the sock, so ctl_len has to stay the same until
		// sock_kfree_s gives that amount back. If the charge is refused, err is still -ENOBUFS.
		if (ctl_len > (int)sizeof(ctl)) {
			ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL);
			if (ctl_buf == nullptr)
				goto out;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, msg_sys->msg_control_user, (unsigned long)ctl_len))
			goto out_freectl;
		msg_sys->msg_control = ctl_buf;
	}
	msg_sys->msg_flags = flags;
	if (sock->file->f_flags & O_NONBLOCK)
		msg_sys->msg_flags |= MSG_DONTWAIT;

	// The same length and bytes as the last address that passed lead straight to the family,
	// without the hook. A message with no name doesn't match and takes the full path.
	if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
	    !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
		err = sock->ops->sendmsg(sock, msg_sys, msg_data_left(msg_sys));
		// msg_sys and its address live on the stack, so a send that went on after returning would
		// use dead memory.
		BUG_ON(err == -EIOCBQUEUED);
		goto out_freectl;
	}
	err = sock_sendmsg(sock, msg_sys);
	// Remembered only after a successful send, so an address the hook refused can't let the next
	// message through.
	if (used_address && err >= 0) {
		used_address->name_len = (unsigned int)msg_sys->msg_namelen;
		if (msg_sys->msg_name)
			memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
	}
// Compared by address rather than by size, because the compat conversion may have replaced the
// buffer as well.
out_freectl:
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, ctl_len);
out:
	return (int)err;
}

int sys_sendmsg_user(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys, unsigned int flags,
		     struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	// The address buffer is part of this frame, so msg_name must not be followed once the function
	// has returned. The import sets it to null if the user gave no name.
	msg_sys->msg_name = &address;
	int err = msghdr_import(msg_sys, msg, flags, nullptr, &iov);
	if (err < 0)
		return err;
	err = sys_sendmsg_one(sock, msg_sys, flags, used_address, allowed_msghdr_flags);
	// The stack array must not be freed. Anything else is what the import left, an allocated array
	// or null, and kfree takes both.
	if (iov != iovstack)
		kfree(iov);
	return err;
}

int sys_recvmsg_one(struct socket *sock, struct msghdr *msg_sys, struct user_msghdr __user *msg,
		    struct sockaddr __user *uaddr, unsigned int flags, int nosec)
{
	struct compat_msghdr __user *msg_compat = (struct compat_msghdr __user *)msg;
	// Results go back into the user's own header, and its fields lie at different offsets in the
	// two layouts.
	int __user *uaddr_len = (MSG_CMSG_COMPAT & flags) ? &msg_compat->msg_namelen : &msg->msg_namelen;
	unsigned long cmsg_ptr = (unsigned long)msg_sys->msg_control_user;

	msg_sys->msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);
	msg_sys->msg_namelen = 0;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	int err = nosec ? sock->ops->recvmsg(sock, msg_sys, msg_data_left(msg_sys), (int)flags)
			: sock_recvmsg(sock, msg_sys, (int)flags);
	if (err < 0)
		return err;
	// err is reused by the copies below, so the byte count is kept apart as the final result.
	int len = err;
	if (uaddr != nullptr) {
		err = sock_copy_addr_out(msg_sys->msg_name, msg_sys->msg_namelen, uaddr, uaddr_len);
		if (err < 0)
			return err;
	}
	unsigned int __user *uflags = (MSG_CMSG_COMPAT & flags) ? &msg_compat->msg_flags : &msg->msg_flags;
	// MSG_CMSG_COMPAT is the kernel's own mark for the 32-bit path and is taken out before the
	// user sees the flags.
	if (put_user(msg_sys->msg_flags & ~MSG_CMSG_COMPAT, uflags))
		return -EFAULT;
	// Storing control messages moves msg_control_user forward, so the distance from its start is
	// the length written: 0x1000 to 0x1020 gives 32.
	unsigned long written = (unsigned long)msg_sys->msg_control_user - cmsg_ptr;
	if (MSG_CMSG_COMPAT & flags)
		err = put_user((u32)written, &msg_compat->msg_controllen);
	else
		err = put_user((size_t)written, &msg->msg_controllen);
	return err ? -EFAULT : len;
}

int sys_recvmsg_user(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys, unsigned int flags,
		     int nosec)
{
	struct sockaddr_storage addr;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct sockaddr __user *uaddr;
	msg_sys->msg_name = &addr;
	// The import sets uaddr to the user's name pointer. If that is null, the copy-out of the
	// address is skipped.
	int err = msghdr_import(msg_sys, msg, flags, &uaddr, &iov);
	if (err < 0)
		return err;
	err = sys_recvmsg_one(sock, msg_sys, msg, uaddr, flags, nosec);
	if (iov != iovstack)
		kfree(iov);
	return err;
}

} // namespace

// For a caller that already has the socket: nothing is looked up or put, so the caller must keep
// the socket's file alive throughout.
long __sys_sendmsg_sock(struct socket *sock, struct user_msghdr __user *msg, unsigned int flags)
{
	struct msghdr msg_sys = {};
	return sys_sendmsg_user(sock, msg, &msg_sys, flags, nullptr, 0);
}

long __sys_recvmsg_sock(struct socket *sock, struct user_msghdr __user *msg, unsigned int flags)
{
	struct msghdr msg_sys = {};
	return sys_recvmsg_user(sock, msg, &msg_sys, flags, 0);
}

long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat)
{
	// The flag would make a native record be read in the 32-bit layout, so entries that pass true
	// refuse it. The 32-bit ones pass false and set it themselves.
	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	struct msghdr msg_sys = {};
	err = sys_sendmsg_user(sock, msg, &msg_sys, flags, nullptr, 0);
	fput_light(sock->file, fput_needed);
	return err;
}

int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   bool forbid_cmsg_compat)
{
	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;
	// Cut, not refused: the returned count shows the caller where to go on.
	if (vlen > UIO_MAXIOV)
		vlen = UIO_MAXIOV;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	struct used_address used_address;
	// No address has this length, so the first message can't match and goes through the hook.
	used_address.name_len = UINT_MAX;
	struct mmsghdr __user *entry = mmsg;
	// Both cursors start at the same address, but the elements differ in size, so just the one for
	// the caller's layout is advanced.
	struct compat_mmsghdr __user *compat_entry = (struct compat_mmsghdr __user *)mmsg;
	unsigned int datagrams = 0;
	err = 0;
	while (datagrams < vlen) {
		struct msghdr msg_sys = {};
		// Every message but the last tells the family that more follow.
		unsigned int msg_flags = datagrams == vlen - 1 ? flags : flags | MSG_BATCH;
		if (MSG_CMSG_COMPAT & flags) {
			err = sys_sendmsg_user(sock, (struct user_msghdr __user *)compat_entry, &msg_sys, msg_flags,
					       &used_address, MSG_EOR);
			if (err < 0)
				break;
			// Here err turns from the bytes sent into the outcome of storing them. On a failed
			// store the message isn't added to the count.
			err = put_user((u32)err, &compat_entry->msg_len) ? -EFAULT : 0;
			++compat_entry;
		} else {
			err = sys_sendmsg_user(sock, (struct user_msghdr __user *)entry, &msg_sys, msg_flags,
					       &used_address, MSG_EOR);
			if (err < 0)
				break;
			err = put_user((unsigned int)err, &entry->msg_len) ? -EFAULT : 0;
			++entry;
		}
		if (err)
			break;
		++datagrams;
		// A message sent in part ends the run, so the next one can't follow an incomplete one. It
		// is counted all the same, and its msg_len shows how far it got.
		if (msg_data_left(&msg_sys))
			break;
		cond_resched();
	}
	fput_light(sock->file, fput_needed);
	// A message sent is never lost behind a later error.
	return datagrams != 0 ? (int)datagrams : err;
}

long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat)
{
	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	struct msghdr msg_sys = {};
	err = sys_recvmsg_user(sock, msg, &msg_sys, flags, 0);
	fput_light(sock->file, fput_needed);
	return err;
}

namespace {

int do_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		struct timespec64 *timeout)
{
	struct timespec64 end_time, now;
	// The end is fixed once, and *timeout is rewritten from it after each message. The time is
	// checked only then, so it doesn't break off a receive that is still waiting.
	if (timeout) {
		ktime_get_ts64(&now);
		end_time = timespec64_add(now, *timeout);
	}
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// A pending error, possibly one kept by an earlier call, is returned before anything is
	// received. Reading the error queue must still work in that state, so it skips the check.
	if (likely(!(flags & MSG_ERRQUEUE))) {
		err = sock_error(sock->sk);
		if (err) {
			fput_light(sock->file, fput_needed);
			return err;
		}
	}
	struct mmsghdr __user *entry = mmsg;
	struct compat_mmsghdr __user *compat_entry = (struct compat_mmsghdr __user *)mmsg;
	unsigned int datagrams = 0;
	err = 0;
	while (datagrams < vlen) {
		struct msghdr msg_sys = {};
		if (MSG_CMSG_COMPAT & flags) {
			err = sys_recvmsg_user(sock, (struct user_msghdr __user *)compat_entry, &msg_sys,
					       flags & ~MSG_WAITFORONE, datagrams);
			if (err < 0)
				break;
			err = put_user((u32)err, &compat_entry->msg_len) ? -EFAULT : 0;
			++compat_entry;
		} else {
			err = sys_recvmsg_user(sock, (struct user_msghdr __user *)entry, &msg_sys,
					       flags & ~MSG_WAITFORONE, datagrams);
			if (err < 0)
				break;
			err = put_user((unsigned int)err, &entry->msg_len) ? -EFAULT : 0;
			++entry;
		}
		if (err)
			break;
		++datagrams;
		// After the first message the rest are only what is already queued.
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;
		if (timeout) {
			ktime_get_ts64(&now);
			*timeout = timespec64_sub(end_time, now);
			// Time is up, and an overrun is reported as zero. With 2 s allowed and 2.5 s gone, the
			// difference is tv_sec -1 with tv_nsec 500000000, so the seconds alone show the sign.
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
				break;
		}
		// Out-of-band data ends the batch, so the caller learns of it before more messages are
		// taken.
		if (msg_sys.msg_flags & MSG_OOB)
			break;
		cond_resched();
	}
	if (err == 0 || datagrams == 0) {
		fput_light(sock->file, fput_needed);
		return err == 0 ? (int)datagrams : err;
	}
	// Messages were taken: the caller gets their count, and the error waits for the next
	// call or SO_ERROR. Running out of messages is no error to keep.
	if (err != -EAGAIN) {
		// sk_err holds a positive number, hence the sign change. The report wakes those who watch
		// the socket for errors.
		sock->sk->sk_err = -err;
		sock->sk->sk_error_report(sock->sk);
	}
	fput_light(sock->file, fput_needed);
	return (int)datagrams;
}

} // namespace

int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct __kernel_timespec __user *timeout, struct old_timespec32 __user *timeout32)
{
	if (!timeout && !timeout32)
		return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);
	// One native copy serves both layouts, and the 64-bit record is the one read if both pointers
	// are given.
	struct timespec64 timeout_sys;
	if (timeout && get_timespec64(&timeout_sys, timeout))
		return -EFAULT;
	if (!timeout && get_old_timespec32(&timeout_sys, timeout32))
		return -EFAULT;
	if (!timespec64_valid(&timeout_sys))
		return -EINVAL;
	int datagrams = do_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
	// The time left is written back only if a message came; otherwise the user's timeout stays as
	// it was.
	if (datagrams <= 0)
		return datagrams;
	if (timeout && put_timespec64(&timeout_sys, timeout))
		datagrams = -EFAULT;
	if (timeout32 && put_old_timespec32(&timeout_sys, timeout32))
		datagrams = -EFAULT;
	return datagrams;
}

/* ---- ioctls ---- */

namespace {

// Interface requests: 40 bytes natively; 32 in the 32-bit ABI, whose data pointer is 32
// bits and whose memory map is packed into 16 bytes.
constexpr unsigned long IFREQ_BYTES = 40;
// The 16-byte name is the same in both records; the union behind it shrinks from 24 bytes to 16.
constexpr unsigned long COMPAT_IFREQ_BYTES = 32;
static_assert(sizeof(struct ifreq) == IFREQ_BYTES, "ifreq");

// The fields add up to 13 bytes, and the alignment of u32 pads them to the 16 that the 32-bit
// record has.
struct compat_ifmap {
	u32 mem_start;
	u32 mem_end;
	unsigned short base_addr;
	unsigned char irq;
	unsigned char dma;
	unsigned char port;
};
static_assert(sizeof(struct compat_ifmap) == 16, "compat_ifmap");

// The commands whose request carries a pointer to a record of their own.
bool ifreq_holds_pointer(unsigned int cmd)
{
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
		return true;
	switch (cmd) {
	case SIOCETHTOOL:
	case SIOCSHWTSTAMP:
	case SIOCGHWTSTAMP:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCWANDEV:
		return true;
	}
	return false;
}

int sock_dev_ioctl(struct net *net, unsigned int cmd, void __user *argp, bool compat)
{
	struct ifreq ifr;
	// A 32-bit request fills just the first 32 of the 40 bytes, so the last 8 must be defined
	// beforehand.
	memset(&ifr, 0, sizeof(ifr));
	unsigned long bytes = compat ? COMPAT_IFREQ_BYTES : IFREQ_BYTES;
	if (copy_from_user(&ifr, argp, bytes))
		return -EFAULT;
	// The user's form of the union is saved before translation, both as the source for it and to
	// be put back later.
	u8 raw_union[COMPAT_IFREQ_BYTES - IFNAMSIZ];
	memcpy(raw_union, (u8 *)&ifr + IFNAMSIZ, sizeof(raw_union));
	// In the 32-bit record the pointer is the first 4 bytes of the union. It is widened into
	// ifr_data, since read natively those 8 bytes would hold 4 that are no part of it.
	if (compat && ifreq_holds_pointer(cmd)) {
		compat_uptr_t p;
		memcpy(&p, raw_union, sizeof(p));
		ifr.ifr_data = compat_ptr(p);
	} else if (compat && (cmd == SIOCGIFMAP || cmd == SIOCSIFMAP)) {
		struct compat_ifmap m;
		memcpy(&m, raw_union, sizeof(m));
		// Cleared first because the 32-bit map lies at other offsets than the native one, and its
		// raw bytes would show through.
		memset(&ifr.ifr_ifru, 0, sizeof(ifr.ifr_ifru));
		ifr.ifr_map.mem_start = m.mem_start;
		ifr.ifr_map.mem_end = m.mem_end;
		ifr.ifr_map.base_addr = m.base_addr;
		ifr.ifr_map.irq = m.irq;
		ifr.ifr_map.dma = m.dma;
		ifr.ifr_map.port = m.port;
	}
	bool need_copyout;
	int err = dev_ioctl(net, cmd, &ifr, &need_copyout);
	if (err || !need_copyout)
		return err;
	// The user's record must keep its own 32-bit pointer, so the saved union replaces the widened
	// one before the copy-out.
	if (compat && ifreq_holds_pointer(cmd)) {
		memcpy((u8 *)&ifr + IFNAMSIZ, raw_union, sizeof(raw_union));
	} else if (compat && cmd == SIOCGIFMAP) {
		struct compat_ifmap m = {(u32)ifr.ifr_map.mem_start, (u32)ifr.ifr_map.mem_end, ifr.ifr_map.base_addr,
					 ifr.ifr_map.irq, ifr.ifr_map.dma, ifr.ifr_map.port};
		memset(&ifr.ifr_ifru, 0, sizeof(ifr.ifr_ifru));
		memcpy(&ifr.ifr_ifru, &m, sizeof(m));
	}
	return copy_to_user(argp, &ifr, bytes) ? -EFAULT : 0;
}

int sock_ifconf(struct net *net, void __user *argp, bool compat)
{
	// Native: a length then a pointer, 16 bytes, 40-byte entries; 32-bit: 8 bytes and
	// 32-byte entries.
	struct ifconf ifc;
	memset(&ifc, 0, sizeof(ifc));
	if (compat) {
		struct {
			int len;
			compat_uptr_t buf;
		} c;
		if (copy_from_user(&c, argp, sizeof(c)))
			return -EFAULT;
		ifc.ifc_len = c.len;
		ifc.ifc_buf = (char *)compat_ptr(c.buf);
	} else if (copy_from_user(&ifc, argp, sizeof(ifc))) {
		return -EFAULT;
	}
	// Holds the device list still while it is walked.
	rtnl_lock();
	// The entry size goes along because the entries are written straight to the user's array: 100
	// bytes take three of 32 or two of 40.
	int err = dev_ifconf(net, &ifc, compat ? (int)COMPAT_IFREQ_BYTES : (int)IFREQ_BYTES);
	rtnl_unlock();
	if (err)
		return err;
	// Both layouts begin with the length, so one copy serves both, and the user's pointer is left
	// alone.
	return copy_to_user(argp, &ifc.ifc_len, sizeof(ifc.ifc_len)) ? -EFAULT : 0;
}

// Takes the reference that the new namespace file will own.
struct ns_common *sock_get_net_ns(struct ns_common *ns) { return &get_net(container_of(ns, struct net, ns))->ns; }

bool is_wireless_cmd(unsigned int cmd) { return cmd >= 0x8B00 && cmd <= 0x8BFF; }
bool is_devprivate_cmd(unsigned int cmd) { return cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15; }
// Tests the type byte, bits 8 to 15: 0x8927 gives 0x89 and passes, 0x5421 gives 0x54 and doesn't.
bool is_socket_ioctl_cmd(unsigned int cmd) { return ((cmd >> 8) & 0xff) == 0x89; }

long sock_do_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg, bool compat)
{
	void __user *argp = (void __user *)arg;
	// The family is asked first. -ENOIOCTLCMD is its way of saying the command isn't its own;
	// another result, errors included, is final.
	int err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
	if (err != -ENOIOCTLCMD)
		return err;
	struct net *net = sock_net(sock->sk);
	if (cmd == SIOCGIFCONF)
		return sock_ifconf(net, argp, compat);
	if (is_socket_ioctl_cmd(cmd))
		return sock_dev_ioctl(net, cmd, argp, compat);
	return -ENOTTY;
}

long sock_ioctl_common(struct file *file, unsigned int cmd, unsigned long arg, bool compat)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	void __user *argp = (void __user *)arg;
	// Taken out before the family is asked, unlike the other device requests, which get there
	// through sock_do_ioctl.
	if (is_devprivate_cmd(cmd))
		return sock_dev_ioctl(net, cmd, argp, compat);
	// Wireless extensions belong to the 802.11 configuration, which is not built: the
	// request is read and answered as for a device without them.
	if (is_wireless_cmd(cmd)) {
		unsigned char ifr[IFREQ_BYTES];
		return copy_from_user(ifr, argp, compat ? COMPAT_IFREQ_BYTES : IFREQ_BYTES) ? -EFAULT : -ENODEV;
	}
	int pid;
	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
		if (get_user(pid, (int __user *)argp))
			return -EFAULT;
		// A negative number names a process group, so the value is widened through long to keep
		// its sign.
		return f_setown(sock->file, (unsigned long)(long)pid, 1);
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user(f_getown(sock->file), (int __user *)argp) ? -EFAULT : 0;
	case SIOCGSTAMP_OLD:
	case SIOCGSTAMPNS_OLD:
		if (!sock->ops->gettstamp)
			return -ENOIOCTLCMD;
		// The third argument tells the two commands apart, true for the timeval form and false for
		// the timespec one.
		return sock->ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_OLD, compat);
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
	case SIOCADDDLCI:
	case SIOCDELDLCI:
		return sock_hook_ioctl(net, cmd, argp);
	case SIOCGSKNS:
		// The right is needed in the user namespace that owns the socket's network namespace,
		// which may differ from the caller's.
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return open_related_ns(&net->ns, sock_get_net_ns);
	}
	return sock_do_ioctl(sock, cmd, arg, compat);
}

} // namespace

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return sock_ioctl_common(file, cmd, arg, false);
}

long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	int ret = -ENOIOCTLCMD;
	if (sock->ops->compat_ioctl)
		ret = sock->ops->compat_ioctl(sock, cmd, arg);
	// As in sock_do_ioctl, just -ENOIOCTLCMD passes the command on. The argument is then widened
	// by compat_ptr, because it arrives as a 32-bit pointer.
	if (ret != -ENOIOCTLCMD)
		return ret;
	// The commands whose records hold no pointer or a translated one run the native path
	// with the 32-bit record sizes; the family sees its own commands first.
	return sock_ioctl_common(file, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg), true);
}

/* ---- the 64-bit entries ---- */

SYSCALL_DEFINE3(socket, int, family, int, type, int, protocol) { return __sys_socket(family, type, protocol); }
SYSCALL_DEFINE4(socketpair, int, family, int, type, int, protocol, int __user *, usockvec)
{
	return __sys_socketpair(family, type, protocol, usockvec);
}
SYSCALL_DEFINE3(bind, int, fd, struct sockaddr __user *, umyaddr, int, addrlen)
{
	return __sys_bind(fd, umyaddr, addrlen);
}
SYSCALL_DEFINE2(listen, int, fd, int, backlog) { return __sys_listen(fd, backlog); }
SYSCALL_DEFINE4(accept4, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *, upeer_addrlen, int, flags)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, flags);
}
// accept is accept4 without flags, so the new descriptor starts out blocking and stays open across
// exec.
SYSCALL_DEFINE3(accept, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *, upeer_addrlen)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}
SYSCALL_DEFINE3(connect, int, fd, struct sockaddr __user *, uservaddr, int, addrlen)
{
	return __sys_connect(fd, uservaddr, addrlen);
}
SYSCALL_DEFINE3(getsockname, int, fd, struct sockaddr __user *, usockaddr, int __user *, usockaddr_len)
{
	return __sys_getsockname(fd, usockaddr, usockaddr_len);
}
SYSCALL_DEFINE3(getpeername, int, fd, struct sockaddr __user *, usockaddr, int __user *, usockaddr_len)
{
	return __sys_getpeername(fd, usockaddr, usockaddr_len);
}
SYSCALL_DEFINE6(sendto, int, fd, void __user *, buff, size_t, len, unsigned int, flags, struct sockaddr __user *,
		addr, int, addr_len)
{
	return __sys_sendto(fd, buff, len, flags, addr, addr_len);
}
// The 32-bit table's send: sendto without an address.
SYSCALL_DEFINE4(send, int, fd, void __user *, buff, size_t, len, unsigned int, flags)
{
	return __sys_sendto(fd, buff, len, flags, nullptr, 0);
}
SYSCALL_DEFINE6(recvfrom, int, fd, void __user *, ubuf, size_t, size, unsigned int, flags,
		struct sockaddr __user *, addr, int __user *, addr_len)
{
	return __sys_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}
SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval, int, optlen)
{
	return sock_fd_setsockopt(fd, level, optname, optval, optlen);
}
SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval, int __user *, optlen)
{
	return sock_fd_getsockopt(fd, level, optname, optval, optlen);
}
SYSCALL_DEFINE2(shutdown, int, fd, int, how) { return __sys_shutdown(fd, how); }
// The true here, as in sendmmsg and recvmsg, refuses MSG_CMSG_COMPAT from a native caller.
SYSCALL_DEFINE3(sendmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_sendmsg(fd, msg, flags, true);
}
SYSCALL_DEFINE4(sendmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int, flags)
{
	return __sys_sendmmsg(fd, mmsg, vlen, flags, true);
}
SYSCALL_DEFINE3(recvmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_recvmsg(fd, msg, flags, true);
}
SYSCALL_DEFINE5(recvmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int, flags,
		struct __kernel_timespec __user *, timeout)
{
	// Checked in the entry itself because __sys_recvmmsg has no parameter for it and serves the
	// 32-bit entries with the flag set.
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return __sys_recvmmsg(fd, mmsg, vlen, flags, timeout, nullptr);
}
