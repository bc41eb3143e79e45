/*
 * Turns SDDL text into a flat binary descriptor and reads such descriptors back, either as
 * parameters for COM setup or as a Unix owner, group and file mode. parseSddl fills a Descriptor
 * through the ACL, entry, rights and SID parsers, and encode writes it into one ScopedSd buffer.
 * makeScopedAbsoluteSd and posixAccessFromSd both start with decode, so encode and decode must
 * agree on record order and sizes. The parsers are strict: one unknown token fails the whole text,
 * and the caller gets an empty buffer instead of a partial descriptor.
 */
#include "base/win/security_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/logging.h"
#include "base/win/com_security.h"

namespace base::win {

namespace {

// Layout of a self-relative descriptor: a Header, the owner and group records, then the DACL
// entries and the SACL entries. Every record is trivially copyable and copied with memcpy, so the
// buffer needs no alignment.
constexpr uint32_t kSdMagic = 0x3144534f; // "OSD1"

// These bits are needed because an absent owner or group is still written as a zeroed record, and
// an ACL count of 0 may mean either an empty ACL or none.
constexpr uint32_t kControlOwnerPresent = 0x1;
constexpr uint32_t kControlGroupPresent = 0x2;
constexpr uint32_t kControlDaclPresent = 0x4;
constexpr uint32_t kControlSaclPresent = 0x8;

// Descriptors the system writes hold a handful of entries; this bounds what a corrupt count can
// make the decoder read.
constexpr uint32_t kMaxAces = 1024;

// Numbering starts at 1, so the kind 0 of a default SidRecord matches no real kind.
enum SidKind : uint8_t
{
    kSidUser = 1,
    kSidGroup = 2,
    kSidAuthenticatedUsers = 3,
    kSidEveryone = 4,
    kSidIntegrityLabel = 5,
};

enum AceType : uint8_t
{
    kAceAllow = 1,
    kAceDeny = 2,
    kAceMandatoryLabel = 3,
};

// The kind decides how id is read: a uid, a gid or an integrity level. It is 0 for everyone and
// authenticated users.
struct SidRecord
{
    uint8_t kind = 0;
    uint8_t reserved[3] = {};
    uint32_t id = 0;
};

struct AceRecord
{
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t reserved = 0;
    uint32_t mask = 0;
    SidRecord sid;
};

struct Header
{
    uint32_t magic = kSdMagic;
    uint32_t control = 0;
    uint32_t dacl_count = 0;
    uint32_t sacl_count = 0;
};

// Records are copied as raw bytes, so they may hold no hidden padding: 1 + 3 + 4 = 8 for a SID and
// 1 + 1 + 2 + 4 + 8 = 16 for an entry. A new field changes the size that decode expects.
static_assert(std::is_trivially_copyable_v<SidRecord> && sizeof(SidRecord) == 8);
static_assert(std::is_trivially_copyable_v<AceRecord> && sizeof(AceRecord) == 16);
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) == 16);

// Generic and file rights, as SDDL spells them.
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kFileAllAccess = 0x001F01FF;
constexpr uint32_t kFileGenericRead = 0x00120089;
constexpr uint32_t kFileGenericWrite = 0x00120116;
constexpr uint32_t kFileGenericExecute = 0x001200A0;

// Mandatory-label policies.
constexpr uint32_t kNoWriteUp = 0x1;
// Label policies share AceRecord::mask with the access rights, so the entry's type decides what a
// bit means.
constexpr uint32_t kNoReadUp = 0x2;
constexpr uint32_t kNoExecuteUp = 0x4;

// The Unix account identifiers: S-1-22-1-<uid> for users, S-1-22-2-<gid> for groups.
constexpr std::wstring_view kUnixUserPrefix = L"S-1-22-1-";
constexpr std::wstring_view kUnixGroupPrefix = L"S-1-22-2-";
constexpr std::wstring_view kIntegrityPrefix = L"S-1-16-";

// The parsed form between text and buffer. The owner and group count only when their control bit
// is set.
struct Descriptor
{
    uint32_t control = 0;
    SidRecord owner;
    SidRecord group;
    std::vector<AceRecord> dacl;
    std::vector<AceRecord> sacl;
};

