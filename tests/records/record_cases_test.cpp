// The particular cases of the records: ordering by the first differing field, optional fields,
// exact text forms, deep copies of nested data, and the fatal report of an unset field's getter.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_samples.h"
#include "trace/trace.h"

namespace aai_test {
namespace {

// Checks all six comparison operators at once, so a record whose `<`, `==` and `>` disagree fails
// here even if one operator alone looks right.
template <class R>
void ExpectStrictlyLess(const R& a, const R& b) {
    // Labels every failure inside with both records' full text forms, so the reader sees which
    // pair broke the order.
    SCOPED_TRACE(a.toString() + " < " + b.toString());
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a >= b);
}

// ---------------------------------------------------------------------------------------------
// Order

TEST(RecordOrder, UnsetFirstFieldSortsBeforeAnySetOneWhateverFollows) {
    // The full sample keeps every other field set, so only the cleared id can explain the result:
    // an unset first field sorts first however the later fields compare.
    LocalUser unset = Sample<LocalUser>::Full();
    unset.clearId();
    unset.setPassword("\xff\xff");
    // The bare sample gets the smallest possible id, showing that any set value, even INT_MIN,
    // sorts after unset.
    LocalUser set = Sample<LocalUser>::Bare();
    set.setId(INT_MIN);
    ExpectStrictlyLess(unset, set);
}

TEST(RecordOrder, FirstDifferingFieldDecides) {
    // The hostnames already differ, so the ports are never looked at: port 9 still sorts before
    // port 1.
    ExpectStrictlyLess(DomainController("a", 9), DomainController("b", 1));
    // With equal hostnames the port decides, compared as signed numbers: -1 < 0.
    ExpectStrictlyLess(DomainController("a", -1), DomainController("a", 0));
    // Strings compare as unsigned bytes, and a proper prefix is less.
    ExpectStrictlyLess(DomainController("a", 0), DomainController("\xff", 0));
    // "ab" is a proper prefix of "abc", so it is less, even though its port 5 is larger than 0.
    ExpectStrictlyLess(DomainController("ab", 5), DomainController("abc", 0));
    // Built with an explicit length so the NUL byte stays in the string: the second bytes compare
    // 0 < 1, which only holds if strings are not cut at NUL.
    ExpectStrictlyLess(DomainController(std::string("a\0", 2), 5), DomainController("a\x01", 0));

    // The two copies differ only in nfc_card_id_search_filter, the last field of Domain's text
    // form, so the comparison must walk the whole field list to find it.
    Domain first = Sample<Domain>::Full();
    Domain last = first;
    first.setNfcCardIdSearchFilter("a");
    last.setNfcCardIdSearchFilter("b");
    ExpectStrictlyLess(first, last);
}

TEST(RecordOrder, PrivilegesCompareAsSignedSequencesWithPrefixLess) {
    // Builds a full sample Group whose privileges are the only field that varies between calls.
    auto group = [](userlogin::PrivilegeList privileges) {
        Group g = Sample<Group>::Full();
        g.setPrivileges(std::move(privileges));
        return g;
    };
    // {1, 2} is a prefix of {1, 2, 3}, so it is less.
    ExpectStrictlyLess(group({1, 2}), group({1, 2, 3}));
    // At index 1, 2 < 3 decides before length does, so the longer list {1, 2, 9} is still less.
    ExpectStrictlyLess(group({1, 2, 9}), group({1, 3}));
    // Elements compare as signed values: -5 < 1.
    ExpectStrictlyLess(group({-5}), group({1}));
    // An empty list and {0} must differ; only inequality is checked here, not their order.
    EXPECT_NE(group({}), group({0}));
}

TEST(RecordOrder, UnsetOptionalIsLessThanEvenAnEmptySetOne) {
    // Unset data, as distinct from data set to an empty string.
    const DecryptResult unset(CLUSTERRESULT_SUCCESS, std::nullopt);
    // An empty string that is set still sorts after unset.
    ExpectStrictlyLess(unset, DecryptResult(CLUSTERRESULT_SUCCESS, std::string()));
    EXPECT_EQ(unset, DecryptResult(CLUSTERRESULT_SUCCESS, std::nullopt));
    // A default-constructed DecryptResult has the same state as this one (result
    // CLUSTERRESULT_SUCCESS, data unset), so neither sorts before the other.
    EXPECT_FALSE(unset < DecryptResult());
    EXPECT_FALSE(DecryptResult() < unset);

    // An unset nested record is less than a default-constructed one that is set.
    ExpectStrictlyLess(ClusterInfoResult(CLUSTERRESULT_SUCCESS, std::nullopt),
                       ClusterInfoResult(CLUSTERRESULT_SUCCESS, ClusterInfo()));
    // The result field comes first, so CLUSTERRESULT_SUCCESS sorts first no matter what the nested
    // record holds, even when the other side's record is unset.
    ExpectStrictlyLess(ClusterInfoResult(CLUSTERRESULT_SUCCESS, ClusterInfo("z", "z", "z", "z")),
                       ClusterInfoResult(CLUSTERRESULT_INVALID_PARAMETERS, std::nullopt));
    // Nested records compare field by field too.
    ExpectStrictlyLess(ClusterInfoResult(CLUSTERRESULT_SUCCESS, ClusterInfo("k", "a", "z", "z")),
                       ClusterInfoResult(CLUSTERRESULT_SUCCESS, ClusterInfo("k", "b", "a", "a")));
}

TEST(RecordOrder, EnumerationsCompareByNumberAndListsLexicographically) {
    // Only the result varies; every optional field is left unset, so nothing after the result can
    // decide.
    auto nfc = [](DomainOperationResult result) {
        return TestNfcCardResult("d", result, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    };
    // By text, "..._NO_SERVERS_DETECTED" would sort before "..._SUCCESS".
    ExpectStrictlyLess(nfc(DOMAINOPERATIONRESULT_SUCCESS), nfc(DOMAINOPERATIONRESULT_NO_SERVERS_DETECTED));
    // A value cast from -1, which matches no named enumerator, still compares by number and sorts
    // before DOMAINOPERATIONRESULT_SUCCESS.
    ExpectStrictlyLess(nfc(static_cast<DomainOperationResult>(-1)), nfc(DOMAINOPERATIONRESULT_SUCCESS));
    // The keys are equal, so the values decide: the inner list {"x"} is a prefix of {"x", ""} and
    // so is less.
    ExpectStrictlyLess(PossibleValues(SettingKeys{"a"}, SettingValuesList{SettingValues{"x"}}),
                       PossibleValues(SettingKeys{"a"}, SettingValuesList{SettingValues{"x", ""}}));
    // The first keys differ ("a" < "b"), which decides before the first list's greater length
    // matters.
    ExpectStrictlyLess(PossibleValues(SettingKeys{"a", "z"}, SettingValuesList{}),
                       PossibleValues(SettingKeys{"b"}, SettingValuesList{}));
}

// ---------------------------------------------------------------------------------------------
// Optional fields

TEST(RecordOptional, SetHasClearAndDefaultFollowTheFieldsState) {
    // A default-constructed record leaves its optional id unset.
    LocalUser user;
    EXPECT_FALSE(user.hasId());
    // When the field is unset, getOrDefault returns the argument it was given.
    EXPECT_EQ(user.getOrDefaultId(5), 5);

    user.setId(0);  // zero is a value, not "unset"
    EXPECT_TRUE(user.hasId());
    EXPECT_EQ(user.getId(), 0);
    EXPECT_EQ(user.getOrDefaultId(5), 0);
    // An id set to zero makes the record differ from a default one.
    EXPECT_NE(user, LocalUser());
    // A set zero prints as 0, not as 'none'.
    EXPECT_NE(user.toString().find("; id=0;"), std::string::npos);

    // Clearing twice is allowed; after it the record equals a default one again, so clearing
    // leaves no trace of the earlier value.
    user.clearId();
    user.clearId();
    EXPECT_FALSE(user.hasId());
    EXPECT_EQ(user, LocalUser());
    // The text form prints an unset field as 'none'.
    EXPECT_NE(user.toString().find("; id='none';"), std::string::npos);
}

TEST(RecordOptional, SetEmptyListDiffersFromUnset) {
    AuthenticateUserNotAtMachineResult set;
    // Sets the list to empty, which is a state of its own, apart from unset.
    set.setMessages(UserMessageList{});
    const AuthenticateUserNotAtMachineResult unset;
    EXPECT_NE(set, unset);
    ExpectStrictlyLess(unset, set);
    // Reading a set but empty list gives it back empty; this getter does not fall under the
    // unset-getter report tested further down.
    EXPECT_TRUE(set.getMessages().empty());
    // On the unset record getOrDefault hands back the given default list unchanged.
    EXPECT_EQ(unset.getOrDefaultMessages(UserMessageList{USERMESSAGE_OLD_PASSWORD}),
              UserMessageList{USERMESSAGE_OLD_PASSWORD});
}

// ---------------------------------------------------------------------------------------------
// Deep copies of what a record holds

TEST(RecordCopy, ChangingACopyNeverChangesItsSource) {
    // Each case pairs a label with a check; the loop runs the checks under SCOPED_TRACE so a
    // failure names its case.
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"string field", [] {
             const LocalUser source = Sample<LocalUser>::Full();
             // Copy-constructs, then changes one string field and clears an optional one on the
             // copy only.
             LocalUser copy = source;
             copy.setFullName("changed");
             copy.clearSamId();
             EXPECT_EQ(source, Sample<LocalUser>::Full());
         }},
        {"nested record", [] {
             const ClusterInfoResult source = Sample<ClusterInfoResult>::Full();
             // Default-constructs and then copy-assigns, so the assignment operator is tested
             // rather than the copy constructor.
             ClusterInfoResult copy;
             copy = source;
             copy.setClusterInfo(ClusterInfo("x", "y", "z", "w"));
             EXPECT_EQ(source.getClusterInfo(), Sample<ClusterInfoResult>::Full().getClusterInfo());
         }},
        {"list of records", [] {
             const GetDomainGroupsResult source = Sample<GetDomainGroupsResult>::Full();
             // The full sample holds two groups; replacing the copy's list with an empty one must
             // leave the source's two in place.
             GetDomainGroupsResult copy(source);
             copy.setGroups(DomainGroupList{});
             EXPECT_EQ(source.getGroups().size(), 2u);
         }},
        {"list of lists", [] {
             const PossibleValues source = Sample<PossibleValues>::Full();
             PossibleValues copy(source);
             // Takes the copy's nested lists, appends to the first inner list and stores the
             // result back, so the copy now holds more data than the source.
             SettingValuesList values = copy.getValues();
             values[0].push_back("extra");
             copy.setValues(values);
             EXPECT_EQ(source, Sample<PossibleValues>::Full());
             // Confirms the change reached the copy, so the equality check on the source above
             // cannot pass just because nothing changed.
             EXPECT_NE(copy, source);
         }},
        {"source changed after copying", [] {
             // The reverse direction: the source is changed after copying, and the copy must keep
             // the privileges it had at copy time.
             Group source = Sample<Group>::Full();
             const Group copy = source;
             source.setPrivileges(userlogin::PrivilegeList{});
             EXPECT_EQ(copy, Sample<Group>::Full());
         }},
    };
    // Runs every case, even after one fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(RecordText, ExactForms) {
    AuthenticateUserNotAtMachineResult messages;
    // Value 7 has no name among the UserMessage enumerators, so its text is "unknown UserMessage".
    messages.setMessages(UserMessageList{USERMESSAGE_OLD_PASSWORD, static_cast<UserMessage>(7)});
    GetDomainGroupsResult emptyGroups;
    // Set to an empty list, which prints as [] where the default record prints 'none'.
    emptyGroups.setGroups(DomainGroupList{});

