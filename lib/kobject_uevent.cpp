// Uevents: the environment of variables an event carries, its assembly (ACTION, DEVPATH,
// SUBSYSTEM, the caller's and the set's variables, SEQNUM under the send mutex), the
// payload built from it, and the synthetic events user space asks for by writing to an
// object's "uevent" file.
#include <ombri/kobject_uevent.h>

#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uuid.h>
#include <ombri/capability.h>
#include <ombri/init.h>
#include <ombri/kobject_ns.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/sock.h>

u64 uevent_seqnum;

// Serialises sequence numbers with the send, so events leave in sequence order.
static DEFINE_MUTEX(uevent_sock_mutex);

// Indexed by enum kobject_action.
static const char *const kobject_actions[] = {
	"add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_UNBIND + 1, "one word per action");

const char *kobject_action_name(enum kobject_action action)
{
	if ((unsigned int)action >= ARRAY_SIZE(kobject_actions))
		return NULL;
	return kobject_actions[action];
}

#ifdef OMBRI_HOST
void (*uevent_payload_tap)(const char *payload, size_t len);
#endif

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		WARN(1, "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}

	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format, args);
	va_end(args);

	if (len >= (int)sizeof(env->buf) - env->buflen) {
		WARN(1, "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

size_t uevent_payload_size(const char *action_string, const char *devpath, const struct kobj_uevent_env *env)
{
	return strlen(action_string) + 1 + strlen(devpath) + 1 + (size_t)env->buflen;
}

size_t uevent_payload_build(char *buf, const char *action_string, const char *devpath,
			    const struct kobj_uevent_env *env)
{
	size_t size = uevent_payload_size(action_string, devpath, env);
	size_t head = (size_t)snprintf(buf, size, "%s@%s", action_string, devpath) + 1;
	memcpy(buf + head, env->buf, (size_t)env->buflen);
	return size;
}

// One kernel socket per network namespace; those of namespaces owned by the initial user
// namespace are on the untagged list, guarded by uevent_sock_mutex.
struct uevent_sock {
	struct list_head list;
	struct sock *sk;
};
static LIST_HEAD(uevent_sock_list);

// The message as listeners receive it: no netlink header, the "<action>@<devpath>" head,
// then the environment; sent from port 0 with root's credentials.
static struct sk_buff *alloc_uevent_skb(struct kobj_uevent_env *env, const char *action_string,
					const char *devpath)
{
	size_t len = uevent_payload_size(action_string, devpath, env);
	struct sk_buff *skb = alloc_skb((unsigned int)len, GFP_KERNEL);
	if (!skb)
		return NULL;
	uevent_payload_build((char *)skb_put(skb, (unsigned int)len), action_string, devpath, env);
	NETLINK_CB(skb).dst_group = 1;
	NETLINK_CB(skb).creds.uid = 0;
	NETLINK_CB(skb).creds.gid = 0;
	return skb;
}

static int uevent_net_broadcast_untagged(struct kobj_uevent_env *env, const char *action_string,
					 const char *devpath)
{
	struct sk_buff *skb = NULL;
	struct uevent_sock *ue_sk;
	int retval = 0;

	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;
		if (!netlink_has_listeners(uevent_sock, 1))
			continue;
		if (!skb) {
			retval = -ENOMEM;
			skb = alloc_uevent_skb(env, action_string, devpath);
			if (!skb)
				continue;
		}
		retval = netlink_broadcast(uevent_sock, skb_get(skb), 0, 1, GFP_KERNEL);
		// An overrun is the listener's to recover from; nobody listening is no failure.
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	consume_skb(skb);
	return retval;
}

static int uevent_net_broadcast_tagged(struct sock *usk, struct kobj_uevent_env *env, const char *action_string,
				       const char *devpath)
{
	struct sk_buff *skb = alloc_uevent_skb(env, action_string, devpath);
	if (!skb)
		return -ENOMEM;
	int ret = netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL);
	if (ret == -ENOBUFS || ret == -ESRCH)
		ret = 0;
	return ret;
}

// Called with uevent_sock_mutex held. The host tap and the test image's keeper see every
// event as well, beside the sockets.
static int uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
				const char *action_string, const char *devpath)
{
#ifdef OMBRI_HOST
	if (uevent_payload_tap) {
		size_t size = uevent_payload_size(action_string, devpath, env);
		char *payload = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!payload)
			return -ENOMEM;
		uevent_payload_tap(payload, uevent_payload_build(payload, action_string, devpath, env));
		kfree(payload);
	}
#else
	// The test image's suites keep every event from boot on; the plain image has no keeper.
	if (uevent_capture) {
		size_t size = uevent_payload_size(action_string, devpath, env);
		char *payload = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!payload)
			return -ENOMEM;
		uevent_capture(payload, uevent_payload_build(payload, action_string, devpath, env));
		kfree(payload);
	}
