// Host tests of TUN/TAP: the network machine with the misc layer, the device file opened
// through a character node of 10:200 as open(2) opens it, and ioctl, read, write and poll
// through the descriptor calls with buffers in the test's user memory.
#pragma once

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../../../net/core/tests/dev_datapath_fixture.h"
#include "../../../../net/core/tests/rtnl_fixture.h"
#include "../../../../fs/tests/file_fixture.h"
#include "../tun_internal.h"

#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/poll.h>
#include <ombri/task_work.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_tun.h>
#include <uapi/ombri/virtio_net.h>

namespace tun_test {

using cred_test::user_memory;

// Character nodes of the TUN device on a library file system.
struct tun_nodes : file_test::pseudo_files {
	int count = 0;
	struct file *open_file(int flags = O_RDWR)
	{
		std::string name = "tun" + std::to_string(count++);
		struct dentry *d = fs.add(fs.root, name.c_str(), S_IFCHR | 0666);
		init_special_inode(d->d_inode, S_IFCHR | 0666, MKDEV(10, 200));
		struct path path = {mnt, d};
		return dentry_open(&path, flags, current_cred());
	}
	int open(int flags = O_RDWR) { return net_test::install_fd(open_file(flags)); }
};

struct tun_file {
	user_memory &um;
	int fd;
	tun_file(user_memory &um_, tun_nodes &nodes, int flags = O_RDWR) : um(um_), fd(nodes.open(flags)) {}
	~tun_file() { close(); }
	void close()
	{
		if (fd >= 0) {
			sys_close((unsigned int)fd);
			// The release runs as a returning task would run it.
			task_work_run();
			flush_delayed_fput();
		}
		fd = -1;
	}
	struct file *file() const { return __fcheck_files(current->files, (unsigned int)fd); }
	struct tun_queue *queue() const { return (struct tun_queue *)file()->private_data; }
	struct tun_device *tun() const { return queue()->bound_to; }
	struct net_device *dev() const { return tun() ? tun()->dev : nullptr; }

	// TUNSETIFF: the result, and the name it wrote back in `name`.
	long setiff(unsigned int flags, const char *req = "", std::string *name = nullptr)
	{
		auto ifr = um.alloc<struct ifreq>();
		memset(ifr.k, 0, sizeof(struct ifreq));
		snprintf(ifr->ifr_name, IFNAMSIZ, "%s", req);
		ifr->ifr_flags = (short)flags;
		long ret = ksys_ioctl((unsigned int)fd, TUNSETIFF, (unsigned long)ifr.u);
		if (name)
			*name = ifr->ifr_name;
		return ret;
	}
	long ioctl_int(unsigned int cmd, int value)
	{
		auto v = um.alloc<int>();
		*v = value;
		return ksys_ioctl((unsigned int)fd, cmd, (unsigned long)v.u);
	}
	long ioctl_arg(unsigned int cmd, unsigned long arg) { return ksys_ioctl((unsigned int)fd, cmd, arg); }
	long write(const std::vector<u8> &bytes)
	{
		auto b = um.alloc<u8>(bytes.size() + 1);
		memcpy(b.k, bytes.data(), bytes.size());
		return ksys_write((unsigned int)fd, (const char *)b.u, bytes.size());
	}
	// A read into `room` bytes that start as 0xEE; the bytes come back in `out`.
	long read(size_t room, std::vector<u8> *out = nullptr)
	{
		auto b = um.alloc<u8>(room + 1);
		memset(b.k, 0xEE, room);
		long ret = ksys_read((unsigned int)fd, (char *)b.u, room);
		if (out)
			out->assign(b.k, b.k + room);
		return ret;
	}
	__poll_t poll() { return vfs_poll(file(), nullptr); }
};

inline struct rtnl_link_stats64 stats(struct net_device *dev)
{
	struct rtnl_link_stats64 s;
	dev_get_stats(dev, &s);
	return s;
}

inline void set_up(struct net_device *dev, bool up = true)
{
	rtnl_lock();
	if (up)
		EXPECT_EQ(dev_open(dev, nullptr), 0);
	else
		dev_close(dev);
	rtnl_unlock();
}

inline struct net_device *by_name(const char *name)
{
	rtnl_lock();
	struct net_device *dev = __dev_get_by_name(&init_net, name);
	rtnl_unlock();
	return dev;
}

// A minimal IPv4 header of `len` bytes in all, protocol UDP.
inline std::vector<u8> ipv4_packet(size_t len = 20, u8 src_last = 1)
{
	std::vector<u8> p(len, 0);
	p[0] = 0x45;
	p[2] = (u8)(len >> 8);
	p[3] = (u8)len;
	p[8] = 64;
	p[9] = 17;
	p[12] = 10, p[15] = src_last;
	p[16] = 10, p[19] = 2;
	return p;
}

// A stack transmission on the interface: a packet of `bytes` sent through the core.
inline int transmit(struct net_device *dev, const std::vector<u8> &bytes, u16 protocol = 0x0800)
{
	struct sk_buff *skb = dp_test::frame(bytes, dev);
	skb->protocol = cpu_to_be16(protocol);
	skb_reset_network_header(skb);
	return dev_queue_xmit(skb);
}

} // namespace tun_test
