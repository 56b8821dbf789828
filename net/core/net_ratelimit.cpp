// The network stack's shared rate limit of messages: one burst per interval, both tunable
// as net.core.message_burst and net.core.message_cost.
#include <ombri/net_core.h>
#include <ombri/jiffies.h>

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
