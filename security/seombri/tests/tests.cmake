# The hook tests boot SEOmbri beside the capability module over the policies the policy
# tool writes (security/seombri/ss/tests/tests.cmake).
foreach(t hooks_test labels_test seombrifs_test net_hooks_test netcache_test)
  list(APPEND OMBRI_CUSTOM_TESTS security/seombri/tests/${t}.cpp)
  ombri_host_test(security/seombri/tests/${t}.cpp DEPENDS seombri_policies)
endforeach()
# SEOmbri from user programs of both ABIs (usr/seombri_calls.c): seombrifs mounted, a policy
# loaded through "load" with its capability lines and record, enforcing switched on once.
ombri_qemu_test(NAME ktest.seombri_calls ARGS --ktest seombri_calls --smp 4
  --expect "SEOmbri:  Initializing."
  --expect "SEOmbri:  policy capability network_peer_controls=0"
  --expect "SEOmbri:  policy capability open_perms=1"
  --expect "SEOmbri:  policy capability nnp_nosuid_transition=0"
  --expect "auid=4294967295 ses=4294967295 lsm=seombri res=1"
  --expect "enforcing=1 old_enforcing=0 auid=[0-9]+ ses=[0-9]+ enabled=1 old-enabled=1 lsm=seombri res=1")
# The socket checks from a confined program (usr/seombri_net.c) under the network test
# policy, enforcing: each refusal is one denial record on the console.
ombri_qemu_test(NAME ktest.seombri_net ARGS --ktest seombri_net --smp 4
  --expect "avc:  denied  \\{ connectto \\} for .* scontext=system_u:system_r:user_t tcontext=system_u:system_r:peer_t tclass=unix_stream_socket permissive=0"
  --expect "avc:  denied  \\{ sendto \\} for .* tcontext=system_u:system_r:peer_t tclass=unix_dgram_socket permissive=0"
  --expect "avc:  denied  \\{ nlmsg_write \\} for .* scontext=system_u:system_r:user_t tcontext=system_u:system_r:user_t tclass=netlink_route_socket permissive=0")
# The same checks from Debian's python3 (security/seombri/tests/seombri_net_peer.py), with the
# policy written in the guest by the policy tool's model.
ombri_python3_test(NAME peer.python3.seombri_net SCRIPT security/seombri/tests/seombri_net_peer.py
  FILES tools/seombri_policy.py ARGS --smp 4)
