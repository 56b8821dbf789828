// Sockets for 32-bit tasks: their message headers and control messages converted to and
// from the native layouts, and the 32-bit entries of the message and option calls. The
// entries pass MSG_CMSG_COMPAT to the common routines, which then read and write here.
#include <ombri/audit.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/compat.h>
#include <ombri/export.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/net.h>
#include <ombri/scm.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/socket_calls.h>
#include <ombri/syscalls.h>
#include <ombri/time64.h>
#include <ombri/uio.h>
#include <uapi/ombri/in.h>

// Converts what 32-bit tasks hand to the socket calls, and what goes back to them, between the
// 4-byte-aligned layout and the native one. A message header is unpacked into a kernel msghdr
// first; its control messages are then rebuilt natively on the way in, or written in 32-bit form
// through a moving control pointer on the way out. Option values pass through cgroup programs and
// then to a socket-level or protocol handler, with filter programs and multicast requests rebuilt
// as kernel records. The multiplexed call and the direct entries end in the same helpers and
// common routines.
int get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr __user *umsg, struct sockaddr __user **save_addr,
		      struct iovec **iov)
{
	struct compat_msghdr msg;
	if (copy_from_user(&msg, umsg, sizeof(msg)))
		return -EFAULT;
	kmsg->msg_flags = msg.msg_flags;
	kmsg->msg_namelen = msg.msg_namelen;
	// A null name makes any stated length meaningless, so it is zeroed before the sign check; a
	// negative length with a null name is therefore accepted.
	if (!msg.msg_name)
		kmsg->msg_namelen = 0;
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	// Oversized lengths are cut rather than refused, which bounds the address copy below to one
	// sockaddr_storage.
	if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);
	kmsg->msg_control_user = compat_ptr(msg.msg_control);
	kmsg->msg_controllen = msg.msg_controllen;
	// With save_addr the caller wants the user address back for writing the peer's name later.
	// Without it the name is a destination and is copied in now, so msg_name must already point to
	// a sockaddr_storage.
	if (save_addr)
		*save_addr = (struct sockaddr __user *)compat_ptr(msg.msg_name);
	if (msg.msg_name && kmsg->msg_namelen) {
		if (!save_addr) {
			int err = move_addr_to_kernel(compat_ptr(msg.msg_name), kmsg->msg_namelen,
						      (struct sockaddr_storage *)kmsg->msg_name);
			if (err < 0)
				return err;
		}
	} else {
		kmsg->msg_name = nullptr;
		kmsg->msg_namelen = 0;
	}
	// The vector count is checked before the import, so an excessive count gives -EMSGSIZE
	// whatever the import would report.
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	kmsg->msg_iocb = nullptr;
	// READ here means that data will flow into the user's buffers, which is the receive case and
	// is recognised by save_addr being set. A positive result is folded to 0, so callers see only
	// success or a negative error.
	ssize_t err = compat_import_iovec(save_addr ? READ : WRITE, (struct compat_iovec __user *)compat_ptr(msg.msg_iov),
					  msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter);
	return err < 0 ? (int)err : 0;
}

namespace {

// The native space a 32-bit message of `len` bytes takes: its header grows by 4 bytes and
// the whole is aligned to 8.
size_t cmsg_compat_native_space(u32 len) { return CMSG_ALIGN((size_t)len + sizeof(struct cmsghdr) - sizeof(struct compat_cmsghdr)); }

// The 32-bit message after `ucmsg` whose length is `len`, or null past the end. `used` is
// measured from the buffer's start so that a huge length cannot wrap.
struct compat_cmsghdr __user *cmsg_compat_next(void __user *ctl, size_t size, struct compat_cmsghdr __user *ucmsg,
					       u32 len)
{
	// The caller has already passed this message through cmsg_compat_ok, so used cannot exceed
	// size and the subtractions do not wrap. For example, size 40, used 0 and len 18 give a step
	// of 20; the 20 bytes left hold a 12-byte header, so there is a next message.
	size_t used = (size_t)((char __user *)ucmsg - (char __user *)ctl);
	size_t step = COMPAT_CMSG_ALIGN((size_t)len);
	if (step > size - used || size - used - step < sizeof(struct compat_cmsghdr))
		return nullptr;
	return (struct compat_cmsghdr __user *)((char __user *)ucmsg + step);
}

// A length that covers a header and stays inside the control buffer.
bool cmsg_compat_ok(void __user *ctl, size_t size, struct compat_cmsghdr __user *ucmsg, u32 len)
{
	// The lower bound matters as much as the upper: both passes later subtract the header size
	// from the length, and a zero length would leave the walk on the same message forever.
	size_t used = (size_t)((char __user *)ucmsg - (char __user *)ctl);
	return len >= sizeof(struct compat_cmsghdr) && len <= size - used;
}

} // namespace

