// Control buffers as a sender hands them in: any length, level, type and count, parsed by
// the control-message layer (descriptors and credentials) and by the socket level's
// per-message settings, on a socket of the tests' family and on one that claims to be
// Unix-domain; the same bytes as a 32-bit task's control buffer, widened to native messages,
// and received control messages and descriptors written back in the 32-bit layout into
// user memory of a room the input chooses. Descriptor arrays name a few open files, a closed descriptor, negative and
// stray numbers. Whatever the bytes, the answer is one the parsers can give; after an
// error the cookie is empty and every file's count is back; a kept list holds at most 253
// files and exactly the references it claims.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/anon_inodes.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/pid.h>
#include <ombri/scm.h>
#include <ombri/sched.h>
#include <ombri/socket_calls.h>
#include <asm/uaccess.h>
#include <ombri/sock.h>
#include <ombri/user_namespace.h>
#include <asm/host.h>

namespace {

constexpr int NFILES = 4;
int fds[NFILES], closed_fd;
struct file *files[NFILES];
long base_count[NFILES];

const struct file_operations plain_fops = {};
struct proto_ops unix_ops, other_ops;
struct socket sockets[2];
struct sock socks[2];

// The descriptor an input's word stands for: an open test file, the closed one, or a
// number no file has.
int descriptor_for(u32 word)
{
	switch (word & 7) {
	case 0:
	case 1:
	case 2:
	case 3:
		return fds[word & 3];
	case 4:
		return closed_fd;
	case 5:
		return -1;
	case 6:
		return (int)(word >> 3);
	default:
		return (int)0x80000000u;
	}
}

// Rewrites the words of every descriptor message that lies whole inside the buffer; the
// parsers see the rest of the bytes as they came.
void name_descriptors(unsigned char *buf, size_t len)
{
	size_t at = 0;
	while (len - at >= sizeof(struct cmsghdr)) {
		struct cmsghdr h;
		memcpy(&h, buf + at, sizeof(h));
		if (h.cmsg_len < sizeof(h) || h.cmsg_len > len - at)
			return;
		if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_RIGHTS)
			for (size_t w = at + sizeof(h); w + 4 <= at + h.cmsg_len; w += 4) {
				u32 word;
				memcpy(&word, buf + w, 4);
				int fd = descriptor_for(word);
				memcpy(buf + w, &fd, 4);
			}
		size_t step = CMSG_ALIGN(h.cmsg_len);
		if (step > len - at)
			return;
		at += step;
	}
}

void check_counts(const struct scm_fp_list *fpl)
{
	for (int i = 0; i < NFILES; i++) {
		long held = 0;
		for (int j = 0; fpl && j < fpl->count; j++)
			held += fpl->fp[j] == files[i];
		FUZZ_CHECK_MSG(atomic_long_read(&files[i]->f_count) == base_count[i] + held,
			       "file %d holds %ld references, %ld expected", i, atomic_long_read(&files[i]->f_count),
			       base_count[i] + held);
	}
}

bool scm_result(int err)
{
	return err == 0 || err == -EINVAL || err == -EBADF || err == -EPERM || err == -ESRCH || err == -ENOMEM;
}

constexpr unsigned long UBASE = 0x100000;

// The 32-bit messages of [buf, buf + len) against the native ones the conversion wrote:
// each grows by 4 bytes of header and starts 8-byte aligned, data unchanged.
void check_widened(const unsigned char *buf, size_t len, const unsigned char *native, size_t native_len)
{
	size_t at = 0, kat = 0;
	while (len - at >= sizeof(struct compat_cmsghdr)) {
		struct compat_cmsghdr h;
		memcpy(&h, buf + at, sizeof(h));
		FUZZ_CHECK(kat + sizeof(struct cmsghdr) <= native_len);
		struct cmsghdr k;
		memcpy(&k, native + kat, sizeof(k));
		FUZZ_CHECK_MSG(k.cmsg_len == (size_t)h.cmsg_len + 4, "32-bit length %u widened to %zu", h.cmsg_len,
			       (size_t)k.cmsg_len);
		FUZZ_CHECK(k.cmsg_level == h.cmsg_level && k.cmsg_type == h.cmsg_type);
		FUZZ_CHECK(!memcmp(native + kat + sizeof(k), buf + at + sizeof(h), h.cmsg_len - sizeof(h)));
		kat += CMSG_ALIGN(k.cmsg_len);
		size_t step = (h.cmsg_len + 3) & ~3u;
		if (step > len - at)
			break;
		at += step;
	}
	FUZZ_CHECK_MSG(kat == native_len, "native messages take %zu of %zu bytes", kat, native_len);
}