// Reads plain decimal digits without sign or spaces, and writes the output only on success. Ten
// digits are enough for UINT32_MAX (4294967295), and any ten-digit value fits in 64 bits, so the
// sum cannot wrap before the range check; 4294967296 is refused there.
bool parseNumber(std::wstring_view text, uint32_t* out)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (wchar_t ch : text)
    {
        if (ch < L'0' || ch > L'9')
            return false;
        value = value * 10 + static_cast<uint64_t>(ch - L'0');
    }
    if (value > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Tries the exact, case-sensitive aliases first, then the three numeric prefixes. An account
// outside both sets fails instead of being mapped to some default.
bool parseSid(std::wstring_view text, SidRecord* sid)
{
    struct Alias
    {
        std::wstring_view name;
        SidKind kind;
        uint32_t id;
    };
    // Service accounts and administrators are root here.
    static constexpr Alias kAliases[] = {
        {L"SY", kSidUser, 0},
        {L"S-1-5-18", kSidUser, 0},
        {L"LS", kSidUser, 0},
        {L"S-1-5-19", kSidUser, 0},
        {L"NS", kSidUser, 0},
        {L"S-1-5-20", kSidUser, 0},
        {L"BA", kSidUser, 0},
        {L"S-1-5-32-544", kSidUser, 0},
        {L"AU", kSidAuthenticatedUsers, 0},
        {L"S-1-5-11", kSidAuthenticatedUsers, 0},
        {L"WD", kSidEveryone, 0},
        {L"S-1-1-0", kSidEveryone, 0},
        {L"LW", kSidIntegrityLabel, 0x1000},
        {L"ME", kSidIntegrityLabel, 0x2000},
        {L"HI", kSidIntegrityLabel, 0x3000},
        {L"SI", kSidIntegrityLabel, 0x4000},
    };

    for (const Alias& alias : kAliases)
    {
        if (text == alias.name)
        {
            sid->kind = alias.kind;
            sid->id = alias.id;
            return true;
        }
    }

    uint32_t id = 0;
    if (text.starts_with(kUnixUserPrefix) && parseNumber(text.substr(kUnixUserPrefix.size()), &id))
    {
        sid->kind = kSidUser;
        sid->id = id;
        return true;
    }
    if (text.starts_with(kUnixGroupPrefix) &&
        parseNumber(text.substr(kUnixGroupPrefix.size()), &id))
    {
        sid->kind = kSidGroup;
        sid->id = id;
        return true;
    }
    // Any level number is accepted, not just the four aliases: S-1-16-8192 gives id 0x2000, the
    // same as ME.
    if (text.starts_with(kIntegrityPrefix) &&
        parseNumber(text.substr(kIntegrityPrefix.size()), &id))
    {
        sid->kind = kSidIntegrityLabel;
        sid->id = id;
        return true;
    }
    return false;
}

// Accepts a hexadecimal number or a run of two-letter names whose bits are combined: GRGW gives
// 0x80000000 | 0x40000000 = 0xC0000000. Empty text succeeds with mask 0, and posixAccessFromSd
// later skips an allow entry with that mask.
bool parseRights(std::wstring_view text, uint32_t* mask)
{
    if (text.starts_with(L"0x") || text.starts_with(L"0X"))
    {
        std::wstring_view digits = text.substr(2);
        // Eight hex digits fill exactly 32 bits, so the shift below never pushes a digit out.
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t value = 0;
        for (wchar_t ch : digits)
        {
            uint32_t digit;
            if (ch >= L'0' && ch <= L'9')
                digit = static_cast<uint32_t>(ch - L'0');
            else if (ch >= L'a' && ch <= L'f')
                digit = static_cast<uint32_t>(ch - L'a' + 10);
            else if (ch >= L'A' && ch <= L'F')
                digit = static_cast<uint32_t>(ch - L'A' + 10);
            else
                return false;
            value = (value << 4) | digit;
        }
        *mask = value;
        return true;
    }

    struct Right
    {
        std::wstring_view name;
        uint32_t mask;
    };
    static constexpr Right kRights[] = {
        {L"GA", kGenericAll},       {L"GR", kGenericRead},        {L"GW", kGenericWrite},
        {L"GX", kGenericExecute},   {L"FA", kFileAllAccess},      {L"FR", kFileGenericRead},
        {L"FW", kFileGenericWrite}, {L"FX", kFileGenericExecute}, {L"NW", kNoWriteUp},
        {L"NR", kNoReadUp},         {L"NX", kNoExecuteUp},
    };

    // An odd length cannot be split into two-letter names; the check also keeps each substr below
    // at a full pair.
    if (text.size() % 2 != 0)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        std::wstring_view token = text.substr(i, 2);
        auto it = std::find_if(std::begin(kRights), std::end(kRights),
                               [token](const Right& right) { return right.name == token; });
        if (it == std::end(kRights))
            return false;
        value |= it->mask;
    }
    *mask = value;
    return true;
}

