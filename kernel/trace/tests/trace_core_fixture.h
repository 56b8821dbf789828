// The trace core started as boot starts it, on the simulated machine of four CPUs, with
// tracefs mounted so that tests open, read and write its files by path.
#pragma once

#include "../../../fs/tests/vfs_fixture.h"
#include "../../../fs/tests/mount_paths.h"

#include <string>

#include <ombri/cpumask.h>
#include <ombri/file.h>
#include <ombri/fs_context.h>
#include <ombri/kobject.h>
#include <ombri/mount.h>
#include <ombri/sysfs.h>
#include <ombri/trace.h>
#include <ombri/tracefs.h>
#include <uapi/ombri/fcntl.h>

extern "C" int ksysfs_init(void);

namespace trace_core_test {

// Starts the core once per process as boot does: early start-up, the event framework, then
// the start-up levels' functions.
inline void core_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	nr_cpu_ids = 4;
	for (unsigned int c = 0; c < 4; c++) {
		cpumask_set_cpu(c, &__cpu_possible_mask);
		cpumask_set_cpu(c, &__cpu_online_mask);
	}
	if (!kernel_kobj)
		ASSERT_EQ(ksysfs_init(), 0);
	ASSERT_EQ(tracefs_fs_init(), 0);
	early_trace_init();
	trace_init();
	// The early, file-system and late start-up levels.
	ASSERT_EQ(trace_printk_module_notify_init(), 0);
	ASSERT_EQ(trace_core_create_files(), 0);
	ASSERT_EQ(trace_printk_formats_init(), 0);
	ASSERT_EQ(trace_boot_tracer_check(), 0);
	ASSERT_TRUE(trace_core_ready);
}

struct tracefs_mount : vfs_test::mount_paths {
	tracefs_mount()
	{
		core_up();
		struct file_system_type *type = get_fs_type("tracefs");
		EXPECT_NE(type, nullptr);
		struct fs_context *fc = fs_context_for_mount(type, SB_KERNMOUNT);
		put_filesystem(type);
		mnt = fc_mount(fc);
		put_fs_context(fc);
		EXPECT_FALSE(IS_ERR(mnt));
	}
	~tracefs_mount() { kern_unmount(mnt); }

	// Releases at once: a kernel task's plain fput waits for a work item, and the release
	// of a reader is what restarts recording or drops a tracer's reader count.
	static void close(struct file *f) { __fput_sync(f); }

	// Whole-file reads and writes that release the file before they return.
	std::string read(const std::string &path)
	{
		struct file *f = open(path, O_RDONLY);
		if (IS_ERR(f))
			return vfs_test::error_text(PTR_ERR(f));
		std::string text = read_file(f);
		close(f);
		return text;
	}
	ssize_t write(const std::string &path, const std::string &text)
	{
		struct file *f = open(path, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
		close(f);
		return n;
	}

	// A read of at most n bytes from a file opened with flags: the text or "error N".
	std::string read_once(const std::string &path, size_t n, int flags = O_RDONLY | O_NONBLOCK)
	{
		struct file *f = open(path, flags);
		if (IS_ERR(f))
			return vfs_test::error_text(PTR_ERR(f));
		std::string buf(n, '\0');
		loff_t pos = 0;
		ssize_t r = kernel_read(f, buf.data(), n, &pos);
		close(f);
		if (r < 0)
			return vfs_test::error_text(r);
		buf.resize((size_t)r);
		return buf;
	}
	// Everything "trace_pipe" holds now, without waiting.
	std::string drain(const std::string &path = "trace_pipe")
	{
		std::string all;
		struct file *f = open(path, O_RDONLY | O_NONBLOCK);
		if (IS_ERR(f))
			return vfs_test::error_text(PTR_ERR(f));
		std::string buf(4096, '\0');
		for (;;) {
			loff_t pos = 0;
			ssize_t r = kernel_read(f, buf.data(), buf.size(), &pos);
			if (r <= 0)
				break;
			all.append(buf.data(), (size_t)r);
		}
		close(f);
		return all;
	}
};

} // namespace trace_core_test