void compat_paths(struct socket *sock, uint8_t how, const uint8_t *bytes, size_t len)
{
	unsigned char *ubuf = new unsigned char[len + 1];
	if (len)
		memcpy(ubuf, bytes, len);
	host_user_window(UBASE, ubuf, len);
	struct msghdr m = {};
	m.msg_control_user = (void __user *)UBASE;
	m.msg_controllen = len;
	alignas(8) unsigned char stack[36];
	int err = cmsghdr_from_user_compat_to_kern(&m, sock->sk, stack, sizeof(stack));
	// Every byte lies in user memory: no fault, only refusals of the layout.
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -ENOMEM, "conversion gave %d", err);
	if (!err) {
		check_widened(ubuf, len, (const unsigned char *)m.msg_control, m.msg_controllen);
		if (m.msg_control != stack)
			sock_kfree_s(sock->sk, m.msg_control, (int)m.msg_controllen);
	}
	FUZZ_CHECK(atomic_read(&sock->sk->sk_omem_alloc) == 0);

	// Writing back: a room of 0 to 63 bytes, exactly that much user memory.
	size_t room = how >> 2;
	unsigned char *out = new unsigned char[room + 1];
	host_user_window(UBASE, out, room);
	struct msghdr r = {};
	r.msg_control_user = (void __user *)UBASE;
	r.msg_controllen = room;
	r.msg_flags = MSG_CMSG_COMPAT;
	int dlen = (int)(len < 40 ? len : 40);
	int type = len ? bytes[0] % 64 : 0;
	unsigned char payload[40] = {};
	memcpy(payload, bytes, (size_t)dlen);
	err = put_cmsg(&r, SOL_SOCKET, type, dlen, payload);
	FUZZ_CHECK_MSG(err == 0, "put_cmsg_compat gave %d", err);
	if (room < 12) {
		FUZZ_CHECK(r.msg_controllen == room && (r.msg_flags & MSG_CTRUNC));
	} else {
		struct compat_cmsghdr h;
		memcpy(&h, out, sizeof(h));
		FUZZ_CHECK(h.cmsg_len <= room && h.cmsg_len >= 12);
		FUZZ_CHECK(r.msg_controllen <= room - h.cmsg_len);
	}

	// Descriptors into the same room: as many as fit, the rest flagged.
	struct scm_cookie scm = {};
	int want = 1 + (how & 3);
	scm.fp = (struct scm_fp_list *)kzalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
	scm.fp->count = (short)want;
	scm.fp->max = SCM_MAX_FD;
	for (int i = 0; i < want; i++)
		scm.fp->fp[i] = get_file(files[i]);
	struct msghdr d = {};
	d.msg_control_user = (void __user *)UBASE;
	d.msg_controllen = room;
	d.msg_flags = MSG_CMSG_COMPAT;
	scm_detach_fds(&d, &scm);
	int fit = room > 12 ? (int)((room - 12) / 4) : 0;
	int given = fit < want ? fit : want;
	FUZZ_CHECK(scm.fp == nullptr);
	FUZZ_CHECK(!!(d.msg_flags & MSG_CTRUNC) == (given < want));
	if (given) {
		struct compat_cmsghdr h;
		memcpy(&h, out, sizeof(h));
		FUZZ_CHECK(h.cmsg_len == 12u + 4u * (unsigned)given && h.cmsg_type == SCM_RIGHTS);
		for (int i = 0; i < given; i++) {
			int fd;
			memcpy(&fd, out + 12 + 4 * i, 4);
			struct file *f = fget((unsigned int)fd);
			FUZZ_CHECK(f == files[i]);
			fput(f);
			__close_fd(current->files, (unsigned int)fd);
		}
	}
	check_counts(nullptr);
	host_user_window(UBASE, nullptr, 0);
	delete[] out;
	delete[] ubuf;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	host_workqueue_early();
	fuzz::boot_slab();
	fuzz::quiet_console();
	vfs_caches_init();
	if (anon_inode_init())
		__builtin_trap();
	for (int i = 0; i < NFILES; i++) {
		files[i] = anon_inode_getfile("[cmsg]", &plain_fops, nullptr, O_RDWR);
		fds[i] = get_unused_fd_flags(0);
		fd_install((unsigned)fds[i], files[i]);
		base_count[i] = atomic_long_read(&files[i]->f_count);
	}
	closed_fd = get_unused_fd_flags(0);
	put_unused_fd((unsigned)closed_fd);
	unix_ops.family = PF_UNIX;
	other_ops.family = 41;
	if (!init_net.user_ns)
		init_net.user_ns = &init_user_ns;
	for (int i = 0; i < 2; i++) {
		sockets[i].ops = i ? &unix_ops : &other_ops;
		sockets[i].sk = &socks[i];
		socks[i].sk_net = &init_net;
		socks[i].sk_socket = &sockets[i];
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384)
		return -1;
	const uint8_t how = data[0];
	struct socket *sock = &sockets[how & 1];
	sock_valbool_flag(sock->sk, SOCK_TXTIME, how & 2);
	fuzz::heap_watch watch;
	{
		// Exactly the input's length, so a read past the control buffer is caught.
		size_t len = size - 1;
		unsigned char *ctl = new unsigned char[len ? len : 1];
		if (len)
			memcpy(ctl, data + 1, len);
		name_descriptors(ctl, len);

		struct msghdr msg = {};
		msg.msg_control = ctl;
		msg.msg_controllen = len;
		struct scm_cookie scm = {};
		int err = __scm_send(sock, &msg, &scm);
		FUZZ_CHECK_MSG(scm_result(err), "__scm_send gave %d", err);
		if (err) {
			FUZZ_CHECK(scm.fp == nullptr && scm.pid == nullptr);
			check_counts(nullptr);
		} else {
			if (scm.fp) {
				FUZZ_CHECK(scm.fp->count > 0 && scm.fp->count <= scm.fp->max && scm.fp->max <= SCM_MAX_FD);
				FUZZ_CHECK(sock->ops->family == PF_UNIX);
			}
			check_counts(scm.fp);
			__scm_destroy(&scm);
			put_pid(scm.pid);
			check_counts(nullptr);
		}

		struct sockcm_cookie sockc = {};
		err = sock_cmsg_send(sock->sk, &msg, &sockc);
		FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -EPERM, "sock_cmsg_send gave %d", err);
		FUZZ_CHECK((sockc.tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK) == 0);
		FUZZ_CHECK(sockc.transmit_time == 0 || (how & 2));
		delete[] ctl;
		compat_paths(sock, how, data + 1, size - 1);
	}
	watch.check();
	return 0;
}
