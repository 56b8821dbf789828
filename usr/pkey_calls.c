/* The asymmetric key type from user space, as the first program: adds an openssl-made
 * RSA-2048 certificate with add_key, shows its /proc/keys line, asks keyctl for its limits,
 * verifies an openssl signature (and one with a flipped bit), encrypts a message (printed
 * for the host to decrypt with openssl), refuses empty and non-DER data, and links into a
 * keyring restricted to keys a CA signed. Every line goes to the kernel log; then the machine
 * powers off. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#include "pkey_calls_fixtures.h"

#define NR_MOUNT 40
#define NR_REBOOT 142
#define NR_ADD_KEY 217
#define NR_KEYCTL 219
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEYCTL_PKEY_QUERY 24
#define KEYCTL_PKEY_ENCRYPT 25
#define KEYCTL_PKEY_VERIFY 28
#define KEYCTL_RESTRICT_KEYRING 29

struct pkey_query {
	unsigned int supported_ops, key_size;
	unsigned short max_data_size, max_sig_size, max_enc_size, max_dec_size;
	unsigned int spare[10];
};
struct pkey_params {
	int key_id;
	unsigned int in_len, out_len, spare[7];
};

/* The line being built; the program keeps no writable data of its own, so it lives on the
 * stack of pkey_main. */
struct out_line {
	char text[1024];
	long used;
};
static void put(struct out_line *o, const char *s)
{
	while (*s && o->used < (long)sizeof(o->text) - 2)
		o->text[o->used++] = *s++;
}
static void put_num(struct out_line *o, long v)
{
	char buf[24];
	if (v < 0) {
		put(o, "-");
		v = -v;
	}
	user_decimal(buf, v);
	put(o, buf);
}
static void put_hex(struct out_line *o, const unsigned char *p, long n)
{
	static const char digits[] = "0123456789abcdef";
	char b[3] = {0, 0, 0};
	for (long i = 0; i < n; i++) {
		b[0] = digits[p[i] >> 4];
		b[1] = digits[p[i] & 15];
		put(o, b);
	}
}
/* The line so far to the kernel log, one record. */
static void say(struct out_line *o)
{
	o->text[o->used++] = '\n';
	long fd = user_syscall6(USER_NR_OPENAT, -100, (long)"/dev/kmsg", 1, 0, 0, 0);
	if (fd >= 0) {
		user_syscall(USER_NR_WRITE, fd, (long)o->text, o->used);
		user_syscall(USER_NR_CLOSE, fd, 0, 0);
	}
	o->used = 0;
}

static long add_key(const char *type, const char *desc, const void *data, long len, long ring)
{
	return user_syscall6(NR_ADD_KEY, (long)type, (long)desc, (long)data, len, ring, 0);
}
static long keyctl(long op, long a, long b, long c, long d)
{
	return user_syscall6(NR_KEYCTL, op, a, b, c, d, 0);
}

/* The /proc/keys line of a key, by its serial in hex at the line's start. */
static void show_proc_line(struct out_line *o, long serial)
{
	char text[8192];
	char want[16];
	static const char digits[] = "0123456789abcdef";
	for (int i = 0; i < 8; i++)
		want[i] = digits[(serial >> (28 - 4 * i)) & 15];
	want[8] = 0;
	long n = user_read_file(text, sizeof(text) - 1, "/proc/keys");
	if (n < 0)
		n = 0;
	text[n] = 0;
	for (char *p = text; *p;) {
		char *end = p;
		while (*end && *end != '\n')
			end++;
		int match = 1;
		for (int i = 0; i < 8; i++)
			if (p[i] != want[i])
				match = 0;
		if (match) {
			put(o, "pkey: proc ");
			char c = *end;
			*end = 0;
			put(o, p);
			*end = c;
			say(o);
		}
		p = *end ? end + 1 : end;
	}
}

