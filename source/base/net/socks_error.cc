/*
 * Gives the SOCKS codes their texts and sorts them into conditions through two Boost.System
 * categories. make_error_code() ties a number to the error category, and the resulting error_code
 * then asks that category for its text, its success test and its condition. The condition comes
 * from the second category, so callers can test for a group of codes instead of a single one. Both
 * categories are stateless and are compared by address, since their names are the same.
 */
#include "base/net/socks_error.h"

#include <string>

namespace base::socks {

namespace {

class SocksErrorCategory final : public boost::system::error_category
{
public:
    const char* name() const noexcept final { return "base.socks"; }

    std::string message(int ev) const final
    {
        switch (ev)
        {
            case succeeded:
                return "Succeeded";
            // SOCKS4 and SOCKS5 codes share this switch, so 1 and 91 give the same text.
            case general_failure:
            case request_failed:
                return "General SOCKS server failure";
            case connection_not_allowed_by_ruleset:
            case request_failed_no_identd:
                return "Connection not allowed by ruleset";
            case network_unreachable:
            case request_failed_bad_user_id:
                return "Network unreachable";
            case host_unreachable:
                return "Host unreachable";
            case connection_refused:
                return "Connection refused";
            case ttl_expired:
                return "TTL expired";
            case command_not_supported:
                return "Command not supported";
            case address_type_not_supported:
                return "Address type not supported";
            case request_granted:
                return "Request granted";
            case bad_reply_size:
                return "Bad reply size";
            case bad_reply_version:
                return "Bad reply version";
            case bad_authentication_server_choice:
                return "Bad authentication server choice";
            case bad_reply_command:
                return "Bad reply command";
            case bad_reserved_component:
                return "Bad reserved component";
            case bad_address_type:
                return "Bad address type";
            case access_denied:
                return "Access denied";
            // Takes in both 255 and numbers without an enumerator, such as 42.
            default:
                return "Unassigned";
        }
    }

    // By default each non-zero value counts as a failure; without this override, 90
    // (request_granted) would test as an error.
    bool failed(int ev) const noexcept final { return ev != succeeded && ev != request_granted; }

    boost::system::error_condition default_error_condition(int ev) const noexcept final
    {
        if (ev == succeeded || ev == request_granted)
            return make_error_condition(reply_successful);
        // These tests lean on the enumerators' numbers: 1 to 8, 91 to 93 and 255. A new code
        // outside the ranges needs its own place here.
        if ((ev >= general_failure && ev <= address_type_not_supported) ||
            (ev >= request_failed && ev <= request_failed_bad_user_id) || ev == unassigned)
            return make_error_condition(reply_with_error);
        if (ev >= bad_reply_size && ev <= access_denied)
            return make_error_condition(io_error);
        // An unknown number keeps its value and this category: 42 stays 42 and matches none of the
        // three conditions.
        return boost::system::error_condition(ev, *this);
    }
};

class SocksConditionCategory final : public boost::system::error_category
{
public:
    const char* name() const noexcept final { return "base.socks"; }

    std::string message(int ev) const final
    {
        switch (ev)
        {
            case reply_successful:
                return "SOCKS reply successful";
            case reply_with_error:
                return "SOCKS reply with error";
            case io_error:
                return "I/O error";
            default:
                return "Unassigned";
        }
    }
};

} // namespace

const boost::system::error_category& error_category()
{
    // Built on first use, so it is ready even for static initialisers elsewhere; one instance
    // matters because equality goes by address.
    static const SocksErrorCategory instance;
    return instance;
}

const boost::system::error_category& condition_category()
{
    static const SocksConditionCategory instance;
    return instance;
}

// Boost finds this by argument-dependent lookup, and the is_error_code_enum specialisation lets an
// enumerator convert implicitly to an error_code.
boost::system::error_code make_error_code(errors e)
{
    return boost::system::error_code(static_cast<int>(e), error_category());
}

boost::system::error_condition make_error_condition(conditions c)
{
    return boost::system::error_condition(static_cast<int>(c), condition_category());
}

} // namespace base::socks
