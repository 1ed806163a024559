// The three descriptions of the automation interface agree: the dispatch table in control/, the
// C header that hosts compile against, and the IDL text of the type library.

#include <gtest/gtest.h>

#include <tessaline/automation.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <tessaline/error.hpp>

#include "control/identity.hpp"

namespace tessaline::identity {
namespace {

// Gives 36 characters in upper case without braces, which with the terminator fit the 40-byte
// buffer. The callers add "{" and "}" for the header's texts or "uuid(" and ")" for the IDL. Both
// comparisons are case-sensitive, so those texts must use upper-case digits too.
std::string Text(const Guid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// Compares raw bytes, so it relies on the C header's GUID and the library's Guid having the same
// size and field layout. The pointer must not be null.
bool Same(const GUID* a, const Guid& b) { return std::memcmp(a, &b, sizeof b) == 0; }

// A file that cannot be opened gives an empty string, not an exception. FindBlock then finds
// nothing and returns empty blocks, which the tests' searches for attributes or members report as
// failures.
std::string ReadIdl() {
    std::ifstream in(TESSALINE_IDL);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The text between "KEYWORD NAME" and the closing brace of its block, with its attributes.
struct Block {
    // From the opening bracket up to, but not including, the closing one.
    std::string attributes;
    // What stands between the opening brace and the first "};", both excluded.
    std::string body;
};
// Takes the first occurrence of head, so head must be specific enough to hit the definition and
// not an earlier mention. "dispinterface __Qorvane {" carries its brace because the coclass also
// names that interface, followed by a semicolon. An unknown head gives a block with two empty
// strings.
Block FindBlock(const std::string& idl, const std::string& head) {
    const std::size_t at = idl.find(head);
    if (at == std::string::npos) return {};
    // The attributes stand before the keyword, so both brackets are searched backwards from it.
    // The nearest pair wins, which means an attribute list must not contain square brackets of its
    // own.
    const std::size_t open = idl.rfind('[', at), close = idl.rfind(']', at);
    // The search for the brace starts at the head itself, so a head that already ends in "{" still
    // works. The body stops at the first "};", so a block must not hold a nested one.
    const std::size_t bodyStart = idl.find('{', at), bodyEnd = idl.find("};", at);
    return {idl.substr(open, close - open), idl.substr(bodyStart + 1, bodyEnd - bodyStart - 1)};
}

// Each identifier exists in four forms: the library's constant, the header's binary GUID, the
// header's text and the uuid attribute in the IDL. The constant is the reference against which the
// other three are compared.
TEST(Identity, IdentifiersAgreeInHeaderTableAndIdl) {
    struct Case {
        const char* what;
        const Guid& id;
        const GUID* header;
        const char* headerText;
        std::string idlHead;
    } cases[] = {
        {"type library", kLibraryId, TessalineLibidTessaline(), TESSALINE_LIBID_TESSALINE_TEXT, "library Tessaline"},
        {"control class", kClassId, TessalineClsidQorvane(), TESSALINE_CLSID_QORVANE_TEXT, "coclass Qorvane"},
        {"default interface", kInterfaceId, TessalineIidQorvane(), TESSALINE_IID_QORVANE_TEXT,
         "interface _Qorvane : IDispatch"},
        {"source interface", kEventsId, TessalineDiidQorvaneEvents(), TESSALINE_DIID_QORVANE_EVENTS_TEXT,
         "dispinterface __Qorvane {"},
    };
    const std::string idl = ReadIdl();
    // Stops the test here, so that an unreadable file gives one clear message instead of a failed
    // uuid search for every case.
    ASSERT_FALSE(idl.empty()) << "cannot read " << TESSALINE_IDL;
    for (const Case& c : cases) {
        EXPECT_TRUE(Same(c.header, c.id)) << c.what;
        EXPECT_EQ(c.headerText, "{" + Text(c.id) + "}") << c.what;
        EXPECT_NE(FindBlock(idl, c.idlHead).attributes.find("uuid(" + Text(c.id) + ")"), std::string::npos) << c.what;
    }
    // Only the binary forms of the options interface are compared here; its text and its IDL block
    // are checked in ModuleInterfacesAgreeInHeaderAndIdl.
    EXPECT_TRUE(Same(TessalineIidOptions(), kOptionsId));
    EXPECT_EQ(std::string(TESSALINE_PROGID), kProgId);
    // Four different identifiers.
    const Guid all[] = {kLibraryId, kClassId, kInterfaceId, kEventsId, kOptionsId};
    // Starting k at i + 1 compares each pair once and never an identifier with itself: ten
    // comparisons for the five entries.
    for (std::size_t i = 0; i < std::size(all); ++i)
        for (std::size_t k = i + 1; k < std::size(all); ++k) EXPECT_FALSE(all[i] == all[k]) << i << " and " << k;
}

TEST(Identity, IdlCarriesTheFlags) {
    const std::string idl = ReadIdl();
    const Block dual = FindBlock(idl, "interface _Qorvane : IDispatch");
    // These are plain substring searches in the attribute text, so the order and spacing of the
    // flags do not matter.
    for (const char* flag : {"hidden", "dual", "nonextensible", "oleautomation"})
        EXPECT_NE(dual.attributes.find(flag), std::string::npos) << "_Qorvane lacks " << flag;
    const Block events = FindBlock(idl, "dispinterface __Qorvane {");
    // This check also proves that the block was found. The next one compares with an empty string
    // and would pass for a missing block as well.
    EXPECT_NE(events.attributes.find("hidden"), std::string::npos);
    // Strips white space and the two section labels; whatever is left would be a declared property
    // or event, and the source interface must have none.
    EXPECT_EQ(std::regex_replace(events.body, std::regex(R"(\s|properties:|methods:)"), ""), "");
    const Block coclass = FindBlock(idl, "coclass Qorvane");
    EXPECT_NE(coclass.attributes.find("control"), std::string::npos);
    // Unlike the flags, this and the next line must match character for character, including the
    // single spaces.
    EXPECT_NE(coclass.body.find("[default] interface _Qorvane;"), std::string::npos);
    EXPECT_NE(coclass.body.find("[default, source] dispinterface __Qorvane;"), std::string::npos);
}

// Gives the type as a property setter takes it; the caller adds "*" for a getter, which returns
// its value through a pointer. Type::none yields an empty string.
const char* IdlType(Type t) {
    switch (t) {
        case Type::string: return "BSTR";
        case Type::integer: return "short";
        case Type::boolean: return "VARIANT_BOOL";
        case Type::variant: return "VARIANT";
        case Type::none: break;
    }
    return "";
}

// The members of _Qorvane in the IDL, in order: id, accessor, name and parameter type, against
// the table's accessors in the order of the table of functions.
TEST(Identity, IdlMembersFollowTheTable) {
    // Both lists hold one normalised line for each accessor or method, such as "0x6003000b propget
    // NAME BSTR*", so that a single comparison covers identifiers, names, types and order.
    std::vector<std::string> expected, found;
    char id[16];
    for (const Member& m : kMembers) {
        // Lower-case digits, padded to eight, because the pattern for the IDL accepts only that
        // form. The text takes 10 characters and a terminator of the 16 available.
        std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(m.dispid));
        if (m.kind == Kind::method) {
            // A method has no accessor word, so "method" takes its place. The parameter, if there
            // is one, is expected to be a short* and its name is compared too.
            expected.push_back(std::string(id) + " method " + std::string(m.name) +
                               (m.parameter.empty() ? "" : " short* " + std::string(m.parameter)));
            continue;
        }
        const std::string type = IdlType(m.type);
        // One property gives up to three lines, in the order get, let, set. The IDL must declare
        // its accessors in that same order, since the lists are compared position by position.
        for (auto [accessor, word] : {std::pair{Accessor::get, "propget"}, std::pair{Accessor::let, "propput"},
                                      std::pair{Accessor::set, "propputref"}})
            if (m.accessors & accessor)
                expected.push_back(std::string(id) + " " + word + " " + std::string(m.name) + " " + type +
                                   (accessor == Accessor::get ? "*" : ""));
    }
    // Kept in a named string because the iterator and its matches below point into it.
    const std::string body = FindBlock(ReadIdl(), "interface _Qorvane : IDispatch").body;
    // Group 1 is the identifier, 2 the optional accessor word, 3 the name and 4 the type of the
    // single optional parameter. "[id(0x6003000b), propget] HRESULT X([out, retval] BSTR* v);"
    // gives 0x6003000b, propget, X and BSTR*. A declaration of another shape is skipped and shows
    // up as a missing line in the final comparison.
    const std::regex member(R"(\[id\((0x[0-9a-f]{8})\)(?:, (\w+))?\] HRESULT (\w+)\((?:\[[^\]]*\] (\w+\*?) \w+)?\);)");
    const std::regex parameter(R"(\(\[in, out\] (short\*) (\w+)\))");
    for (std::sregex_iterator it(body.begin(), body.end(), member), end; it != end; ++it) {
        const std::smatch& m = *it;
        std::string line = m[1].str() + " " + (m[2].matched ? m[2].str() : "method") + " " + m[3].str();
        std::smatch p;
        // The sub-matches in p point into this string, so it needs a name and must live as long as
        // they are read.
        const std::string whole = m[0].str();
        // Tried first, because an [in, out] short* also fills group 4, which would add the type
        // without the parameter's name. Accessors do not match this pattern and take the second
        // branch.
        if (std::regex_search(whole, p, parameter))
            line += " " + p[1].str() + " " + p[2].str();
        else if (m[4].matched)
            line += " " + m[4].str();
        found.push_back(line);
    }
    // Equality of the whole vectors also catches a member that is extra, missing or out of order.
    EXPECT_EQ(found, expected);
}

// Every accessor and method stands in the header's table of functions where the identity says.
#define SLOT(field) (offsetof(TessalineQorvaneVtbl, field) / sizeof(void*))
// A slot is a field's byte offset divided by the pointer size, that is, its index in the table of
// functions. Hosts in C call through these positions, so a moved field would call the wrong
// function.
TEST(Identity, HeaderSlotsAndDispatchIdsFollowTheTable) {
    struct Entry {
        const char* name;
        std::int32_t dispid;
        // Zero can mark a missing accessor because slot 0 belongs to QueryInterface and never to a
        // member.
        std::size_t get, let, set;  // 0: no such accessor
    };
// The one name yields the text, the dispatch identifier and both slots: recDate becomes "recDate",
// TESSALINE_DISPID_recDate, get_recDate and put_recDate. A property without either accessor in the
// header would not compile here.
#define PROPERTY(n) {#n, TESSALINE_DISPID_##n, SLOT(get_##n), SLOT(put_##n), 0}
// A method's only slot goes into the get field, which the loop compares with Slot called without
// an accessor.
#define METHOD(n) {#n, TESSALINE_DISPID_##n, SLOT(n), 0, 0}
    // The rows must keep the order of kMembers, because the loop pairs the two by index.
    Entry header[] = {PROPERTY(LocalEmailAddress), PROPERTY(RemoteEmailAddress), PROPERTY(LocalPassword),
                      PROPERTY(recNumMess),        PROPERTY(recDate),            PROPERTY(recFrom),
                      PROPERTY(recSubject),        PROPERTY(recMessage),         PROPERTY(recCompleteMessage),
                      PROPERTY(sendSubject),       PROPERTY(sendMessage),        PROPERTY(FlgBusy),
                      PROPERTY(FlgDelete),         METHOD(SendMail),             METHOD(GetMail),
                      METHOD(SetMessNum)};
#undef PROPERTY
#undef METHOD
    // Row 8, counted from zero, is recCompleteMessage, the one property with a putref accessor. A
    // row inserted before it shifts this index.
    header[8].set = SLOT(putref_recCompleteMessage);
    // Fatal, because the loop below uses the index of kMembers for header as well and would read
    // past its end if the lengths differed.
    ASSERT_EQ(std::size(header), kMembers.size());
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        const Member& m = kMembers[i];
        const Entry& h = header[i];
        EXPECT_EQ(h.name, m.name);
        EXPECT_EQ(h.dispid, m.dispid) << m.name;
        // An accessor the table does not know becomes 0, the same mark the header rows use, so a
        // missing one must be missing on both sides.
        EXPECT_EQ(h.get, Slot(m.dispid).value_or(0)) << m.name;
        if (m.kind == Kind::method) continue;
        EXPECT_EQ(h.let, Slot(m.dispid, Accessor::let).value_or(0)) << m.name;
        EXPECT_EQ(h.set, Slot(m.dispid, Accessor::set).value_or(0)) << m.name;
    }
    // The control's members begin directly after Invoke, the last function of IDispatch.
    EXPECT_EQ(SLOT(Invoke), kFirstMemberSlot - 1);
    // The slot of 0x6003000B must be the last one, so a function appended to the header's table
    // fails here. The identifier must have a slot, as the optional is dereferenced unchecked.
    EXPECT_EQ(sizeof(TessalineQorvaneVtbl) / sizeof(void*), *Slot(0x6003000B) + 1);
}

// Reads the header's GUID as a Guid so that Text serves both; it depends on the same equal layout
// as Same.
std::string GuidText(const GUID* g) { return Text(*reinterpret_cast<const Guid*>(g)); }

// The module's own interfaces: one identifier in the header's two forms and the IDL, and the
// IDL's methods in the order of the header's table of functions, after IUnknown's three.
TEST(Identity, ModuleInterfacesAgreeInHeaderAndIdl) {
// Takes text and slot from the same token, so the name compared with the IDL cannot differ from
// the field measured in the table.
#define ENTRY(table, name) {#name, offsetof(table, name) / sizeof(void*)}
    struct Method {
        const char* name;
        std::size_t slot;
    };
    struct Case {
        const char* name;
        const GUID* id;
        const char* idText;
        // In the order of the table; a new method must be added at the same position here, in the
        // header and in the IDL.
        std::vector<Method> methods;
        std::size_t tableSize;
    } cases[] = {
        {"ITessalineOptions", TessalineIidOptions(), TESSALINE_IID_OPTIONS_TEXT,
         {ENTRY(ITessalineOptionsVtbl, SetTimeout), ENTRY(ITessalineOptionsVtbl, AddRoute),
          ENTRY(ITessalineOptionsVtbl, SetSecurity), ENTRY(ITessalineOptionsVtbl, SetServer),
          ENTRY(ITessalineOptionsVtbl, SetPort), ENTRY(ITessalineOptionsVtbl, SetCaFile),
          ENTRY(ITessalineOptionsVtbl, SetSmtpUser), ENTRY(ITessalineOptionsVtbl, SetSmtpPassword),
          ENTRY(ITessalineOptionsVtbl, SetInsecureSkipCertificateVerification),
          ENTRY(ITessalineOptionsVtbl, SetInsecureAllowAuthWithoutTls), ENTRY(ITessalineOptionsVtbl, SetPipelining),
          ENTRY(ITessalineOptionsVtbl, GetRefusal), ENTRY(ITessalineOptionsVtbl, SetRetrieval),
          ENTRY(ITessalineOptionsVtbl, AddKnownUid), ENTRY(ITessalineOptionsVtbl, ClearKnownUids),
          ENTRY(ITessalineOptionsVtbl, SetChunking), ENTRY(ITessalineOptionsVtbl, SetInternetMessage),
          ENTRY(ITessalineOptionsVtbl, SetFromName), ENTRY(ITessalineOptionsVtbl, SetPop3Login),
          ENTRY(ITessalineOptionsVtbl, SetSmtpLogin), ENTRY(ITessalineOptionsVtbl, SetOAuth2Token),
          ENTRY(ITessalineOptionsVtbl, SetPop3User), ENTRY(ITessalineOptionsVtbl, SetDiscovery),
          ENTRY(ITessalineOptionsVtbl, SetMaildirDelivery), ENTRY(ITessalineOptionsVtbl, SetMboxDelivery),
          ENTRY(ITessalineOptionsVtbl, SetMdaDelivery), ENTRY(ITessalineOptionsVtbl, AddExpiredUid),
          ENTRY(ITessalineOptionsVtbl, ClearExpiredUids), ENTRY(ITessalineOptionsVtbl, SetMaxMessageSize),
          ENTRY(ITessalineOptionsVtbl, SetHeadersOfLarge), ENTRY(ITessalineOptionsVtbl, AddRecipient),
          ENTRY(ITessalineOptionsVtbl, ClearRecipients), ENTRY(ITessalineOptionsVtbl, SetMessageId),
          ENTRY(ITessalineOptionsVtbl, SetInReplyTo), ENTRY(ITessalineOptionsVtbl, AddReference),
          ENTRY(ITessalineOptionsVtbl, ClearReferences), ENTRY(ITessalineOptionsVtbl, SetProxy),
          ENTRY(ITessalineOptionsVtbl, SetHeloName), ENTRY(ITessalineOptionsVtbl, SetDsn),
          ENTRY(ITessalineOptionsVtbl, AddPinnedPublicKey), ENTRY(ITessalineOptionsVtbl, ClearPinnedPublicKeys),
          ENTRY(ITessalineOptionsVtbl, SetClientCertificate)},
         sizeof(ITessalineOptionsVtbl) / sizeof(void*)},
        {"ITessalineOutcomes", TessalineIidOutcomes(), TESSALINE_IID_OUTCOMES_TEXT,
         {ENTRY(ITessalineOutcomesVtbl, GetSendOutcome), ENTRY(ITessalineOutcomesVtbl, GetRetrievalOutcome),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalCount), ENTRY(ITessalineOutcomesVtbl, GetRetrievalEntry),
          ENTRY(ITessalineOutcomesVtbl, GetSendMessageId), ENTRY(ITessalineOutcomesVtbl, GetRetrievalRowCount),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalRow), ENTRY(ITessalineOutcomesVtbl, GetRetrievalSkippedCount),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalSkipped), ENTRY(ITessalineOutcomesVtbl, GetUidsUnavailable),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalDeliveryCount), ENTRY(ITessalineOutcomesVtbl, GetRetrievalDelivery),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalRowMayBeCut), ENTRY(ITessalineOutcomesVtbl, GetRetrievalExpiredCount),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalExpired), ENTRY(ITessalineOutcomesVtbl, GetRetrievalTooLargeCount),
          ENTRY(ITessalineOutcomesVtbl, GetRetrievalTooLarge), ENTRY(ITessalineOutcomesVtbl, GetSizesUnavailable),
          ENTRY(ITessalineOutcomesVtbl, GetSentMessage), ENTRY(ITessalineOutcomesVtbl, CheckServers),
          ENTRY(ITessalineOutcomesVtbl, GetCheckOutcome), ENTRY(ITessalineOutcomesVtbl, GetCheckOfferedCount),
          ENTRY(ITessalineOutcomesVtbl, GetCheckOffered), ENTRY(ITessalineOutcomesVtbl, GetSendNoteCount),
          ENTRY(ITessalineOutcomesVtbl, GetSendNote)},
         sizeof(ITessalineOutcomesVtbl) / sizeof(void*)},
        {"ITessalineMessages", TessalineIidMessages(), TESSALINE_IID_MESSAGES_TEXT,
         {ENTRY(ITessalineMessagesVtbl, ViewMessage), ENTRY(ITessalineMessagesVtbl, ParseMessage),
          ENTRY(ITessalineMessagesVtbl, GetViewFields), ENTRY(ITessalineMessagesVtbl, GetViewDate),
          ENTRY(ITessalineMessagesVtbl, GetViewMailboxCount), ENTRY(ITessalineMessagesVtbl, GetViewMailbox),
          ENTRY(ITessalineMessagesVtbl, GetViewAttachmentCount), ENTRY(ITessalineMessagesVtbl, GetViewAttachment),
          ENTRY(ITessalineMessagesVtbl, GetViewProblemCount), ENTRY(ITessalineMessagesVtbl, GetViewProblem),
          ENTRY(ITessalineMessagesVtbl, SetKnownUids), ENTRY(ITessalineMessagesVtbl, GetMessagesFailure),
          ENTRY(ITessalineMessagesVtbl, SetExpiredUids)},
         sizeof(ITessalineMessagesVtbl) / sizeof(void*)},
    };
