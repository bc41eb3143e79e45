#ifndef BASE_NET_SOCKS_ERROR_H
#define BASE_NET_SOCKS_ERROR_H

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>

namespace base::socks {

// Reply and handshake codes of a SOCKS proxy, with the handshake's own failures from 160 on.
enum errors
{
    succeeded = 0,
    general_failure = 1,
    connection_not_allowed_by_ruleset = 2,
    network_unreachable = 3,
    host_unreachable = 4,
    connection_refused = 5,
    ttl_expired = 6,
    command_not_supported = 7,
    address_type_not_supported = 8,
    unassigned = 255,
    request_granted = 90,
    request_failed = 91,
    request_failed_no_identd = 92,
    request_failed_bad_user_id = 93,
    bad_reply_size = 160,
    bad_reply_version = 161,
    bad_authentication_server_choice = 162,
    bad_reply_command = 163,
    bad_reserved_component = 164,
    bad_address_type = 165,
    access_denied = 166,
};

// The conditions the codes above fall into.
enum conditions
{
    reply_successful = 0,
    reply_with_error = 1,
    io_error = 2,
};

// Both categories are named "base.socks" and are immutable process-wide singletons.
const boost::system::error_category& error_category();
const boost::system::error_category& condition_category();

boost::system::error_code make_error_code(errors e);
boost::system::error_condition make_error_condition(conditions c);

} // namespace base::socks

namespace boost::system {

template <>
struct is_error_code_enum<base::socks::errors>
{
    static const bool value = true;
};

template <>
struct is_error_condition_enum<base::socks::conditions>
{
    static const bool value = true;
};

} // namespace boost::system

#endif // BASE_NET_SOCKS_ERROR_H