static int pkey_main(void)
{
	struct out_line line;
	line.used = 0;
	struct out_line *o = &line;
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long key = add_key("asymmetric", 0, pkey_cert, sizeof(pkey_cert), KEY_SPEC_PROCESS_KEYRING);
	put(o, "pkey: add_key ");
	put_num(o, key > 0 ? 1 : key);
	say(o);
	if (key <= 0)
		return 1;
	show_proc_line(o, key);

	struct pkey_query q = {0};
	long r = keyctl(KEYCTL_PKEY_QUERY, key, 0, (long)"enc=pkcs1 hash=sha256", (long)&q);
	put(o, "pkey: query ");
	put_num(o, r);
	put(o, " size ");
	put_num(o, q.key_size);
	put(o, " max ");
	put_num(o, q.max_data_size);
	put(o, " ");
	put_num(o, q.max_sig_size);
	put(o, " ");
	put_num(o, q.max_enc_size);
	put(o, " ");
	put_num(o, q.max_dec_size);
	put(o, " ops ");
	put_num(o, q.supported_ops);
	say(o);

	struct pkey_params p = {(int)key, sizeof(pkey_digest), sizeof(pkey_sig), {0}};
	r = keyctl(KEYCTL_PKEY_VERIFY, (long)&p, (long)"enc=pkcs1 hash=sha256", (long)pkey_digest, (long)pkey_sig);
	put(o, "pkey: verify ");
	put_num(o, r);
	say(o);
	unsigned char flipped[sizeof(pkey_sig)];
	for (unsigned i = 0; i < sizeof(pkey_sig); i++)
		flipped[i] = pkey_sig[i];
	flipped[17] ^= 0x08;
	r = keyctl(KEYCTL_PKEY_VERIFY, (long)&p, (long)"enc=pkcs1 hash=sha256", (long)pkey_digest, (long)flipped);
	put(o, "pkey: verify flipped ");
	put_num(o, r);
	say(o);

	static const char secret[] = "A message for the host to decrypt.";
	unsigned char out[256];
	struct pkey_params e = {(int)key, sizeof(secret) - 1, sizeof(out), {0}};
	r = keyctl(KEYCTL_PKEY_ENCRYPT, (long)&e, (long)"enc=pkcs1", (long)secret, (long)out);
	put(o, "pkey: encrypt ");
	put_num(o, r);
	put(o, " ");
	if (r > 0)
		put_hex(o, out, r);
	say(o);

	put(o, "pkey: empty ");
	put_num(o, add_key("asymmetric", 0, pkey_cert, 0, KEY_SPEC_PROCESS_KEYRING));
	say(o);
	put(o, "pkey: not-der ");
	put_num(o, add_key("asymmetric", 0, "not a certificate", 17, KEY_SPEC_PROCESS_KEYRING));
	say(o);

	long ca = add_key("asymmetric", 0, pkey_ca_cert, sizeof(pkey_ca_cert), KEY_SPEC_PROCESS_KEYRING);
	long ring = add_key("keyring", "pkey-restricted", 0, 0, KEY_SPEC_PROCESS_KEYRING);
	char restriction[64];
	char *s = restriction;
	const char *head = "key_or_keyring:";
	while (*head)
		*s++ = *head++;
	user_decimal(s, ca);
	r = keyctl(KEYCTL_RESTRICT_KEYRING, ring, (long)"asymmetric", (long)restriction, 0);
	put(o, "pkey: restrict ");
	put_num(o, r);
	say(o);
	r = add_key("asymmetric", 0, pkey_leaf_cert, sizeof(pkey_leaf_cert), ring);
	put(o, "pkey: restricted ca-signed ");
	put_num(o, r > 0 ? 1 : r);
	say(o);
	put(o, "pkey: restricted self-signed ");
	put_num(o, add_key("asymmetric", 0, pkey_cert, sizeof(pkey_cert), ring));
	say(o);
	put(o, "pkey: done");
	say(o);
	return 0;
}

__attribute__((used, noreturn)) void pkey_start(unsigned long *sp)
{
	(void)sp;
	pkey_main();
	user_syscall6(NR_REBOOT, (long)0xfee1dead, 672274793, (long)0x4321fedc, 0, 0, 0);
	for (;;)
		user_syscall(USER_NR_EXIT, 0, 0, 0);
}
#else
/* The 32-bit build only reports that it has nothing to do. */
__attribute__((used, noreturn)) void pkey_start(unsigned long *sp)
{
	(void)sp;
	for (;;)
		user_syscall(USER_NR_EXIT, 125, 0, 0);
}
#endif

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl pkey_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl pkey_start\n");
#endif
}
