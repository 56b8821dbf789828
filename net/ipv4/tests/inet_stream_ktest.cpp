// The test image's connection protocol of IP protocol 254 (inet_stream_proto.h), for the
// programs of a peer test ("inet.test_stream" on the command line): socket(AF_INET,
// SOCK_STREAM, 254) reaches it through the family's switch.
#include <ombri/init.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "inet_stream_proto.h"

namespace {

int inet_stream_peer_setup(void)
{
	char buf[8];
	if (!ktest_param("inet.test_stream", buf, sizeof(buf)))
		return 0;
	int err = inet_stream::proto_up();
	if (err)
		pr_err("inet test stream: %d\n", err);
	return err;
}

} // namespace

late_initcall(inet_stream_peer_setup);
