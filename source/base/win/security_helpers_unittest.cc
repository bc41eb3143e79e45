#include "base/win/security_helpers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace base::win {

namespace {

TEST(SecurityHelpersTest, DescriptorsMapToOwnerModeAndPeers)
{
    struct Case
    {
        const wchar_t* sddl;
        std::optional<uint32_t> owner;
        std::optional<uint32_t> group;
        bool any_local_user;
        std::vector<uint32_t> allowed;
        uint32_t mode;
    } cases[] = {
        // The pipe descriptor as the server writes it: owner and Authenticated Users.
        {L"O:SYG:SYD:(A;;GA;;;SY)(A;;GA;;;AU)", 0, 0, true, {0}, 0666},
        {L"O:S-1-22-1-1000G:S-1-22-1-1000D:(A;;GA;;;S-1-22-1-1000)",
         1000,
         1000,
         false,
         {1000},
         0600},
        {L"O:S-1-5-18G:S-1-5-18D:(A;;GA;;;S-1-5-18)(A;;GRGW;;;S-1-22-1-65534)",
         0,
         0,
         false,
         {0, 65534},
         0600},
        // No DACL grants everyone; an empty one grants no one.
        {L"O:SYG:SY", 0, 0, true, {}, 0666},
        {L"D:", std::nullopt, std::nullopt, false, {}, 0600},
        // A deny entry wins over an allow entry for the same user, and cannot be kept by a
        // world-open mode.
        {L"D:(D;;GA;;;S-1-22-1-5)(A;;GA;;;S-1-22-1-5)(A;;FA;;;S-1-22-1-6)(A;;GA;;;WD)",
         std::nullopt,
         std::nullopt,
         false,
         {6},
         0600},
        // An entry that grants nothing grants no access.
        {L"D:(A;;0x0;;;S-1-22-1-7)", std::nullopt, std::nullopt, false, {}, 0600},
        // COM security: service accounts are root; the label only goes to the SACL.
        {L"O:SYG:SYD:(A;;0x3;;;SY)(A;;0x3;;;LS)S:(ML;;NX;;;ME)", 0, 0, false, {0}, 0600},
        {L"O:BAG:S-1-22-2-50D:P(A;OICI;GA;;;BA)", 0, 50, false, {0}, 0600},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::string(c.sddl, c.sddl + wcslen(c.sddl)));
        ScopedSd sd = convertSddlToSd(c.sddl);
        ASSERT_FALSE(sd.empty());
        std::optional<PosixAccess> access = posixAccessFromSd(sd);
        ASSERT_TRUE(access);
        EXPECT_EQ(access->owner_uid, c.owner);
        EXPECT_EQ(access->group_gid, c.group);
        EXPECT_EQ(access->any_local_user, c.any_local_user);
        if (!c.any_local_user)
        {
            EXPECT_EQ(access->allowed_uids, c.allowed);
        }
        EXPECT_EQ(access->mode(), c.mode);
    }
}

TEST(SecurityHelpersTest, MalformedTextGivesEmptyDescriptor)
{
    const wchar_t* cases[] = {
        L"",
        L"garbage",
        L"O:",
        L"O:AU",           // an owner must be an account
        L"O:SYO:SY",       // a component twice
        L"D:(A;;GA;;;XX)", // unknown account
        L"D:(A;;ZZ;;;SY)", // unknown right
        L"D:(A;;GA;;;SY",  // unclosed entry
        L"D:(A;;GA;;SY)",  // too few fields
        L"D:(A;;GA;;;ME)", // a label in the DACL
        L"S:(A;;GA;;;SY)", // an access entry in the SACL
        L"D:(A;;GA;;;S-1-22-1-99999999999)",
        L"D:(A;;0x123456789;;;SY)",
    };
    for (const wchar_t* sddl : cases)
    {
        SCOPED_TRACE(testing::Message() << std::string(sddl, sddl + wcslen(sddl)));
        ScopedSd sd = convertSddlToSd(sddl);
        EXPECT_TRUE(sd.empty());
        EXPECT_EQ(sd.size(), 0u);
        EXPECT_FALSE(posixAccessFromSd(sd));
    }
}

TEST(SecurityHelpersTest, CorruptDescriptorBufferIsRejected)
{
    ScopedSd sd = convertSddlToSd(L"O:SYG:SYD:(A;;GA;;;SY)");
    ASSERT_FALSE(sd.empty());

    // A count that claims more entries than the buffer holds.
    ScopedSd corrupt(sd.size());
    std::memcpy(corrupt.data(), sd.data(), sd.size());
    corrupt.data()[8] = 0xFF;
    EXPECT_FALSE(posixAccessFromSd(corrupt));

    ScopedSd truncated(sd.size() - 1);
    std::memcpy(truncated.data(), sd.data(), truncated.size());
    EXPECT_FALSE(posixAccessFromSd(truncated));
}

TEST(SecurityHelpersTest, AbsoluteDescriptorHasItsParts)
{
    ScopedSd relative = convertSddlToSd(L"O:SYG:SYD:(A;;0x3;;;SY)(A;;0x3;;;LS)S:(ML;;NX;;;ME)");
    ScopedSd absolute, dacl, sacl, owner, group;
    ASSERT_TRUE(internal::makeScopedAbsoluteSd(relative, &absolute, &dacl, &sacl, &owner, &group));
    EXPECT_FALSE(absolute.empty());
    EXPECT_FALSE(owner.empty());
    EXPECT_FALSE(group.empty());
    EXPECT_EQ(dacl.size(), 2 * sacl.size());

    ScopedSd without_owner = convertSddlToSd(L"D:(A;;GA;;;SY)");
    ASSERT_TRUE(
        internal::makeScopedAbsoluteSd(without_owner, &absolute, &dacl, &sacl, &owner, &group));
    EXPECT_TRUE(owner.empty());
    EXPECT_TRUE(sacl.empty());

    EXPECT_FALSE(
        internal::makeScopedAbsoluteSd(ScopedSd(), &absolute, &dacl, &sacl, &owner, &group));
}

// COM security can be set once per process: in a fresh one the first call sets it; in this one,
// where another test may have set it, a later call never does.
TEST(SecurityHelpersTest, ComSecurityIsSetOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(initializeComSecurity() && !initializeComSecurity() ? 0 : 1),
                testing::ExitedWithCode(0), "");
    initializeComSecurity();
    EXPECT_FALSE(initializeComSecurity());
}

TEST(SecurityHelpersTest, AccountIdentifiers)
{
    EXPECT_EQ(sidStringForUid(0), L"S-1-5-18");
    EXPECT_EQ(sidStringForUid(1000), L"S-1-22-1-1000");

    ScopedSd sd = convertSddlToSd(L"O:" + currentUserSidString() + L"G:" + currentUserSidString());
    std::optional<PosixAccess> access = posixAccessFromSd(sd);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->owner_uid, static_cast<uint32_t>(::geteuid()));
}

} // namespace

} // namespace base::win