// Sizes the native messages in one pass and builds them in a second. On success msg_control and
// msg_controllen describe the native buffer; on failure kmsg is untouched and an allocated buffer
// is released. The stack buffer is used when the total fits in it.
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size)
{
	void __user *ctl = kmsg->msg_control_user;
	size_t size = kmsg->msg_controllen;
	struct compat_cmsghdr __user *ucmsg;
	size_t kcmlen = 0;
	u32 ucmlen;

	// First pass: the native size the messages need.
	ucmsg = size >= sizeof(struct compat_cmsghdr) ? (struct compat_cmsghdr __user *)ctl : nullptr;
	while (ucmsg) {
		if (get_user(ucmlen, &ucmsg->cmsg_len))
			return -EFAULT;
		if (!cmsg_compat_ok(ctl, size, ucmsg, ucmlen))
			return -EINVAL;
		// One descriptor shows the growth: a 12-byte header and 4 bytes of data make 16, the
		// native header makes that 20, and alignment makes it 24.
		kcmlen += cmsg_compat_native_space(ucmlen);
		ucmsg = cmsg_compat_next(ctl, size, ucmsg, ucmlen);
	}
	// The total is zero only when the control area could not hold even one header, since an
	// accepted message adds at least 16 bytes. This also guarantees that the second pass starts
	// with room for a header.
	if (kcmlen == 0)
		return -EINVAL;
	// The allocation and release helpers are given the size as an int, so a larger total must stop
	// here.
	if (kcmlen > INT_MAX)
		return -ENOBUFS;

	unsigned char *kcmsg_base = stackbuf;
	if (kcmlen > (size_t)stackbuf_size) {
		kcmsg_base = (unsigned char *)sock_kmalloc(sk, (int)kcmlen, GFP_KERNEL);
		if (!kcmsg_base)
			return -ENOMEM;
	}
	// The gaps left by 8-byte alignment are never written below; clearing the buffer keeps old
	// stack or heap bytes out of them.
	memset(kcmsg_base, 0, kcmlen);

	// Second pass: the messages may have changed since the first, so every length is
	// checked again and the total must come out the same.
	struct cmsghdr *kcmsg = (struct cmsghdr *)kcmsg_base;
	size_t written = 0;
	int err = -EFAULT;
	ucmsg = (struct compat_cmsghdr __user *)ctl;
	while (ucmsg) {
		struct compat_cmsghdr cmsg;
		// The header is copied once into a local, and both the check and the later use read that
		// copy. Reading the length from user memory again would let it change after being checked.
		if (copy_from_user(&cmsg, ucmsg, sizeof(cmsg)))
			goto out_free;
		err = -EINVAL;
		if (!cmsg_compat_ok(ctl, size, ucmsg, cmsg.cmsg_len))
			goto out_free;
		size_t tmp = cmsg_compat_native_space(cmsg.cmsg_len);
		// This is tested before the header and data are stored, because a message that grew since
		// the first pass would otherwise run past the buffer.
		if (written + tmp > kcmlen)
			goto out_free;
		// The stored length excludes the trailing padding, while the step to the next message
		// includes it: 20 against 24 for a single descriptor.
		kcmsg->cmsg_len = (size_t)cmsg.cmsg_len + sizeof(struct cmsghdr) - sizeof(struct compat_cmsghdr);
		kcmsg->cmsg_level = cmsg.cmsg_level;
		kcmsg->cmsg_type = cmsg.cmsg_type;
		err = -EFAULT;
		if (copy_from_user(CMSG_DATA(kcmsg), COMPAT_CMSG_DATA(ucmsg),
				   cmsg.cmsg_len - sizeof(struct compat_cmsghdr)))
			goto out_free;
		written += tmp;
		kcmsg = (struct cmsghdr *)((char *)kcmsg + tmp);
		ucmsg = cmsg_compat_next(ctl, size, ucmsg, cmsg.cmsg_len);
	}
	err = -EINVAL;
	// A smaller total means that the messages shrank between the passes, and the announced length
	// would then cover bytes that hold no message.
	if (written != kcmlen)
		goto out_free;
	// Ownership passes to the caller here. A buffer other than stackbuf came from sock_kmalloc and
	// must go back through sock_kfree_s with the same size, which msg_controllen now holds.
	kmsg->msg_control = kcmsg_base;
	kmsg->msg_controllen = kcmlen;
	return 0;

out_free:
	if (kcmsg_base != stackbuf)
		sock_kfree_s(sk, kcmsg_base, (int)kcmlen);
	return err;
}

