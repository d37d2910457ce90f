/*
 * lwIP build options for kestrel: a single-threaded (NO_SYS) IPv4 stack with
 * TCP and UDP, driven from the Asio thread, whose interfaces carry bare IPv4
 * packets (no Ethernet, no ARP). Memory comes from malloc so that thousands of
 * connections never exhaust a fixed pool, and an idle connection costs only
 * its pcb. TCP uses large scaled windows and selective acknowledgements so a
 * single download is not capped by the round trip of the tunnel.
 */
#ifndef KESTREL_LWIPOPTS_H
#define KESTREL_LWIPOPTS_H

/* ---- System: one thread, no OS layer, lwIP's own timers ---- */
#define NO_SYS                       1
#define SYS_LIGHTWEIGHT_PROT         0
#define LWIP_NETCONN                 0
#define LWIP_SOCKET                  0
#define LWIP_NETIF_API               0

/* ---- Memory: heap and pools from malloc ---- */
#define MEM_LIBC_MALLOC              1
#define MEMP_MEM_MALLOC              1
#define MEM_ALIGNMENT                8

/* ---- Interfaces: several (the simulator uses more than one), no link layer ---- */
#define LWIP_SINGLE_NETIF            0
#define LWIP_ARP                     0
#define LWIP_ETHERNET                0
#define LWIP_NETIF_LOOPBACK          0
#define LWIP_HAVE_LOOPIF             0

/* ---- Network layer: IPv4 only ---- */
#define LWIP_IPV4                    1
#define LWIP_IPV6                    0
#define IP_FORWARD                   0
/* ICMP stays as lwIP's IPv4 layer handles it by default: echo requests to our
 * own address are answered and a UDP datagram to a closed port gets a port
 * unreachable. No ICMP or raw endpoints are offered to the program. */
#define LWIP_ICMP                    1
#define LWIP_RAW                     0
#define LWIP_DHCP                    0
#define LWIP_AUTOIP                  0
#define LWIP_ACD                     0
#define LWIP_IGMP                    0
#define LWIP_DNS                     0

/* ---- Checksums: computed and verified in software (no offload) ---- */
#define CHECKSUM_GEN_IP              1
#define CHECKSUM_GEN_UDP             1
#define CHECKSUM_GEN_TCP             1
#define CHECKSUM_GEN_ICMP            1
#define CHECKSUM_CHECK_IP            1
#define CHECKSUM_CHECK_UDP           1
#define CHECKSUM_CHECK_TCP           1
#define CHECKSUM_CHECK_ICMP          1
/* Our own checksum loop, 64 bits at a time (lwip_port/checksum.c). */
#define LWIP_CHKSUM                  kestrel_lwip_chksum

/* ---- Transport: TCP and UDP through the callback (raw) API ---- */
#define LWIP_UDP                     1
#define LWIP_TCP                     1
#define LWIP_CALLBACK_API            1
#define LWIP_EVENT_API               0

/* An MTU of 1500 gives a 1460-byte segment; nothing emitted exceeds 1500.
 * <netinet/tcp.h> defines a socket option of the same name: files that use
 * both include the system (Asio) headers first, then lwIP's. */
#ifdef TCP_MSS
#undef TCP_MSS
#endif
#define TCP_MSS                      1460

/* Windows up to 16 MiB, announced with window scaling (16 MiB >> 9 fits the
 * 16-bit header field), so that one stream can fill a fast path across a
 * long round trip. This is the ceiling: each connection starts with a 64 KiB
 * window and the adapter (tcp_conn.cpp) grows it as its reader keeps up,
 * inside the process-wide memory budget (memory_budget.h). Unread data stays
 * queued in the connection until the reader takes it, so a slow reader
 * closes the window. */
#define LWIP_WND_SCALE               1
#define TCP_RCV_SCALE                9
#define TCP_WND                      (16 * 1024 * 1024)

/* Send buffer to match. It is a limit, not an allocation: segments are
 * allocated as data is written, and the adapter lets a connection queue only
 * about two flights' worth, inside the same budget. The queue length allows
 * for small writes. */
#define TCP_SND_BUF                  (16 * 1024 * 1024)
#define TCP_SND_QUEUELEN             ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
#define MEMP_NUM_TCP_SEG             TCP_SND_QUEUELEN
/* Only the sequential APIs read the low-water marks; lwIP requires them to
 * stay well inside 16 bits. */
#define TCP_SNDLOWAT                 (16 * TCP_MSS)
#define TCP_SNDQUEUELOWAT            (TCP_SND_QUEUELEN / 2)

/* Out-of-order segments are kept (and reported with SACK blocks) within the
 * window, which the budget covers. After a loss on a long fast path they are
 * most of a window, so the number of pbufs scales with the window too: one
 * per 512 bytes of it, so a peer sending many tiny out-of-order segments
 * cannot make us hold much more than the window in bookkeeping. */
#define TCP_QUEUE_OOSEQ              1
#define TCP_OOSEQ_MAX_BYTES          TCP_WND
#define TCP_OOSEQ_PBUFS_LIMIT(pcb)   ((u16_t)(64 + (pcb)->rcv_wnd / 512))
#define LWIP_TCP_SACK_OUT            1
#define LWIP_TCP_MAX_SACK_NUM        4

/* ---- Randomness and initial sequence numbers (see sys_arch.c) ---- */
/* LWIP_RAND seeds the first ephemeral TCP and UDP ports at init. */
#define LWIP_RAND()                  kestrel_lwip_rand()
/* RFC 6528 initial sequence numbers: keyed hash of the 4-tuple plus a clock. */
#define LWIP_HOOK_FILENAME           "kestrel_lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN            kestrel_lwip_tcp_isn

/* ---- Diagnostics: no statistics, no debug output; asserts abort loudly ---- */
#define LWIP_STATS                   0
#define LWIP_STATS_DISPLAY           0

#endif /* KESTREL_LWIPOPTS_H */