#undef ENTRY
    const std::string idl = ReadIdl();
    for (const Case& c : cases) {
        EXPECT_EQ(c.idText, "{" + GuidText(c.id) + "}") << c.name;
        // The " : IUnknown" selects the definition and not another mention of the name.
        const Block block = FindBlock(idl, std::string("interface ") + c.name + " : IUnknown");
        EXPECT_NE(block.attributes.find("uuid(" + GuidText(c.id) + ")"), std::string::npos) << c.name;
        std::vector<std::string> expected, found;
        for (std::size_t i = 0; i < c.methods.size(); ++i) {
            // IUnknown's functions fill slots 0 to 2, so SetTimeout must be at 3, AddRoute at 4
            // and so on without gaps.
            EXPECT_EQ(c.methods[i].slot, 3 + i) << c.name << "::" << c.methods[i].name;
            expected.push_back(c.methods[i].name);
        }
        // Catches a function at the end of the table that the list above lacks, which the slot
        // checks cannot see. ITessalineMessages lists 13 methods, so its table must have 16
        // entries.
        EXPECT_EQ(c.tableSize, 3 + c.methods.size()) << c.name;
        // Picks out the method names only; parameters are not compared for these interfaces.
        const std::regex method(R"(HRESULT (\w+)\()");
        for (std::sregex_iterator it(block.body.begin(), block.body.end(), method), end; it != end; ++it)
            found.push_back((*it)[1].str());
        EXPECT_EQ(found, expected) << c.name;
    }
    // The options identifier was compared with the first four in the first test, so only the
    // outcomes and messages interfaces are left to set against them all.
    for (const Guid& other : {kLibraryId, kClassId, kInterfaceId, kEventsId, kOptionsId}) {
        EXPECT_FALSE(Same(TessalineIidOutcomes(), other)) << Text(other);
        EXPECT_FALSE(Same(TessalineIidMessages(), other)) << Text(other);
    }
    // The loop compares both with the library's constants but not with each other.
    EXPECT_FALSE(Same(TessalineIidMessages(), *reinterpret_cast<const Guid*>(TessalineIidOutcomes())));
}