// Writes one control message in 32-bit form and moves the control pointer past it, so successive
// calls append. Lack of room is reported through MSG_CTRUNC with a return of 0; only a failed copy
// to user memory returns an error.
int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, void *data)
{
	struct compat_cmsghdr __user *cm = (struct compat_cmsghdr __user *)kmsg->msg_control_user;
	struct old_timeval32 ctv;
	struct old_timespec32 cts[3];

	if (cm == nullptr || kmsg->msg_controllen < sizeof(*cm)) {
		kmsg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	// The stamps are narrowed only when the caller handed the native record whole.
	if (level == SOL_SOCKET && type == SO_TIMESTAMP_OLD && len == (int)sizeof(struct __kernel_old_timeval)) {
		// The data pointer is redirected to a local record, which stays in scope until the copy
		// out. The payload shrinks from 16 bytes to 8, so the 32-bit length becomes 12 + 8 = 20.
		struct __kernel_old_timeval *tv = (struct __kernel_old_timeval *)data;
		ctv.tv_sec = (s32)tv->tv_sec;
		ctv.tv_usec = (s32)tv->tv_usec;
		data = &ctv;
		len = sizeof(ctv);
	}
	// The native form: a long seconds and a long nanoseconds field per stamp.
	struct native_ts {
		long tv_sec;
		long tv_nsec;
	};
	// SO_TIMESTAMPING_OLD carries three stamps. The value 3 is also chosen for unrelated types,
	// but the type test that follows keeps it from being used for them.
	int count = type == SO_TIMESTAMPNS_OLD ? 1 : 3;
	if (level == SOL_SOCKET && (type == SO_TIMESTAMPNS_OLD || type == SO_TIMESTAMPING_OLD) &&
	    len == (int)sizeof(struct native_ts) * count) {
		struct native_ts *ts = (struct native_ts *)data;
		for (int i = 0; i < count; i++) {
			cts[i].tv_sec = (s32)ts[i].tv_sec;
			cts[i].tv_nsec = (s32)ts[i].tv_nsec;
		}
		data = &cts;
		len = (int)sizeof(cts[0]) * count;
	}

	size_t cmlen = COMPAT_CMSG_LEN((size_t)len);
	// A message that does not fit is cut, and its header records the cut length. The entry check
	// left room for the header, so the payload size computed below cannot go negative.
	if (kmsg->msg_controllen < cmlen) {
		kmsg->msg_flags |= MSG_CTRUNC;
		cmlen = kmsg->msg_controllen;
	}
	struct compat_cmsghdr cmhdr;
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = (u32)cmlen;
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		return -EFAULT;
	if (copy_to_user(COMPAT_CMSG_DATA(cm), data, cmlen - sizeof(struct compat_cmsghdr)))
		return -EFAULT;
	// The advance includes padding, but the last message may lack room for it; clamping then
	// brings the remaining length to exactly 0 instead of wrapping.
	cmlen = COMPAT_CMSG_SPACE((size_t)len);
	if (kmsg->msg_controllen < cmlen)
		cmlen = kmsg->msg_controllen;
	kmsg->msg_control_user = (char __user *)kmsg->msg_control_user + cmlen;
	kmsg->msg_controllen -= cmlen;
	return 0;
}

// Installs as many of the passed files as the control area can number, writes one SCM_RIGHTS
// message for them and always destroys the cookie's file list. Errors are not returned; the
// receiver learns of missing descriptors from MSG_CTRUNC.
void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_cookie *scm)
{
	struct compat_cmsghdr __user *cm = (struct compat_cmsghdr __user *)kmsg->msg_control_user;
	int fdmax = 0;
	// The comparison guards the subtraction against wrapping. A control area of 24 bytes leaves 12
	// after the header, room for three descriptors.
	if (kmsg->msg_controllen > sizeof(struct compat_cmsghdr))
		fdmax = (int)((kmsg->msg_controllen - sizeof(struct compat_cmsghdr)) / sizeof(int));
	int fdnum = scm->fp->count;
	struct file **fp = scm->fp->fp;
	if (fdnum < fdmax)
		fdmax = fdnum;
	unsigned int o_flags = (kmsg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	int __user *cmfptr = (int __user *)COMPAT_CMSG_DATA(cm);
	int i, err = 0;
	for (i = 0; i < fdmax; i++, cmfptr++) {
		err = security_file_receive(fp[i]);
		if (err)
			break;
		err = get_unused_fd_flags(o_flags);
		if (err < 0)
			break;
		int new_fd = err;
		// The number is written out before the file is installed, because a reserved number can
		// still be given back, while an installed one is already visible to the task's other
		// threads.
		if (put_user(new_fd, cmfptr)) {
			put_unused_fd((unsigned int)new_fd);
			break;
		}
		// The descriptor table gets its own reference; the one held by the cookie is dropped by
		// __scm_destroy at the end.
		fd_install((unsigned int)new_fd, get_file(fp[i]));
	}
	// The header is written last, since only now is the number of installed files known. If five
	// files were sent and three fitted, the length is 12 + 3 * 4 = 24 and the truncation flag is
	// set below.
	if (i > 0) {
		struct compat_cmsghdr hdr;
		hdr.cmsg_level = SOL_SOCKET;
		hdr.cmsg_type = SCM_RIGHTS;
		hdr.cmsg_len = (u32)COMPAT_CMSG_LEN((size_t)i * sizeof(int));
		if (!copy_to_user(cm, &hdr, sizeof(hdr))) {
			size_t cmlen = COMPAT_CMSG_SPACE((size_t)i * sizeof(int));
			if (kmsg->msg_controllen < cmlen)
				cmlen = kmsg->msg_controllen;
			kmsg->msg_control_user = (char __user *)kmsg->msg_control_user + cmlen;
			kmsg->msg_controllen -= cmlen;
		}
	}
	if (i < fdnum)
		kmsg->msg_flags |= MSG_CTRUNC;
	__scm_destroy(scm);
}

/* ---- options ---- */

namespace {

// The option as a 32-bit caller gave it, or as the group's programs rewrote it (kernel memory,
// read as such).
int compat_apply_setsockopt(struct socket *sock, int level, int optname, char __user *optval, char *kernel_optval,
			    int optlen)
{
	struct sockopt_buf val = kernel_optval ? sockopt_kernel(kernel_optval) : sockopt_user(optval);
	if (level == SOL_SOCKET) {
		if (optname == SO_ATTACH_FILTER || optname == SO_ATTACH_REUSEPORT_CBPF) {
			// The program record holds a pointer: it is widened into a kernel record that
			// the option code reads as kernel memory; the program itself stays in user
			// memory behind the widened pointer.
			struct compat_sock_fprog f32;
			struct sock_fprog_kern_user f = {};
			if (kernel_optval) {
				if ((size_t)optlen < sizeof(f32))
					return -EINVAL;
				memcpy(&f32, kernel_optval, sizeof(f32));
			} else if (copy_from_user(&f32, optval, sizeof(f32))) {
				return -EFAULT;
			}
			f.len = f32.len;
			f.filter = compat_ptr(f32.filter);
			// The size passed is that of the widened record, not the caller's optlen, which
			// describes the shorter 32-bit one.
			return sock_setsockopt(sock, level, optname, sockopt_kernel(&f), sizeof(f));
		}
		return sock_setsockopt(sock, level, optname, val, (unsigned int)optlen);
	}
	// A protocol's own 32-bit handler comes first because it can interpret 32-bit layouts; the
	// native handler is given the caller's bytes unconverted.
	if (sock->ops->compat_setsockopt)
		return sock->ops->compat_setsockopt(sock, level, optname, val, (unsigned int)optlen);
	if (sock->ops->setsockopt)
		return sock->ops->setsockopt(sock, level, optname, val, (unsigned int)optlen);
	return -EOPNOTSUPP;
}

} // namespace

int compat_setsockopt_call(int fd, int level, int optname, char __user *optval, int optlen)
{
	// The length is later cast to unsigned, where a negative value would turn into a huge one.
	if (optlen < 0)
		return -EINVAL;
	int err;
	struct socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	char *kernel_optval = nullptr;
	err = security_socket_setsockopt(sock, level, optname);
	if (err)
		goto out_put;
	// Level, name and length go in by address, so the handler chosen afterwards depends on their
	// values after this call, not on the ones the task supplied.
	err = bpf_cgroup_setsockopt(sock->sk, &level, &optname, optval, &optlen, &kernel_optval);
	if (err) {
		// 1: the programs took the option, and nothing is applied.
		err = err > 0 ? 0 : err;
		goto out_put;
	}
	err = compat_apply_setsockopt(sock, level, optname, optval, kernel_optval, optlen);
out_put:
	// Paths that end before a replacement value exists arrive here with a null pointer, which
	// kfree accepts. The fput drops the reference taken by the lookup.
	kfree(kernel_optval);
	fput(sock->file);
	return err;
}

int compat_getsockopt_call(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	int err;
	struct socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	int max_optlen = 0;
	err = security_socket_getsockopt(sock, level, optname);
	// The programs may use at most the room the caller offered.
	if (!err && cgroup_bpf_enabled && get_user(max_optlen, optlen))
		err = -EFAULT;
	else if (!err) {
		struct sockopt_buf val = sockopt_user(optval), len = sockopt_user(optlen);
		if (level == SOL_SOCKET)
			err = sock_getsockopt(sock, level, optname, val, len);
		else if (sock->ops->compat_getsockopt)
			err = sock->ops->compat_getsockopt(sock, level, optname, val, len);
		else if (sock->ops->getsockopt)
			err = sock->ops->getsockopt(sock, level, optname, val, len);
		else
			err = -EOPNOTSUPP;
		// The programs run after a failed handler too: they receive its result, and what they
		// return replaces it.
		if (cgroup_bpf_enabled)
			err = __cgroup_bpf_run_filter_getsockopt(sock->sk, level, optname, optval, optlen, max_optlen, err);
	}
	fput(sock->file);
	return err;
}

/* ---- the multicast group options ---- */

namespace {

// Both layouts embed this structure whole, 128 bytes; they differ in where it starts, offset 4 in
// the 32-bit records and 8 in the native ones, which align it to 8.
constexpr size_t ss_size = sizeof(struct __kernel_sockaddr_storage);

// The 32-bit request and its native form: the interface, then the addresses.
int compat_mc_translate_req(struct sockopt_buf optval, unsigned int optlen, void *native, size_t native_len,
			    size_t addrs)
{
	// One address needs 4 + 128 = 132 bytes and becomes a native record of 136; two need 260 and
	// become 264.
	size_t compat_len = 4 + addrs * ss_size;
	if (optlen < compat_len)
		return -EINVAL;
	u32 ifindex;
	if (sockopt_read(&ifindex, optval, 4) ||
	    sockopt_read((u8 *)native + 8, sockopt_advance(optval, 4), addrs * ss_size))
		return -EFAULT;
	// Clearing the first 8 bytes also zeroes the 4 bytes of padding behind the interface index, so
	// no stale stack content stays in the record. The clear must precede the index copy or it
	// would erase it.
	memset(native, 0, 8);
	memcpy(native, &ifindex, 4);
	return (int)native_len;
}

} // namespace

// Rebuilds the multicast requests whose layout differs and passes them to the supplied handler as
// kernel memory; other options go through with their value and length unchanged. The records live
// on the stack or are freed on return, so the handler must not keep pointers to them.
int compat_mc_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen,
			 compat_mc_set_fn setsockopt)
{
	switch (optname) {
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		struct group_req gr;
		int len = compat_mc_translate_req(optval, optlen, &gr, sizeof(gr), 1);
		if (len < 0)
			return len;
		return setsockopt(sk, level, optname, sockopt_kernel(&gr), (unsigned int)len);
	}
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE: {
		struct group_source_req gsr;
		int len = compat_mc_translate_req(optval, optlen, &gsr, sizeof(gsr), 2);
		if (len < 0)
			return len;
		return setsockopt(sk, level, optname, sockopt_kernel(&gsr), (unsigned int)len);
	}
	case MCAST_MSFILTER: {
		// The fixed part is 4 bytes of interface, 128 of group, 4 of mode and 4 of source count:
		// 140 in the 32-bit form and 144 in the native one.
		const size_t head32 = COMPAT_GROUP_FILTER_SIZE(0);
		if (optlen < head32)
			return -EINVAL;
		u32 ifindex, fmode, numsrc;
		if (sockopt_read(&ifindex, optval, 4) ||
		    sockopt_read(&fmode, sockopt_advance(optval, offsetof(struct compat_group_filter, gf_fmode)), 4) ||
		    sockopt_read(&numsrc, sockopt_advance(optval, offsetof(struct compat_group_filter, gf_numsrc)), 4))
			return -EFAULT;
		// The native filter is 4 bytes longer; the announced sources must fit in it.
		u64 koptlen = (u64)optlen + 4;
		// The 64-bit arithmetic keeps a large source count from wrapping. An optlen of 268 gives
		// 272, exactly 144 + 128 for one source; announcing two would need 400 and is refused.
		if (koptlen < GROUP_FILTER_SIZE(0) + (u64)numsrc * ss_size || koptlen > INT_MAX)
			return -EINVAL;
		auto *kgf = (struct group_filter *)sock_kmalloc(sk, (int)koptlen, GFP_KERNEL);
		if (!kgf)
			return -EFAULT;
		int err = 0;
		kgf->gf_interface = ifindex;
		kgf->gf_fmode = fmode;
		kgf->gf_numsrc = numsrc;
		// The sources are read from offset 140 and stored at 144, so the list cannot be copied
		// together with the header. An empty list is valid and skips the second read.
		if (sockopt_read(&kgf->gf_group, sockopt_advance(optval, 4), ss_size) ||
		    (numsrc && sockopt_read(kgf->gf_slist, sockopt_advance(optval, head32), numsrc * ss_size)))
			err = -EFAULT;
		if (!err)
			err = setsockopt(sk, level, optname, sockopt_kernel(kgf), (unsigned int)koptlen);
		sock_kfree_s(sk, kgf, (int)koptlen);
		return err;
	}
	default:
		return setsockopt(sk, level, optname, optval, optlen);
	}
}
EXPORT_SYMBOL(compat_mc_setsockopt);