#endif
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (!ops && kobj->kset) {
		struct kobject *ksobj = &kobj->kset->kobj;
		if (ksobj->parent != NULL)
			ops = kobj_ns_ops(ksobj->parent);
	}
	const void *ns = NULL;
	if (ops && ops->netlink_ns && kobj->ktype->namespace_ && ops->type == KOBJ_NS_TYPE_NET)
		ns = kobj->ktype->namespace_(kobj);
	if (ns) {
		struct net *net = (struct net *)ns;
		if (!net->uevent_sock)
			return 0;
		return uevent_net_broadcast_tagged(net->uevent_sock->sk, env, action_string, devpath);
	}
	return uevent_net_broadcast_untagged(env, action_string, devpath);
}

// An unbind never names a module to load: drop every MODALIAS= variable, moving the later
// ones down in the buffer.
static void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";

	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			char *end = env->buf + env->buflen;
			memmove(env->envp[i], env->envp[i + 1], (size_t)(end - env->envp[i + 1]));
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
	}
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	const char *action_string = kobject_action_name(action);
	if (!action_string)
		return -EINVAL;

	// Set first, whatever happens below: automatic clean-up must not send a second one.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	struct kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;

	struct kset *kset = top_kobj->kset;
	const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
		return 0;

	const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj)
							       : kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	struct kobj_uevent_env *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	int retval;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	for (int i = 0; envp_ext && envp_ext[i]; i++) {
		retval = add_uevent_var(env, "%s", envp_ext[i]);
		if (retval)
			goto exit;
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval)
			goto exit;
	}

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_UNBIND)
		zap_modalias_env(env);

	{
		mutex_guard guard(&uevent_sock_mutex);
		retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
		if (!retval)
			retval = uevent_net_broadcast(kobj, env, action_string, devpath);
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, NULL);
}

// The first word names the action exactly; *args points past its space, or is NULL when
// nothing follows.
static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	size_t count_first = count;
	const char *space = static_cast<const char *>(memchr(buf, ' ', count));
	if (space)
		count_first = (size_t)(space - buf);

	for (unsigned int action = 0; action < ARRAY_SIZE(kobject_actions); action++) {
		const char *word = kobject_actions[action];
		if (strlen(word) == count_first && !strncmp(word, buf, count_first)) {
			*type = (enum kobject_action)action;
			*args = space ? space + 1 : NULL;
			return 0;
		}
	}
	return -EINVAL;
}

// Walks one run of letters and digits; its length, 0 when there is none.
static size_t alnum_run(const char *s, size_t remaining)
{
	size_t n = 0;
	while (n < remaining && isalnum((unsigned char)s[n]))
		n++;
	return n;
}

// "<uuid>[ KEY=VALUE]...": builds SYNTH_UUID and one SYNTH_ARG_ variable per pair.
static int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	struct kobj_uevent_env *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	char uuid[UUID_STRING_LEN + 1];
	if (count < UUID_STRING_LEN)
		goto bad;
	memcpy(uuid, buf, UUID_STRING_LEN);
	uuid[UUID_STRING_LEN] = '\0';
	if (!uuid_is_valid(uuid) || add_uevent_var(env, "SYNTH_UUID=%s", uuid))
		goto bad;

	{
		const char *next = buf + UUID_STRING_LEN;
		size_t remaining = count - UUID_STRING_LEN;
		while (remaining) {
			if (*next != ' ')
				goto bad;
			next++;
			remaining--;
			const char *key = next;
			size_t key_len = alnum_run(key, remaining);
			if (!key_len || key_len == remaining || key[key_len] != '=')
				goto bad;
			const char *val = key + key_len + 1;
			remaining -= key_len + 1;
			size_t val_len = alnum_run(val, remaining);
			if (!val_len)
				goto bad;
			if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)key_len, key, (int)val_len, val))
				goto bad;
			next = val + val_len;
			remaining -= val_len;
		}
	}
	*ret_env = env;
	return 0;