// Every failure of the control has its scode in the header, 0x800A0000 plus its number; a call
// on the wrong thread is RPC_E_WRONG_THREAD instead.
TEST(Identity, HeaderListsAnScodeForEveryError) {
    // Pairs the library's error with the header's constant. A new Errc value needs its own row
    // here to be checked.
    struct Scode {
        Errc code;
        HRESULT hr;
    } scodes[] = {
        {Errc::invalid_argument, TESSALINE_E_INVALIDARGUMENT}, {Errc::overflow, TESSALINE_E_OVERFLOW},
        {Errc::out_of_range, TESSALINE_E_OUTOFRANGE},          {Errc::resolve_failed, TESSALINE_E_RESOLVEFAILED},
        {Errc::connect_failed, TESSALINE_E_CONNECTFAILED},     {Errc::connection_lost, TESSALINE_E_CONNECTIONLOST},
        {Errc::timed_out, TESSALINE_E_TIMEDOUT},               {Errc::server_closed, TESSALINE_E_SERVERCLOSED},
        {Errc::server_refused, TESSALINE_E_SERVERREFUSED},     {Errc::busy, TESSALINE_E_BUSY},
        {Errc::callback_failed, TESSALINE_E_CALLBACKFAILED},   {Errc::protocol_error, TESSALINE_E_PROTOCOLERROR},
        {Errc::limit_exceeded, TESSALINE_E_LIMITEXCEEDED},     {Errc::too_slow, TESSALINE_E_TOOSLOW},
        {Errc::deadline_passed, TESSALINE_E_DEADLINEPASSED},   {Errc::tls_failed, TESSALINE_E_TLSFAILED},
        {Errc::tls_unavailable, TESSALINE_E_TLSUNAVAILABLE},   {Errc::auth_unavailable, TESSALINE_E_AUTHUNAVAILABLE},
        {Errc::server_busy, TESSALINE_E_SERVERBUSY},
    };
    // Both sides are compared as unsigned 32-bit numbers, because HRESULT is signed and these
    // failure codes have the top bit set. An error numbered 105, or 0x69, must have the scode
    // 0x800A0069.
    for (const Scode& s : scodes)
        EXPECT_EQ(static_cast<std::uint32_t>(s.hr), 0x800A0000u + static_cast<std::uint32_t>(s.code))
            << "error " << static_cast<int>(s.code);
}

}  // namespace
}  // namespace tessaline::identity