// Only the source filter query is translated, because its record is both input and output. The
// caller's interface, mode, count and group are read first, and the handler's answer is then
// written back in 32-bit form.
int compat_mc_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			 struct sockopt_buf optlen, compat_mc_get_fn getsockopt)
{
	if (optname != MCAST_MSFILTER)
		return getsockopt(sk, level, optname, optval, optlen);
	const size_t head32 = COMPAT_GROUP_FILTER_SIZE(0);
	int ulen;
	if (sockopt_read(&ulen, optlen, sizeof(ulen)))
		return -EFAULT;
	// The lower limit guarantees a complete fixed part, and the upper one leaves room for the 4
	// bytes added below without overflowing an int.
	if (ulen < (int)head32 || ulen > INT_MAX - 4)
		return -EINVAL;
	int klen = ulen + 4;
	auto *kgf = (struct group_filter *)sock_kmalloc(sk, klen, GFP_KERNEL);
	if (!kgf)
		return -EFAULT;
	int err = 0;
	// Mode and count are adjacent in the 32-bit record, so one 8-byte transfer fills or writes
	// back the last two words.
	u32 head[3];
	if (sockopt_read(&head[0], optval, 4) ||
	    sockopt_read(&head[1], sockopt_advance(optval, offsetof(struct compat_group_filter, gf_fmode)), 8) ||
	    sockopt_read(&kgf->gf_group, sockopt_advance(optval, 4), ss_size))
		err = -EFAULT;
	if (!err) {
		kgf->gf_interface = head[0];
		kgf->gf_fmode = head[1];
		kgf->gf_numsrc = head[2];
		// The handler gets a separate copy of the length to overwrite; klen has to keep the
		// allocated size for the release at the end.
		int klen_now = klen;
		err = getsockopt(sk, level, optname, sockopt_kernel(kgf), sockopt_kernel(&klen_now));
		if (!err) {
			// The handler says how much it wrote; the caller hears 4 bytes less.
			int back = klen_now - 4;
			head[0] = kgf->gf_interface;
			head[1] = kgf->gf_fmode;
			head[2] = kgf->gf_numsrc;
			// The reported length is checked before anything goes back to the user, since it sets
			// the size of the source copy below.
			if (klen_now < (int)GROUP_FILTER_SIZE(0) || klen_now > klen)
				err = -EINVAL;
			else if (sockopt_write(optlen, &back, sizeof(back)) || sockopt_write(optval, &head[0], 4) ||
				 sockopt_write(sockopt_advance(optval, offsetof(struct compat_group_filter, gf_fmode)),
					       &head[1], 8))
				err = -EFAULT;
			else if (head[2]) {
				// The count may exceed what was returned, so the length also limits the copy. Five
				// sources with a reported length of 400 give the smaller of 640 and 256, which is
				// two whole addresses.
				size_t n = min_t(size_t, (size_t)head[2] * ss_size, (size_t)klen_now - GROUP_FILTER_SIZE(0));
				if (sockopt_write(sockopt_advance(optval, head32), kgf->gf_slist, n))
					err = -EFAULT;
			}
		}
	}
	sock_kfree_s(sk, kgf, klen);
	return err;
}
EXPORT_SYMBOL(compat_mc_getsockopt);