// Checks the inheritance flags pair by pair. Empty text passes, while an odd length or one unknown
// pair fails the entry.
bool parseAceFlags(std::wstring_view text)
{
    static constexpr std::wstring_view kFlags[] = {L"OI", L"CI", L"NP", L"IO", L"ID"};
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        std::wstring_view token = text.substr(i, 2);
        if (std::find(std::begin(kFlags), std::end(kFlags), token) == std::end(kFlags))
            return false;
    }
    return true;
}

// One "(type;flags;rights;object;inherited object;sid)" entry, without the parentheses.
bool parseAce(std::wstring_view text, bool in_sacl, AceRecord* ace)
{
    std::vector<std::wstring_view> fields;
    size_t start = 0;
    for (;;)
    {
        size_t end = text.find(L';', start);
        fields.push_back(text.substr(start, end == std::wstring_view::npos ? end : end - start));
        if (end == std::wstring_view::npos)
            break;
        start = end + 1;
    }
    // Six fields mean exactly five semicolons: "A;;0x3;;;SY" splits into A, empty, 0x3, empty,
    // empty, SY. The two object fields must be empty, so object-specific entries are refused.
    if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty())
        return false;

    // Each type is tied to the list it may stand in: allow and deny belong to the DACL, labels to
    // the SACL. Any other type, such as an audit entry, fails.
    if (!in_sacl && fields[0] == L"A")
        ace->type = kAceAllow;
    else if (!in_sacl && fields[0] == L"D")
        ace->type = kAceDeny;
    else if (in_sacl && fields[0] == L"ML")
        ace->type = kAceMandatoryLabel;
    else
        return false;

    if (!parseAceFlags(fields[1]) || !parseRights(fields[2], &ace->mask) ||
        !parseSid(fields[5], &ace->sid))
        return false;

    // A label entry names an integrity level; an access entry names an account.
    return (ace->type == kAceMandatoryLabel) == (ace->sid.kind == kSidIntegrityLabel);
}

// Reads optional control flags, then entries placed back to back. Entries are appended in text
// order. On failure the vector may already hold some, so the caller must discard it.
bool parseAcl(std::wstring_view text, bool in_sacl, std::vector<AceRecord>* aces)
{
    size_t open = text.find(L'(');
    // Without a parenthesis open is npos and the whole text counts as flags, so "P" or empty text
    // is a valid ACL with no entries.
    std::wstring_view flags = text.substr(0, open);
    if (!flags.empty() && flags != L"P" && flags != L"AI" && flags != L"AR" && flags != L"PAI" &&
        flags != L"PAR" && flags != L"PARAI" && flags != L"PAIAR")
        return false;

    while (open != std::wstring_view::npos)
    {
        // From the second round on, open is the character right after the previous ")", so
        // anything between or after the entries is refused.
        if (text[open] != L'(')
            return false;
        size_t close = text.find(L')', open);
        if (close == std::wstring_view::npos)
            return false;
        AceRecord ace;
        if (!parseAce(text.substr(open + 1, close - open - 1), in_sacl, &ace))
            return false;
        aces->push_back(ace);
        // Uses the same bound as decode, so every ACL accepted here can also be read back.
        if (aces->size() > kMaxAces)
            return false;
        open = close + 1 < text.size() ? close + 1 : std::wstring_view::npos;
    }
    return true;
}

// A component letter counts only with a colon behind it, so the S of "SY" or "S-1-5-18" does not
// start a SACL. The length is tested first to keep text[pos + 1] in range.
bool isComponentStart(std::wstring_view text, size_t pos)
{
    if (pos + 1 >= text.size() || text[pos + 1] != L':')
        return false;
    wchar_t ch = text[pos];
    return ch == L'O' || ch == L'G' || ch == L'D' || ch == L'S';
}

