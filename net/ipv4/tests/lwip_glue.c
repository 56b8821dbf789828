/* The lwIP peer's side of the IPv4 host test: Debian's liblwip with one network interface
 * whose link is the test. Built as a shared object that sees only lwIP's headers and is
 * loaded with its library into a link namespace of their own (dlmopen), so that none of
 * lwIP's names (ip4_input, netif_add, pbuf_alloc...) meets the kernel's. The interface hands
 * every IPv4 packet lwIP sends to the test's callback, and the test hands packets in; one
 * UDP socket sends datagrams and keeps the last one it received. Single-threaded: lwIP's
 * own thread is never started, so no lock is taken. */
#include <stdint.h>
#include <string.h>

#include "lwip/init.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

typedef void (*lwg_output_fn)(void *ctx, const uint8_t *packet, size_t len);

static struct netif lwg_netif;
static struct udp_pcb *lwg_pcb;
static lwg_output_fn lwg_out;
static void *lwg_ctx;
static uint8_t lwg_rx[65536];
static size_t lwg_rx_len;
static int lwg_rx_count;

static err_t lwg_output(struct netif *netif, struct pbuf *p, const ip4_addr_t *next_hop)
{
	static uint8_t buf[65536];
	(void)netif;
	(void)next_hop;
	uint16_t n = pbuf_copy_partial(p, buf, p->tot_len, 0);
	lwg_out(lwg_ctx, buf, n);
	return ERR_OK;
}

static err_t lwg_netif_init(struct netif *netif)
{
	netif->name[0] = 'k';
	netif->name[1] = 't';
	netif->output = lwg_output;
	netif->mtu = 1500;
	netif->flags = NETIF_FLAG_BROADCAST;
	return ERR_OK;
}

static void lwg_recv(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr, u16_t port)
{
	(void)arg;
	(void)pcb;
	(void)addr;
	(void)port;
	lwg_rx_len = pbuf_copy_partial(p, lwg_rx, p->tot_len, 0);
	lwg_rx_count++;
	pbuf_free(p);
}

/* The interface at local/24 (addresses in network order) and a UDP socket on port. */
int lwg_init(uint32_t local, uint16_t port, lwg_output_fn out, void *ctx)
{
	ip4_addr_t addr, mask, gw;
	lwip_init();
	lwg_out = out;
	lwg_ctx = ctx;
	addr.addr = local;
	IP4_ADDR(&mask, 255, 255, 255, 0);
	ip4_addr_set_zero(&gw);
	if (!netif_add(&lwg_netif, &addr, &mask, &gw, NULL, lwg_netif_init, ip_input))
		return -1;
	netif_set_default(&lwg_netif);
	netif_set_link_up(&lwg_netif);
	netif_set_up(&lwg_netif);
	lwg_pcb = udp_new();
	if (!lwg_pcb || udp_bind(lwg_pcb, IP4_ADDR_ANY, port) != ERR_OK)
		return -1;
	udp_recv(lwg_pcb, lwg_recv, NULL);
	return 0;
}

/* One datagram of len bytes to dst:dport; lwIP fragments it to the interface's MTU. */
int lwg_send(uint32_t dst, uint16_t dport, const uint8_t *data, size_t len)
{
	ip_addr_t to;
	struct pbuf *p = pbuf_alloc(PBUF_TRANSPORT, (u16_t)len, PBUF_RAM);
	if (!p)
		return -1;
	memcpy(p->payload, data, len);
	ip_addr_set_ip4_u32(&to, dst);
	err_t err = udp_sendto(lwg_pcb, p, &to, dport);
	pbuf_free(p);
	return err == ERR_OK ? 0 : -1;
}

/* A packet from the link, as the link delivered it. */
int lwg_input(const uint8_t *packet, size_t len)
{
	struct pbuf *p = pbuf_alloc(PBUF_RAW, (u16_t)len, PBUF_RAM);
	if (!p)
		return -1;
	memcpy(p->payload, packet, len);
	return lwg_netif.input(p, &lwg_netif) == ERR_OK ? 0 : -1;
}

/* The datagrams received so far, and a copy of the last one's bytes. */
int lwg_received(uint8_t *buf, size_t max, size_t *len)
{
	*len = lwg_rx_len < max ? lwg_rx_len : max;
	memcpy(buf, lwg_rx, *len);
	return lwg_rx_count;
}
