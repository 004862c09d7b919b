#!/usr/bin/env bash
# exported_symbols.sh LIB: the C-linkage functions are exported undecorated, and nothing
# of the library's internals (the parameter-text readers, the header fill rules) or of
# its dependencies leaks into the dynamic symbol table.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
for f in create_cmd create_reply print_msg_hdr tcp_create_server tcp_connect_server \
         tcp_set_async domain_create_server domain_connect_server domain_sendmsg \
         domain_recvmsg channel_recv_message set_zor get_zor zor_init zor_cleanup \
         zor_getinfo zor_result_name zor_result_text zor_result_describe zor_c_register zor_c_unregister \
         zor_c_reply zor_c_vreply zor_c_reply_raw zor_c_reply_error zor_c_skip_reply \
         zor_c_header zor_client_connect zor_client_call zor_client_close; do
    grep -qx "$f" <<<"$syms" || { echo "not exported undecorated: $f"; exit 1; }
done
demangled=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)
if grep -E '^pugi::|read_param|skip_name|copy_name|fill_reply_hdr|fill_cmd_hdr' <<<"$demangled"; then
    echo "internal symbols are exported"; exit 1
fi
for c in 'zor::channel::send_reply' 'zor::msg_dispatcher::dispatch' 'zor::plugins::load_plugins' \
         'zor::zorcore::sys_main' 'zor::msg_stub::load_conf' 'vodavu::packet::reserved' \
         'zor::load_plugin_conf' 'zor::client::call' 'zor::client::start_call'; do
    grep -qF "$c" <<<"$demangled" || { echo "class interface not exported: $c"; exit 1; }
done
echo "exported symbols: ok"