// Components may come in any order, each at most once. For "O:SYG:SY" the scan from index 2 stops
// at index 4, where "G:" begins, leaving "SY" as the owner. On failure the descriptor may be
// partly filled.
bool parseSddl(std::wstring_view text, Descriptor* sd)
{
    if (text.empty())
        return false;

    size_t pos = 0;
    while (pos < text.size())
    {
        if (!isComponentStart(text, pos))
            return false;
        wchar_t component = text[pos];
        size_t begin = pos + 2;
        size_t end = begin;
        // An ACL's entries may contain "S:"-like text only inside parentheses.
        int depth = 0;
        while (end < text.size())
        {
            if (text[end] == L'(')
                ++depth;
            else if (text[end] == L')')
                --depth;
            else if (depth == 0 && isComponentStart(text, end))
                break;
            ++end;
        }
        std::wstring_view value = text.substr(begin, end - begin);
        pos = end;

        // No default case is needed, as isComponentStart has admitted only these four letters.
        switch (component)
        {
            case L'O':
                // The control bit, set only after a successful parse, doubles as the check for a
                // repeated component.
                if ((sd->control & kControlOwnerPresent) || !parseSid(value, &sd->owner) ||
                    sd->owner.kind != kSidUser)
                    return false;
                sd->control |= kControlOwnerPresent;
                break;
            case L'G':
                if ((sd->control & kControlGroupPresent) || !parseSid(value, &sd->group))
                    return false;
                // A user's primary group is the group of the same number here.
                if (sd->group.kind == kSidUser)
                    sd->group.kind = kSidGroup;
                // Refuses everyone, authenticated users and integrity labels, which carry no gid.
                if (sd->group.kind != kSidGroup)
                    return false;
                sd->control |= kControlGroupPresent;
                break;
            case L'D':
                if ((sd->control & kControlDaclPresent) || !parseAcl(value, false, &sd->dacl))
                    return false;
                sd->control |= kControlDaclPresent;
                break;
            case L'S':
                if ((sd->control & kControlSaclPresent) || !parseAcl(value, true, &sd->sacl))
                    return false;
                sd->control |= kControlSaclPresent;
                break;
        }
    }
    return true;
}

// The size is 16 + 2 * 8 bytes plus 16 for each entry: a descriptor with two DACL entries and one
// label takes 32 + 48 = 80 bytes. The owner and group records are written even when absent, which
// keeps the entries at a fixed offset of 32.
ScopedSd encode(const Descriptor& sd)
{
    Header header;
    header.control = sd.control;
    header.dacl_count = static_cast<uint32_t>(sd.dacl.size());
    header.sacl_count = static_cast<uint32_t>(sd.sacl.size());

    size_t size = sizeof(Header) + 2 * sizeof(SidRecord) +
                  (sd.dacl.size() + sd.sacl.size()) * sizeof(AceRecord);
    ScopedSd result(size);
    uint8_t* out = result.data();
    std::memcpy(out, &header, sizeof(header));
    out += sizeof(header);
    std::memcpy(out, &sd.owner, sizeof(SidRecord));
    out += sizeof(SidRecord);
    std::memcpy(out, &sd.group, sizeof(SidRecord));
    out += sizeof(SidRecord);
    for (const AceRecord& ace : sd.dacl)
    {
        std::memcpy(out, &ace, sizeof(ace));
        out += sizeof(ace);
    }
    for (const AceRecord& ace : sd.sacl)
    {
        std::memcpy(out, &ace, sizeof(ace));
        out += sizeof(ace);
    }
    return result;
}

