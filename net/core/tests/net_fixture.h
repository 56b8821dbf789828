// Host tests of network namespaces: the proc machine with the network start-up run as the
// boot runs it, namespace files opened through a proc mount, and per-namespace operations
// that write what they were called for into one log.
#pragma once

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../../../fs/tests/file_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "../net_startup.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ombri/dummy_netdev.h>
#include <ombri/init.h>
#include <ombri/miscdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/task.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/sched.h>

namespace net_test {

inline void machine_up()
{
	static bool up;
	proc_test::machine_up();
	if (up)
		return;
	up = true;
	nsfs_init();
	// Devices join class "net": the driver model comes first, as at boot.
	driver_init();
	// The misc layer of the subsys level, which TUN/TAP's device file joins.
	EXPECT_EQ(misc_init(), 0);
	// The machine boots as with "dummy.numdummies=0": the kind is registered, but the
	// initial namespace holds only "lo", which the device tests count on.
	numdummies = 0;
	vfs_test::run_in_task([] {
		for (auto level : {NET_STARTUP_PURE, NET_STARTUP_CORE, NET_STARTUP_SUBSYS, NET_STARTUP_FS,
				   NET_STARTUP_DEVICE})
			EXPECT_EQ(net_startup_run(level), 0);
	});
}

inline void run_in_task(std::function<void()> fn, unsigned int cpu = 1)
{
	machine_up();
	vfs_test::run_in_task(std::move(fn), cpu);
}

// Every namespace dropped so far has been torn down and freed.
inline void flush_cleanup() { flush_workqueue(netns_cleanup_wq); }

// The log of per-namespace calls, with namespaces named by the test ("init" is init_net,
// "?" one it did not name).
struct call_log {
	std::mutex lock;
	// What was called, with the namespace it was called for (none for a batch).
	std::vector<std::pair<std::string, const struct net *>> calls;
	std::map<const struct net *, std::string> names;

	void name(const struct net *net, const std::string &n)
	{
		std::lock_guard<std::mutex> g(lock);
		names[net] = n;
	}
	// A record freed and made again is another namespace: its old name goes.
	void forget(const void *net)
	{
		std::lock_guard<std::mutex> g(lock);
		names.erase((const struct net *)net);
	}
	void note(const std::string &op, const struct net *net)
	{
		std::lock_guard<std::mutex> g(lock);
		calls.push_back({op, net});
	}
	void note(const std::string &what)
	{
		std::lock_guard<std::mutex> g(lock);
		calls.push_back({what, nullptr});
	}
	// The calls so far, each with the name its namespace has now; the calls start anew.
	std::vector<std::string> take()
	{
		std::lock_guard<std::mutex> g(lock);
		std::vector<std::string> out;
		for (auto &c : calls) {
			if (!c.second) {
				out.push_back(c.first);
				continue;
			}
			auto it = names.find(c.second);
			out.push_back(c.first + " " +
				      (c.second == &init_net ? "init" : it == names.end() ? "?" : it->second));
		}
		calls.clear();
		return out;
	}
};
inline call_log trail;

// One recording operation per tag; its init fails with `fail_with` on the namespace
// `fail_on`, or on every new namespace while `fail_new` is set.
template <char Tag> struct recorder {
	static inline const struct net *fail_on = nullptr;
	static inline bool fail_new = false;
	static inline int fail_with = -EDOM;
	static inline unsigned int id = 0;
	static inline bool saw_zeroed_slot = false;

	static std::string op(const char *what) { return std::string(1, Tag) + "." + what; }
	static int init(struct net *net)
	{
		trail.note(op("init"), net);
		if (ops.id && ops.size) {
			auto *slot = static_cast<const unsigned char *>(net_generic(net, id));
			saw_zeroed_slot = slot != nullptr;
			for (size_t i = 0; slot && i < ops.size; i++)
				saw_zeroed_slot &= slot[i] == 0;
			if (!saw_zeroed_slot)
				trail.note(op("no-zeroed-slot"), net);
		}
		if (net == fail_on || (fail_new && net != &init_net))
			return fail_with;
		return 0;
	}
	static void pre_exit(struct net *net) { trail.note(op("pre_exit"), net); }
	static void exit(struct net *net) { trail.note(op("exit"), net); }
	static void exit_batch(struct list_head *list)
	{
		size_t n = 0;
		struct net *net;
		list_for_each_entry(net, list, exit_list)
			n++;
		trail.note(op("batch") + " " + std::to_string(n));
	}
	static inline struct pernet_operations ops = {
		.list = {},
		.init = init,
		.pre_exit = pre_exit,
		.exit = exit,
		.exit_batch = exit_batch,
		.id = nullptr,
		.size = 0,
	};
};

inline bool registered(const struct pernet_operations *ops)
{
	const struct pernet_operations *p;
	list_for_each_entry(p, &pernet_ops_list, list)
		if (p == ops)
			return true;
	return false;
}

// A new namespace of the test's, named in the log.
inline struct net *new_net(const std::string &name)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	EXPECT_FALSE(IS_ERR(net)) << PTR_ERR(net);
	if (!IS_ERR(net))
		trail.name(net, name);
	return net;
}

// For a block: the "netns" queue runs nothing, so every namespace dropped meanwhile waits
// for one cleanup run together.
struct cleanup_held {
	struct completion release, started;
	struct work_struct work;
	static void hold(struct work_struct *w)
	{
		cleanup_held *self = container_of(w, cleanup_held, work);
		complete(&self->started);
		wait_for_completion(&self->release);
	}
	cleanup_held()
	{
		init_completion(&release);
		init_completion(&started);
		INIT_WORK(&work, hold);
		queue_work(netns_cleanup_wq, &work);
		wait_for_completion(&started);
	}
	~cleanup_held()
	{
		complete(&release);
		flush_cleanup();
	}
};

// A descriptor of the calling task's table for a file opened through the mount.
inline int install_fd(struct file *f)
{
	EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	if (IS_ERR(f))
		return -1;
	int fd = get_unused_fd_flags(0);
	EXPECT_GE(fd, 0);
	fd_install((unsigned int)fd, f);
	return fd;
}

} // namespace net_test