/* ---- the multiplexed entry ---- */

namespace {

// The bytes of 32-bit words each call takes, by call number: sendto's six words, recv's four.
const unsigned char socketcall_args[SYS_SENDMMSG + 1] = {0,  12, 12, 12, 8,  12, 12, 12, 16, 16, 24,
							   16, 24, 8,  20, 20, 12, 12, 16, 20, 16};

} // namespace

// Unpacks the arguments of the multiplexed call from an array of 32-bit words in user memory,
// widening the words that hold pointers with compat_ptr before dispatching.
long compat_socketcall(int call, u32 __user *args)
{
	// The call number indexes the size table, so it must be in range first. Number 0 is refused as
	// well.
	if (call < SYS_SOCKET || call > SYS_SENDMMSG)
		return -EINVAL;
	u32 a[6]; // the widest call takes six words
	unsigned int len = socketcall_args[call];
	if (copy_from_user(a, args, len))
		return -EFAULT;
	// Audit is told the number of words, 12 bytes being three, and sees them before the call acts;
	// a nonzero result ends the call.
	int ret = audit_socketcall_compat((int)(len / sizeof(a[0])), a);
	if (ret)
		return ret;
	// The smallest entry a valid number can select is 8 bytes, so these two words are filled
	// whichever call was chosen.
	u32 a0 = a[0], a1 = a[1];
	switch (call) {
	case SYS_SOCKET:
		return __sys_socket((int)a0, (int)a1, (int)a[2]);
	case SYS_BIND:
		return __sys_bind((int)a0, (struct sockaddr __user *)compat_ptr(a1), (int)a[2]);
	case SYS_CONNECT:
		return __sys_connect((int)a0, (struct sockaddr __user *)compat_ptr(a1), (int)a[2]);
	case SYS_LISTEN:
		return __sys_listen((int)a0, (int)a1);
	// Plain accept is accept4 with no flags, just as send and recv below are their longer forms
	// with null addresses.
	case SYS_ACCEPT:
		return __sys_accept4((int)a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]), 0);
	case SYS_GETSOCKNAME:
		return __sys_getsockname((int)a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]));
	case SYS_GETPEERNAME:
		return __sys_getpeername((int)a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]));
	case SYS_SOCKETPAIR:
		return __sys_socketpair((int)a0, (int)a1, (int)a[2], (int __user *)compat_ptr(a[3]));
	case SYS_SEND:
		return __sys_sendto((int)a0, compat_ptr(a1), a[2], a[3], nullptr, 0);
	case SYS_SENDTO:
		return __sys_sendto((int)a0, compat_ptr(a1), a[2], a[3], (struct sockaddr __user *)compat_ptr(a[4]),
				    (int)a[5]);
	case SYS_RECV:
		return __sys_recvfrom((int)a0, compat_ptr(a1), a[2], a[3] | MSG_CMSG_COMPAT, nullptr, nullptr);
	case SYS_RECVFROM:
		return __sys_recvfrom((int)a0, compat_ptr(a1), a[2], a[3] | MSG_CMSG_COMPAT,
				      (struct sockaddr __user *)compat_ptr(a[4]), (int __user *)compat_ptr(a[5]));
	case SYS_SHUTDOWN:
		return __sys_shutdown((int)a0, (int)a1);
	case SYS_SETSOCKOPT:
		return compat_setsockopt_call((int)a0, (int)a1, (int)a[2], (char __user *)compat_ptr(a[3]), (int)a[4]);
	case SYS_GETSOCKOPT:
		return compat_getsockopt_call((int)a0, (int)a1, (int)a[2], (char __user *)compat_ptr(a[3]),
					      (int __user *)compat_ptr(a[4]));
	case SYS_SENDMSG:
		return __sys_sendmsg((int)a0, (struct user_msghdr __user *)compat_ptr(a1), a[2] | MSG_CMSG_COMPAT, false);
	case SYS_SENDMMSG:
		return __sys_sendmmsg((int)a0, (struct mmsghdr __user *)compat_ptr(a1), a[2], a[3] | MSG_CMSG_COMPAT,
				      false);
	case SYS_RECVMSG:
		return __sys_recvmsg((int)a0, (struct user_msghdr __user *)compat_ptr(a1), a[2] | MSG_CMSG_COMPAT, false);
	// The timeout goes in the last parameter, which takes the 32-bit timespec; the native one
	// before it stays null.
	case SYS_RECVMMSG:
		return __sys_recvmmsg((int)a0, (struct mmsghdr __user *)compat_ptr(a1), a[2], a[3] | MSG_CMSG_COMPAT,
				      nullptr, (struct old_timespec32 __user *)compat_ptr(a[4]));
	case SYS_ACCEPT4:
		return __sys_accept4((int)a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]),
				     (int)a[3]);
	}
	return -EINVAL;
}