std::optional<Descriptor> decode(const ScopedSd& buffer)
{
    // The fixed part must be there before the header is copied out, or memcpy would read past the
    // buffer.
    if (buffer.empty() || buffer.size() < sizeof(Header) + 2 * sizeof(SidRecord))
        return std::nullopt;

    Header header;
    const uint8_t* in = buffer.data();
    std::memcpy(&header, in, sizeof(header));
    if (header.magic != kSdMagic || header.dacl_count > kMaxAces || header.sacl_count > kMaxAces)
        return std::nullopt;
    // The size must match the counts exactly, so the copies below need no bounds checks of their
    // own and trailing bytes are refused.
    size_t expected = sizeof(Header) + 2 * sizeof(SidRecord) +
                      (size_t{header.dacl_count} + header.sacl_count) * sizeof(AceRecord);
    if (buffer.size() != expected)
        return std::nullopt;

    Descriptor sd;
    sd.control = header.control;
    in += sizeof(header);
    std::memcpy(&sd.owner, in, sizeof(SidRecord));
    in += sizeof(SidRecord);
    std::memcpy(&sd.group, in, sizeof(SidRecord));
    in += sizeof(SidRecord);
    sd.dacl.resize(header.dacl_count);
    for (AceRecord& ace : sd.dacl)
    {
        std::memcpy(&ace, in, sizeof(ace));
        in += sizeof(ace);
    }
    sd.sacl.resize(header.sacl_count);
    for (AceRecord& ace : sd.sacl)
    {
        std::memcpy(&ace, in, sizeof(ace));
        in += sizeof(ace);
    }
    return sd;
}

ScopedSd copyBytes(const void* data, size_t size)
{
    // An empty vector may return a null data pointer, which memcpy must not be given even for size
    // 0.
    if (size == 0)
        return ScopedSd();
    ScopedSd result(size);
    std::memcpy(result.data(), data, size);
    return result;
}

} // namespace

// make_unique zero-fills the array, so the buffer has no indeterminate bytes before it is written.
ScopedSd::ScopedSd(size_t size) : data_(std::make_unique<uint8_t[]>(size)), size_(size) {}

ScopedSd::ScopedSd(ScopedSd&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0))
{}

