// Host tests of the socket layer: the network machine with the tests' own socket family
// registered once, kernel log capture, and a ring that records the "sock" trace events.
#pragma once

#include "net_fixture.h"
#include "test_family.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <string>
#include <vector>

#include <ombri/file.h>
#include <ombri/ring_buffer.h>
#include <ombri/sock.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/xattr.h>

namespace sock_test {

inline void machine_up()
{
	static bool up;
	net_test::machine_up();
	if (up)
		return;
	up = true;
	vfs_test::run_in_task([] { ASSERT_EQ(test_family::up(), 0); });
}

inline void run_in_task(std::function<void()> fn, unsigned int cpu = 1)
{
	machine_up();
	vfs_test::run_in_task(std::move(fn), cpu);
}

// The kernel log a block wrote, its lines' prefixes stripped.
inline std::string log_of(std::function<void()> fn) { return vfs_test::captured(std::move(fn)); }

// A connected pair of the test family, released at the end of the scope.
struct sock_pair {
	struct socket *a = nullptr, *b = nullptr;
	explicit sock_pair(int protocol = test_family::PROTO_PLAIN)
	{
		EXPECT_EQ(test_family::pair(&init_net, protocol, &a, &b), 0);
	}
	~sock_pair()
	{
		if (a)
			sock_release(a);
		if (b)
			sock_release(b);
	}
	struct sock *ska() const { return a->sk; }
	struct sock *skb() const { return b->sk; }
};

// A packet of len bytes of `fill`, not owned by any sock.
inline struct sk_buff *packet(unsigned int len, u8 fill = 0x5a)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	memset(skb_put(skb, len), fill, len);
	return skb;
}

using recorder = trace_test::event_recorder;

} // namespace sock_test
