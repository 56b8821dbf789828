// TCP's trace events of the "tcp" system: retransmitted segments and SYN-ACKs, sent and
// received resets, destroyed sockets, receive-space adjustments and the per-segment probe.
#include <ombri/inet_sock.h>
#include <ombri/tcp.h>

#define TRACE_EVENT_CREATE
#include <trace/events/tcp.h>