// Needs no self-check: unique_ptr resets to its own released pointer, and exchange hands the old
// size back, so assigning an object to itself changes nothing.
ScopedSd& ScopedSd::operator=(ScopedSd&& other) noexcept
{
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

// An empty result means failure without ambiguity, because an encoded descriptor has at least 32
// bytes.
ScopedSd convertSddlToSd(const std::wstring& sddl)
{
    Descriptor sd;
    if (!parseSddl(sddl, &sd))
    {
        // Set before PLOG, which reports the current errno.
        errno = EINVAL;
        PLOG(WARNING) << "ConvertStringSecurityDescriptorToSecurityDescriptorW failed";
        return ScopedSd();
    }
    return encode(sd);
}

namespace internal {

// Splits one buffer into separate parts. The outputs are written only after decode has succeeded,
// so a failure leaves them untouched.
bool makeScopedAbsoluteSd(const ScopedSd& relative_sd, ScopedSd* absolute_sd, ScopedSd* dacl,
                          ScopedSd* sacl, ScopedSd* owner, ScopedSd* primary_group)
{
    std::optional<Descriptor> sd = decode(relative_sd);
    if (!sd)
    {
        errno = EINVAL;
        PLOG(WARNING) << "MakeAbsoluteSD failed";
        return false;
    }

    // The header carries the control bits along, since an absent ACL and a present but empty one
    // both give an empty buffer below.
    Header header;
    header.control = sd->control;
    header.dacl_count = static_cast<uint32_t>(sd->dacl.size());
    header.sacl_count = static_cast<uint32_t>(sd->sacl.size());

    *absolute_sd = copyBytes(&header, sizeof(header));
    *dacl = copyBytes(sd->dacl.data(), sd->dacl.size() * sizeof(AceRecord));
    *sacl = copyBytes(sd->sacl.data(), sd->sacl.size() * sizeof(AceRecord));
    *owner = (sd->control & kControlOwnerPresent) ? copyBytes(&sd->owner, sizeof(SidRecord))
                                                  : ScopedSd();
    *primary_group = (sd->control & kControlGroupPresent) ? copyBytes(&sd->group, sizeof(SidRecord))
                                                          : ScopedSd();
    return true;
}

} // namespace internal

// Each step depends on the one before, and the first failure is logged and ends the attempt with
// false.
bool initializeComSecurity()
{
    // Owner and group LocalSystem; execute and execute-local rights for LocalSystem and
    // LocalService only; medium integrity with no execute-up.
    ScopedSd relative_sd = convertSddlToSd(L"O:SYG:SYD:(A;;0x3;;;SY)(A;;0x3;;;LS)S:(ML;;NX;;;ME)");
    if (relative_sd.empty())
    {
        LOG(WARNING) << "Failed to create a security descriptor";
        return false;
    }

    ScopedSd absolute_sd;
    ScopedSd dacl;
    ScopedSd sacl;
    ScopedSd owner;
    ScopedSd group;
    if (!internal::makeScopedAbsoluteSd(relative_sd, &absolute_sd, &dacl, &sacl, &owner, &group))
    {
        LOG(WARNING) << "MakeScopedAbsoluteSd failed";
        return false;
    }

    HRESULT result =
        coInitializeSecurity(absolute_sd.data(), -1, kRpcAuthnLevelPacketPrivacy,
                             kRpcImpLevelIdentify, kEoacDynamicCloaking | kEoacDisableAAA);
    // Only negative HRESULTs are failures; a non-negative one counts as success even if it is not
    // S_OK.
    if (result < 0)
    {
        LOG(WARNING) << "CoInitializeSecurity failed: " << comErrorText(result);
        return false;
    }
    return true;
}

// Gives strings that parseSid maps back to the same uid: 0 becomes S-1-5-18, and 1000 becomes
// S-1-22-1-1000.
std::wstring sidStringForUid(uint32_t uid)
{
    if (uid == 0)
        return L"S-1-5-18";
    return std::wstring(kUnixUserPrefix) + std::to_wstring(uid);
}

std::wstring currentUserSidString()
{
    // The effective uid is used, so a process started as one user but acting as another gets the
    // SID of the latter.
    return sidStringForUid(static_cast<uint32_t>(::geteuid()));
}

bool PosixAccess::allowsUid(uint32_t uid) const
{
    return any_local_user ||
           std::find(allowed_uids.begin(), allowed_uids.end(), uid) != allowed_uids.end();
}

// Mode bits cannot list individual uids, so access for named users still gives 0600; allowsUid
// holds the finer answer.
uint32_t PosixAccess::mode() const
{
    return any_local_user ? 0666 : 0600;
}

// Reduces the DACL to a set of uids or to all local users. Nullopt means the buffer could not be
// decoded, which differs from a valid descriptor that admits no one.
std::optional<PosixAccess> posixAccessFromSd(const ScopedSd& buffer)
{
    std::optional<Descriptor> sd = decode(buffer);
    if (!sd)
        return std::nullopt;

    PosixAccess access;
    if (sd->control & kControlOwnerPresent)
        access.owner_uid = sd->owner.id;
    if (sd->control & kControlGroupPresent)
        access.group_gid = sd->group.id;

    // No DACL at all grants everyone full access.
    if (!(sd->control & kControlDaclPresent))
    {
        access.any_local_user = true;
        return access;
    }

    // Denials are collected in a pass of their own, so a deny entry wins over an allow entry
    // wherever it stands in the list.
    bool everyone_denied = false;
    std::vector<uint32_t> denied;
    for (const AceRecord& ace : sd->dacl)
    {
        if (ace.type == kAceDeny)
        {
            if (ace.sid.kind == kSidUser)
                denied.push_back(ace.sid.id);
            else if (ace.sid.kind == kSidEveryone || ace.sid.kind == kSidAuthenticatedUsers)
                everyone_denied = true;
        }
    }

    // With a deny for uid 1000 and allows for everyone and uid 1001, denied is {1000}, the
    // everyone entry is passed over, and allowed_uids becomes {1001}. A deny for everyone leaves
    // no uid to add. The allowsUid test avoids duplicates and skips names once all local users are
    // admitted.
    for (const AceRecord& ace : sd->dacl)
    {
        if (ace.type != kAceAllow || ace.mask == 0)
            continue;
        if (ace.sid.kind == kSidEveryone || ace.sid.kind == kSidAuthenticatedUsers)
        {
            // A deny entry for one user cannot be expressed by the file mode; such a descriptor
            // keeps the users it names explicitly and no one else.
            if (!everyone_denied && denied.empty())
                access.any_local_user = true;
        }
        else if (ace.sid.kind == kSidUser && !everyone_denied &&
                 std::find(denied.begin(), denied.end(), ace.sid.id) == denied.end() &&
                 !access.allowsUid(ace.sid.id))
        {
            access.allowed_uids.push_back(ace.sid.id);
        }
    }
    return access;
}

} // namespace base::win