/* ---- the 32-bit entries ---- */

COMPAT_SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval, int, optlen)
{
	return compat_setsockopt_call(fd, level, optname, optval, optlen);
}
COMPAT_SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval, int __user *, optlen)
{
	return compat_getsockopt_call(fd, level, optname, optval, optlen);
}
// The cast to the native header type does not convert anything. The pointer still refers to a
// 32-bit header, and MSG_CMSG_COMPAT is what tells the common code so; without it the fields would
// be read at the wrong offsets.
COMPAT_SYSCALL_DEFINE3(sendmsg, int, fd, struct compat_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_sendmsg(fd, (struct user_msghdr __user *)msg, flags | MSG_CMSG_COMPAT, false);
}
COMPAT_SYSCALL_DEFINE4(sendmmsg, int, fd, struct compat_mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int,
		       flags)
{
	return __sys_sendmmsg(fd, (struct mmsghdr __user *)mmsg, vlen, flags | MSG_CMSG_COMPAT, false);
}
COMPAT_SYSCALL_DEFINE3(recvmsg, int, fd, struct compat_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_recvmsg(fd, (struct user_msghdr __user *)msg, flags | MSG_CMSG_COMPAT, false);
}
COMPAT_SYSCALL_DEFINE4(recv, int, fd, void __user *, buf, compat_size_t, len, unsigned int, flags)
{
	return __sys_recvfrom(fd, buf, len, flags | MSG_CMSG_COMPAT, nullptr, nullptr);
}
COMPAT_SYSCALL_DEFINE6(recvfrom, int, fd, void __user *, buf, compat_size_t, len, unsigned int, flags,
		       struct sockaddr __user *, addr, int __user *, addrlen)
{
	return __sys_recvfrom(fd, buf, len, flags | MSG_CMSG_COMPAT, addr, addrlen);
}
// The two recvmmsg entries differ only in which timeout parameter they fill: the 64-bit form goes
// in the first and the 32-bit form in the second, with the other left null.
COMPAT_SYSCALL_DEFINE5(recvmmsg_time64, int, fd, struct compat_mmsghdr __user *, mmsg, unsigned int, vlen,
		       unsigned int, flags, struct __kernel_timespec __user *, timeout)
{
	return __sys_recvmmsg(fd, (struct mmsghdr __user *)mmsg, vlen, flags | MSG_CMSG_COMPAT, timeout, nullptr);
}
COMPAT_SYSCALL_DEFINE5(recvmmsg_time32, int, fd, struct compat_mmsghdr __user *, mmsg, unsigned int, vlen,
		       unsigned int, flags, struct old_timespec32 __user *, timeout)
{
	return __sys_recvmmsg(fd, (struct mmsghdr __user *)mmsg, vlen, flags | MSG_CMSG_COMPAT, nullptr, timeout);
}