bad:
	kfree(env);
	return -EINVAL;
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	static char no_uuid[] = "SYNTH_UUID=0";
	char *no_uuid_envp[] = { no_uuid, NULL };
	enum kobject_action action;
	const char *action_args;
	const char *msg = NULL;
	struct kobj_uevent_env *env;

	int r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}
	r = kobject_action_args(action_args, count - (size_t)(action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	if (r)
		goto out;
	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);

out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
			msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}

/* ---- the uevent sockets ---- */

// A message from user space on a namespace's uevent socket: relayed to that socket's
// listeners as an event of the namespace, with the next sequence number appended.
static int uevent_net_broadcast_relay(struct sock *usk, struct sk_buff *skb, struct netlink_ext_ack *extack)
{
	char buf[29];
	int ret;
	struct sk_buff *skbc;

	ret = snprintf(buf, sizeof(buf), "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
	if (ret < 0 || (size_t)ret >= sizeof(buf))
		return -ENOMEM;
	ret++;
	if (skb->len + (unsigned int)ret > UEVENT_BUFFER_SIZE) {
		NL_SET_ERR_MSG(extack, "uevent message too big");
		return -EINVAL;
	}
	skbc = skb_copy_expand(skb, 0, ret, GFP_KERNEL);
	if (!skbc)
		return -ENOMEM;
	skb_put_data(skbc, buf, (unsigned int)ret);
	// Listeners get the payload alone, as for events of the kernel.
	skb_pull(skbc, NLMSG_HDRLEN);
	NETLINK_CB(skbc).portid = 0;
	NETLINK_CB(skbc).dst_group = 1;
	ret = netlink_broadcast(usk, skbc, 0, 1, GFP_KERNEL);
	if (ret == -ENOBUFS || ret == -ESRCH)
		ret = 0;
	return ret;
}

static int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(NETLINK_CB(skb).sk);
	if (!netlink_ns_capable(skb, net->user_ns, CAP_SYS_ADMIN)) {
		NL_SET_ERR_MSG(extack, "missing CAP_SYS_ADMIN capability");
		return -EPERM;
	}
	mutex_lock(&uevent_sock_mutex);
	int ret = uevent_net_broadcast_relay(net->uevent_sock->sk, skb, extack);
	mutex_unlock(&uevent_sock_mutex);
	return ret;
}

static void uevent_net_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &uevent_net_rcv_skb); }

static int uevent_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 1;
	cfg.input = uevent_net_rcv;
	cfg.flags = NL_CFG_F_NONROOT_RECV;

	struct uevent_sock *ue_sk = (struct uevent_sock *)kzalloc(sizeof(*ue_sk), GFP_KERNEL);
	if (!ue_sk)
		return -ENOMEM;
	ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	net->uevent_sock = ue_sk;
	if (net->user_ns == &init_user_ns) {
		mutex_lock(&uevent_sock_mutex);
		list_add_tail(&ue_sk->list, &uevent_sock_list);
		mutex_unlock(&uevent_sock_mutex);
	}
	return 0;
}

static void uevent_net_exit(struct net *net)
{
	struct uevent_sock *ue_sk = net->uevent_sock;
	if (net->user_ns == &init_user_ns) {
		mutex_lock(&uevent_sock_mutex);
		list_del(&ue_sk->list);
		mutex_unlock(&uevent_sock_mutex);
	}
	netlink_kernel_release(ue_sk->sk);
	net->uevent_sock = NULL;
	kfree(ue_sk);
}

static struct pernet_operations uevent_net_ops = {
	.list = {},
	.init = uevent_net_init,
	.pre_exit = NULL,
	.exit = uevent_net_exit,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

int kobject_uevent_init(void) { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(kobject_uevent_init);
