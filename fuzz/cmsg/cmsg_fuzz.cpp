// Control buffers as a sender hands them in: any length, level, type and count, parsed by
// the control-message layer (descriptors and credentials) and by the socket level's
// per-message settings, on a socket of the tests' family and on one that claims to be
// Unix-domain. Descriptor arrays name a few open files, a closed descriptor, negative and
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
	}
	watch.check();
	return 0;
}