    // Each pair is actual text and expected text. The format is the record name, then ";
    // name=value" per field in order: strings unquoted, bools as 0 or 1, enumerations by name,
    // unset optionals as 'none', nested records inline, lists in brackets. The last case's
    // expected string is built with an explicit length of 53 so its NUL byte is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {DomainController().toString(), "DomainController; hostname=; port=0"},
        {DecryptResult().toString(), "DecryptResult; result=CLUSTERRESULT_SUCCESS; data='none'"},
        {TestNfcCardResult().toString(),
         "TestNfcCardResult; domain_name=; domain_authentication_result=DOMAINOPERATIONRESULT_SUCCESS; "
         "retrieved_user_principal_name='none'; retrieved_display_name='none'; "
         "retrieved_nof_groups_user_is_member_of='none'; first_group_user_is_member_of='none'"},
        {TestSmartCardResult().toString(),
         "TestSmartCardResult; pin_valid=0; pin_fail_reason='none'; privilege_source='none'; "
         "local_group_id='none'; retrieved_display_name='none'; domain_authentication_result='none'; "
         "domain_name='none'; retrieved_nof_groups_user_is_member_of='none'; first_group_user_is_member_of='none'"},
        {Domain().toString(),
         "Domain; domain_name=; description=; fully_qualified_domain_name=; user_name_suffix='none'; "
         "host_name='none'; port='none'; is_host_chosen_from_detected_list='none'; "
         "authentication_strategy=DOMAINAUTHENTICATIONSTRATEGY_CREDENTIALS_OF_LOGGED_IN_OPERATOR; "
         "login_user_name='none'; login_password='none'; search_base='none'; max_nof_entries=0; timeout=0; "
         "enable_for_operator_login=0; operator_login_search_filter=; display_name_attribute=; "
         "member_of_attribute=; groups_search_filter=; group_name_attribute=; group_description_attribute=; "
         "group_distinguished_name_attribute=; enable_for_scan_to_email=0; scan_to_email_search_filter=; "
         "email_address_attribute=; nfc_card_id_search_filter="},
        {Sample<LocalUser>::Bare().toString(),
         "LocalUser; id='none'; name=USERNAME_SERVICE; custom_name='none'; password=pw; full_name=full; "
         "description=desc; email_address=mail; enabled=1; use_otp=0; network_enabled=1; sam_id='none'"},
        {GetDomainGroupsResult().toString(),
         "GetDomainGroupsResult; result_code=DOMAINOPERATIONRESULT_SUCCESS; fully_qualified_domain_name=; "
         "groups='none'"},
        {emptyGroups.toString(),
         "GetDomainGroupsResult; result_code=DOMAINOPERATIONRESULT_SUCCESS; fully_qualified_domain_name=; "
         "groups=[]"},
        {Sample<ClusterInfoResult>::Full().toString(),
         "ClusterInfoResult; result=CLUSTERRESULT_INVALID_PARAMETERS; "
         "cluster_info=ClusterInfo; key=k; cluster_name=c; tag=t; sender_nonce=n"},
        {Sample<PossibleValues>::Full().toString(),
         "PossibleValues; sub_keys=[mode, depth]; values=[[auto, mono], [], [8]]"},
        {Sample<EmailRecipient>::Full().toString(),
         "EmailRecipient; user_id=u17; email_adddress=a@corp; user_display_name=Alice"},
        {messages.toString(),
         "AuthenticateUserNotAtMachineResult; succeeded=0; fail_reason='none'; session_id='none'; info='none'; "
         "messages=[USERMESSAGE_OLD_PASSWORD, unknown UserMessage]"},
        {DecryptResult(CLUSTERRESULT_SUCCESS, std::string("a\0b", 3)).toString(),
         std::string("DecryptResult; result=CLUSTERRESULT_SUCCESS; data=a\0b", 53)},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(ListText, BracketsAndCommaSeparatedElements) {
    // Lists print their elements' text forms between brackets, joined by ", ". Strings are not
    // quoted, so an element "a b" or an empty element cannot be told apart from the separators.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ToString(IdList{1, 2}), "[1, 2]"},
        {ToString(IntegerList{1, 2}), "[1, 2]"},
        {ToString(IdList{}), "[]"},
        {ToString(IntegerList{-7}), "[-7]"},
        {ToString(StringList{"a b", ""}), "[a b, ]"},
        {ToString(SettingKeys{"k"}), "[k]"},
        {ToString(PasswordComplexityErrors{PASSWORDCOMPLEXITYERROR_TOO_SHORT}), "[PASSWORDCOMPLEXITYERROR_TOO_SHORT]"},
        {ToString(SettingValuesList{SettingValues{"a", "b"}, SettingValues{}}), "[[a, b], []]"},
        {ToString(DomainControllerList{DomainController("h", 1), DomainController()}),
         "[DomainController; hostname=h; port=1, DomainController; hostname=; port=0]"},
        {ToString(SettingItems{SettingItem("k", "v")}), "[SettingItem; key=k; value=v]"},
        {ToString(LocalUserList{}), "[]"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// The masked form hides each secret field wherever the record sits (alone, nested, in a list, set
// or unset) and is otherwise the text form itself; the plain form is untouched by it.
TEST(MaskedText, SecretFieldsAreMaskedWhereverTheRecordSits) {
    // The password and key fields print as ***, each element of a list is masked, and an unset
    // secret still prints 'none'. EmailRecipient has no field masked here, so its masked form
    // equals its plain form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ToMaskedString(Sample<LocalUser>::Bare()),
         "LocalUser; id='none'; name=USERNAME_SERVICE; custom_name='none'; password=***; full_name=full; "
         "description=desc; email_address=mail; enabled=1; use_otp=0; network_enabled=1; sam_id='none'"},
        {ToMaskedString(Sample<ClusterInfoResult>::Full()),
         "ClusterInfoResult; result=CLUSTERRESULT_INVALID_PARAMETERS; "
         "cluster_info=ClusterInfo; key=***; cluster_name=c; tag=t; sender_nonce=n"},
        {ToMaskedString(LocalUserList{Sample<LocalUser>::Bare(), Sample<LocalUser>::Bare()}),
         "[" + ToMaskedString(Sample<LocalUser>::Bare()) + ", " + ToMaskedString(Sample<LocalUser>::Bare()) + "]"},
        {ToMaskedString(DecryptResult()), DecryptResult().toString()},  // whether it is set is no secret
        {ToMaskedString(DecryptResult(CLUSTERRESULT_SUCCESS, std::string("plain"))),
         "DecryptResult; result=CLUSTERRESULT_SUCCESS; data=***"},
        {ToMaskedString(Sample<EmailRecipient>::Full()), Sample<EmailRecipient>::Full().toString()},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
    // Masking ends with the text it was asked for.
    EXPECT_NE(Sample<LocalUser>::Bare().toString().find("; password=pw;"), std::string::npos);
    // The sample Domain's login password text must not appear anywhere in the masked form.
    EXPECT_EQ(ToMaskedString(Sample<Domain>::Full()).find("Lookup#Passw0rd!77"), std::string::npos);
    EXPECT_NE(ToMaskedString(Sample<Domain>::Full()).find("login_password=***"), std::string::npos);
}

TEST(PrimitiveText, DefaultStreamFormatting) {
    // An unsigned char is written as a character, not as a number.
    EXPECT_EQ(ToString<unsigned char>('A'), "A");
    EXPECT_EQ(ToString(-42), "-42");
    EXPECT_EQ(ToString(-9000000000LL), "-9000000000");
    // Default stream precision is six significant digits: 3.14159265 becomes 3.14159.
    EXPECT_EQ(ToString(3.14159265), "3.14159");
    // Large values switch to scientific notation.
    EXPECT_EQ(ToString(1e20), "1e+20");
    // Bools print as 1 and 0, since boolalpha is not set.
    EXPECT_EQ(ToString(true), "1");
    EXPECT_EQ(ToString(false), "0");
    // The embedded NUL is kept, so strings are not passed through as C strings.
    EXPECT_EQ(ToString(std::string("x\0y", 3)), std::string("x\0y", 3));
}

// ---------------------------------------------------------------------------------------------
// The getter of an unset optional field

TEST(RecordOptional, UnsetGetterReportsAndThrowsOrGivesTheDefault) {
    // The expected fully qualified function name for the report, and a lambda that calls the
    // getter on a default record and says whether it got the type's default.
    struct Case {
        const char* function;
        std::function<bool()> getsDefault;
    };
    const std::vector<Case> cases = {
        {"zel::iface::aai::AuthenticateUserNotAtMachineResult::getSessionId",
         [] { return AuthenticateUserNotAtMachineResult().getSessionId() == 0; }},
        {"zel::iface::aai::AuthenticateUserNotAtMachineResult::getInfo",
         [] { return AuthenticateUserNotAtMachineResult().getInfo() == userlogin::LoggedInUser(); }},
        {"zel::iface::aai::AuthenticateUserNotAtMachineResult::getMessages",
         [] { return AuthenticateUserNotAtMachineResult().getMessages().empty(); }},
        {"zel::iface::aai::Domain::getLoginPassword", [] { return Domain().getLoginPassword().empty(); }},
        {"zel::iface::aai::Domain::getIsHostChosenFromDetectedList",
         [] { return !Domain().getIsHostChosenFromDetectedList(); }},
        {"zel::iface::aai::Group::getId", [] { return Group().getId() == 0; }},
        {"zel::iface::aai::CardUser::getBeginDate", [] { return CardUser().getBeginDate() == datetime::DateTime(); }},
        {"zel::iface::aai::ClusterInfoResult::getClusterInfo",
         [] { return ClusterInfoResult().getClusterInfo() == ClusterInfo(); }},
        {"zel::iface::aai::GetDomainGroupsResult::getGroups",
         [] { return GetDomainGroupsResult().getGroups().empty(); }},
        {"zel::iface::aai::TestSmartCardResult::getPinFailReason",
         [] { return TestSmartCardResult().getPinFailReason() == AUTHENTICATIONFAILUREREASON_OTP_PHONY; }},
        {"zel::iface::aai::EmailRecipient::getUserId", [] { return EmailRecipient().getUserId().empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Collects the trace reports raised while this case runs.
        trace::Capture capture;
        // Thrown by default: no made-up value stands for a field that was never set.
        EXPECT_THROW(c.getsDefault(), trace::FatalError);
        // Drops the report from the throwing call, so the count below sees only the call made with
        // the returning policy.
        capture.Clear();
        // Under this policy the fatal report returns instead of throwing, and the getter then
        // yields its type's default value.
        const trace::ScopedFatalPolicy returning(trace::FatalPolicy::Return);
        EXPECT_TRUE(c.getsDefault());
        const auto reports = capture.FatalReports();
        // ASSERT stops here if the count is wrong, since indexing reports[0] would otherwise be
        // out of range.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, "Optional not assigned");
        EXPECT_EQ(reports[0].function, c.function);
        EXPECT_EQ(reports[0].component, "AAI");
        EXPECT_EQ(reports[0].category, 1);
        // The report's category and code must match these exact values for every getter listed.
        EXPECT_EQ(reports[0].code, 11504);
        EXPECT_EQ(reports[0].file, "aaistructimpl.cpp");
        // Only a positive line is required, not a particular one.
        EXPECT_GT(reports[0].line, 0);
    }
}

TEST(RecordOptional, OnlyTheUnsetGetterEverReports) {
    // Any fatal report raised by the calls below would be caught here and fail the final check.
    trace::Capture capture;
    Domain domain;
    EXPECT_FALSE(domain.hasPort());
    EXPECT_EQ(domain.getOrDefaultPort(389), 389);
    // Clearing a field that is already unset raises no report.
    domain.clearPort();
    // Non-optional fields read their defaults without any report.
    EXPECT_EQ(domain.getTimeout(), 0);
    EXPECT_EQ(domain.getDomainName(), "");
    domain.setPort(389);
    EXPECT_EQ(domain.getPort(), 389);
    (void)Sample<Domain>::Full().toString();
    (void)Domain().toString();
    // None of the calls above, including toString on a record with unset fields, may have raised a
    // fatal report.
    EXPECT_TRUE(capture.FatalReports().empty());
}

}  // namespace
}  // namespace aai_test
