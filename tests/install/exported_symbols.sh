#!/usr/bin/env bash
# exported_symbols.sh LIB: the C-linkage functions are exported undecorated, the public
# parameter-text reader and writer are exported, and nothing of the library's internals
# (the header fill rules, the value walk) or of its dependencies leaks into the dynamic
# symbol table.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
for f in create_cmd create_reply print_msg_hdr tcp_create_server tcp_connect_server \
         tcp_set_async domain_create_server domain_connect_server domain_sendmsg \
         domain_recvmsg channel_recv_message set_zor get_zor zor_init zor_cleanup \
         zor_getinfo zor_result_name zor_result_text zor_result_describe zor_c_register zor_c_unregister \
         zor_c_reply zor_c_vreply zor_c_reply_raw zor_c_reply_error zor_c_skip_reply \
         zor_c_header zor_client_connect zor_client_call zor_client_close \
         zor_client_last_error zor_client_data_path; do
    grep -qx "$f" <<<"$syms" || { echo "not exported undecorated: $f"; exit 1; }
done
demangled=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)
if grep -E '^pugi::|fill_reply_hdr|fill_cmd_hdr|vodavu::detail::|zor::param::reader::(at_end|end_at)|zor::param::writer::(put|start_pair)' <<<"$demangled"; then
    echo "internal symbols are exported"; exit 1
fi
# The parameter-text reader and writer are public (zor/param_text.h): every entry of it.
for c in 'zor::param::skip_name' 'zor::param::copy_name' 'zor::param::read_int' \
         'zor::param::to_int32' 'zor::param::read_param_str' 'zor::param::read_param_int' \
         'zor::param::read_param_int_str' 'zor::param::read_param_int_int' 'zor::param::find' \
         'zor::param::get_int' 'zor::param::get_str' 'zor::param::quote' \
         'zor::param::needs_quotes' 'zor::param::pair::is' 'zor::param::pair::copy_value' \
         'zor::param::pair::get_int' 'zor::param::reader::reader' 'zor::param::reader::next' \
         'zor::param::writer::writer' 'zor::param::writer::add_str' \
         'zor::param::writer::add_int' 'zor::param::writer::finish'; do
    grep -qE "^${c}\(" <<<"$demangled" || { echo "parameter-text entry not exported: $c"; exit 1; }
done
for c in 'zor::channel::send_reply' 'zor::msg_dispatcher::dispatch' 'zor::plugins::load_plugins' \
         'zor::zorcore::sys_main' 'zor::msg_stub::load_conf' 'vodavu::packet::reserved' \
         'zor::load_plugin_conf' 'zor::client::call' 'zor::client::start_call'; do
    grep -qF "$c" <<<"$demangled" || { echo "class interface not exported: $c"; exit 1; }
done
# Nothing of the standard library: what the compiler instantiated from its templates inside
# the library (containers' members, shared_ptr's control blocks, their typeinfo and vtables)
# is the library's own business. Checked on the mangled names too, where a function
# template's demangled name begins with its return type ("zor::plugin** std::__niter_base<
# ...>(...)", which a debug build leaves out of line).
if grep -E '^(std|__gnu_cxx)::|^(typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for (std|__gnu_cxx)::' \
        <<<"$demangled"; then
    echo "standard library symbols are exported"; exit 1
fi
if grep -E '^_Z(T[ISVTC]|GV)?Z?N?[KVRO]*(S[tabsiod]|9__gnu_cxx)' <<<"$syms" | c++filt; then
    echo "standard library symbols are exported"; exit 1
fi
# ...while the API's own functions that take standard types stay, and so do the type
# information and virtual tables that callers derive from, catch and dynamic_cast with.
for c in 'zor::parse_address(std::' 'zor::later_reply::send(int, std::' \
         'typeinfo for zor::msg_handler' 'vtable for zor::msg_handler' \
         'typeinfo for zor::msg_stub' 'typeinfo for vodavu::module'; do
    grep -qF "$c" <<<"$demangled" || { echo "API symbol not exported: $c"; exit 1; }
done
echo "exported symbols: ok"
