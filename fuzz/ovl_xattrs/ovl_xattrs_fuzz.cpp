// The overlay's marks as an upper layer on a disk may hold them: values of
// "trusted.overlay.origin", "redirect", "nlink", "upper" and "metacopy" from the input, set on
// the tmpfs objects of a two-layer overlay, then lookup, stat, readdir, copy-up and the
// decoding of the same bytes as an origin handle. Every failure is one of the errors a bad
// mark may give, nothing is read past a value, and every mount unmounts afterwards.
#include <optional>
#include <string>
#include <vector>

#include "../../fs/overlayfs/tests/overlay_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/task_work.h>
#include <ombri/workqueue.h>

namespace {

using ovl_test::overlay_fixture;

bool allowed(long err)
{
	switch (err) {
	case 0:
	case -EINVAL:
	case -EIO:
	case -ESTALE:
	case -EPERM:
	case -ENODATA:
	case -ENOMEM:
	case -EXDEV:
	case -ELOOP:
	// A name the marks hid, or a directory a redirect turned into another one.
	case -ENOENT:
		return true;
	default:
		return false;
	}
}

const char *const names[] = {OVL_XATTR_ORIGIN, OVL_XATTR_REDIRECT, OVL_XATTR_NLINK, OVL_XATTR_UPPER,
			     OVL_XATTR_METACOPY};

void one_input(const uint8_t *data, size_t size, bool watched)
{
	if (!size)
		return;
	std::optional<fuzz::heap_watch> watch;
	if (watched)
		watch.emplace();
	const uint8_t flags = data[0];
	size_t at = 1;
	std::string values[5];
	bool present[5] = {};
	for (int i = 0; i < 5 && at < size; i++) {
		size_t len = data[at++];
		if (len == 0xff)
			continue; // absent
		if (len > size - at)
			len = size - at;
		// Each value in storage of exactly its own length: a read past it is a sanitizer report.
		values[i].assign((const char *)data + at, len);
		present[i] = true;
		at += len;
	}
	{
	overlay_fixture o("ovl_fuzz");
	FUZZ_CHECK(o.mkdir("l1/d") == 0 && o.mkdir("l2/d") == 0 && o.mkdir("l2/t") == 0 && o.mkdir("u/d") == 0);
	FUZZ_CHECK(o.write("l1/d/f", "lower") == 0 && o.write("l2/d/g", "lowest") == 0);
	FUZZ_CHECK(o.mknod("u/d/f", S_IFREG | 0644) == 0 && o.mknod("u/d/h", S_IFREG | 0644) == 0);
	FUZZ_CHECK(o.mkdir("u/t") == 0 && o.mkdir("u/r") == 0);
	// With flag 4 the origin starts as the real handle of a lower file, the input's bytes
	// flipping its bits (and running on past its end): decoding meets handles of this tmpfs.
	if ((flags & 4) && present[0]) {
		struct path lower;
		FUZZ_CHECK(kern_path(o.p("l1/d/f").c_str(), 0, &lower) == 0);
		struct ovl_fh *fh = ovl_fh_from_real(lower.dentry, false);
		path_put(&lower);
		FUZZ_CHECK(!IS_ERR(fh));
		std::string real((const char *)fh, fh->len);
		kfree(fh);
		for (size_t i = 0; i < values[0].size(); i++) {
			if (i < real.size())
				real[i] = (char)(real[i] ^ values[0][i]);
			else
				real.push_back(values[0][i]);
		}
		values[0] = real;
	}
	// origin and nlink and metacopy on a file, redirect on directories, upper on a directory.
	const char *targets[5][2] = {{"u/d/f", "u/d"}, {"u/r", "u/t"}, {"u/d/f", "u/d/h"}, {"u/d", "u/r"},
				     {"u/d/h", "u/d/f"}};
	for (int i = 0; i < 5; i++) {
		if (!present[i])
			continue;
		for (const char *t : targets[i])
			FUZZ_CHECK(o.setxattr(t, names[i], values[i].data(), values[i].size()) == 0);
	}
	std::string options = (flags & 1) ? ",metacopy=on" : "";
	options += (flags & 2) ? ",redirect_dir=nofollow" : ",redirect_dir=on";
	FUZZ_CHECK(o.mount(options) == 0);
	int err;
	for (const char *path : {"m/d", "m/d/f", "m/d/g", "m/d/h", "m/r", "m/t", "m/nothing"}) {
		o.stat(path, &err);
		FUZZ_CHECK_MSG(allowed(err), "stat %s: %d", path, err);
	}
	for (const char *dir : {"m", "m/d", "m/r", "m/t"}) {
		for (auto &e : o.list(dir))
			FUZZ_CHECK_MSG(e.name.rfind("error ", 0) != 0 || allowed(std::stol(e.name.substr(6))), "list %s: %s",
				       dir, e.name.c_str());
	}
	for (const char *f : {"m/d/f", "m/d/h"}) {
		err = o.write(f, "w", O_WRONLY);
		FUZZ_CHECK_MSG(allowed(err), "write %s: %d", f, err);
	}
	err = (int)o.rename("m/t", "m/d/t2");
	FUZZ_CHECK_MSG(allowed(err) || err == -ENOTDIR, "rename: %d", err);
	// The same bytes as a handle: checked, then decoded in the lower layers.
	if (present[0]) {
		struct super_block *sb = nullptr;
		struct path mp;
		FUZZ_CHECK(kern_path(o.p("m").c_str(), 0, &mp) == 0);
		sb = mp.dentry->d_sb;
		std::string &v = values[0];
		if (ovl_fh_check(v.data(), v.size()) == OVL_FH_VALID) {
			struct ovl_fh *fh = (struct ovl_fh *)kmemdup(v.data(), v.size(), GFP_KERNEL);
			FUZZ_CHECK(fh);
			struct ovl_path *stack = nullptr;
			err = ovl_check_origin_fh(OVL_FS(sb), fh, true, nullptr, &stack);
			FUZZ_CHECK_MSG(allowed(err), "decode: %d", err);
			if (!err) {
				dput(stack->dentry);
				kfree(stack);
			}
			kfree(fh);
		}
		path_put(&mp);
	}
	// Unmounted as a process unmounts: the mounts go at once, on the way back to user space.
	long overlay = o.umount_now("m");
	long base = o.umount_now("");
	o.finished_ = true;
	FUZZ_CHECK_MSG(!overlay && !base, "a mount stayed busy (overlay %ld, layers %ld)", overlay, base);
	}
	// Every dentry, inode and record of the mounts goes with them.
	rcu_barrier();
	flush_scheduled_work();
	rcu_barrier();
	if (watched)
		watch->check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		const uint8_t warm[] = {0, 0xff, 0xff, 0xff, 0xff, 0xff};
		one_input(warm, sizeof(warm), false);
		one_input(warm, sizeof(warm), false);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 512)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size, true); });
	return 0;
}
