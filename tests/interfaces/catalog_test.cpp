// The catalog that tools read (aai/catalog.h), checked against the documentation's table of every
// method and interface, and against the binding's own text forms: a tool that shows or calls the
// interface from the catalog sees what a client compiled against the headers sees.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "aai/catalog.h"
#include "aai/types.h"
#include "method_table.h"
#include "userlogin/userlogin.h"

namespace aai_test {
namespace {

namespace catalog = aai::catalog;

// The total of the catalog's methods must equal the number of table rows; together with each row
// being found, this leaves no room for an extra method.
TEST(Catalog, EveryDocumentedMethodHasItsIdSendFlagAndResultAndNoOtherMethodIsThere) {
    std::size_t methods = 0;
    for (const catalog::Interface& interface : catalog::Description().interfaces) methods += interface.methods.size();
    EXPECT_EQ(methods, Methods().size());

    for (const auto& row : Methods()) {
        SCOPED_TRACE(row.interface + "." + row.method);
        const catalog::Interface* interface = catalog::FindInterface(row.interface);
        ASSERT_NE(interface, nullptr);
        const catalog::Method* method = catalog::FindMethod(*interface, row.method);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->id, row.id);
        EXPECT_EQ(method->sendFlag, row.sendFlag);
        // A method has a result exactly when its result kind is not void.
        EXPECT_EQ(method->result.kind != catalog::TypeKind::kVoid, row.hasResult);

        // The lookup by id must return the same interface and method objects (pointer equality),
        // so if two methods shared an id, at least one row would fail here.
        const catalog::MethodOf byId = catalog::FindMethodById(row.id);
        EXPECT_EQ(byId.interface, interface);
        EXPECT_EQ(byId.method, method);
    }
}

TEST(Catalog, EveryDocumentedInterfaceHasItsReleaseIdAndSideAndIsFoundByEitherName) {
    EXPECT_EQ(catalog::Description().interfaces.size(), Interfaces().size());
    for (const auto& row : Interfaces()) {
        SCOPED_TRACE(row.interface);
        const catalog::Interface* interface = catalog::FindInterface(row.interface);
        ASSERT_NE(interface, nullptr);
        // The wire name must resolve to the same Interface object, so FindInterface accepts either
        // name.
        EXPECT_EQ(catalog::FindInterface(row.wireName), interface);
        EXPECT_EQ(interface->wireName(), row.wireName);
        EXPECT_EQ(interface->releaseId, row.releaseId);
        // implementedByService must match the table's side for the interface.
        EXPECT_EQ(interface->implementedByService, row.homeIsService);
        // A release request is no method.
        EXPECT_EQ(catalog::FindMethodById(row.releaseId).method, nullptr);
    }
    EXPECT_STREQ(catalog::Description().root, "IAAService");
    // An unknown name or an empty one finds no interface.
    EXPECT_EQ(catalog::FindInterface("INoSuchInterface"), nullptr);
    EXPECT_EQ(catalog::FindInterface(""), nullptr);
}

TEST(Catalog, EveryTypeAnArgumentResultFieldOrListNamesIsInTheCatalog) {
    // Checks that one type reference resolves by its kind: void is named "void", a primitive is
    // one of int, bool or string, and every other kind must be found by the matching Find
    // function.
    auto expectFound = [](const catalog::TypeName& type, const std::string& where) {
        SCOPED_TRACE(where + ": " + type.name);
        switch (type.kind) {
        case catalog::TypeKind::kVoid: EXPECT_STREQ(type.name, "void"); break;
        case catalog::TypeKind::kPrimitive:
            EXPECT_TRUE(type.name == std::string("int") || type.name == std::string("bool") ||
                        type.name == std::string("string"));
            break;
        case catalog::TypeKind::kEnumeration: EXPECT_NE(catalog::FindEnumeration(type.name), nullptr); break;
        case catalog::TypeKind::kRecord: EXPECT_NE(catalog::FindRecord(type.name), nullptr); break;
        case catalog::TypeKind::kList: EXPECT_NE(catalog::FindList(type.name), nullptr); break;
        case catalog::TypeKind::kExternal: EXPECT_NE(catalog::FindExternal(type.name), nullptr); break;
        // Interface-typed arguments must also name interfaces in the catalog.
        case catalog::TypeKind::kInterface: EXPECT_NE(catalog::FindInterface(type.name), nullptr); break;
        }
    };
    const catalog::Catalog& all = catalog::Description();
    for (const catalog::Interface& interface : all.interfaces) {
        for (const catalog::Method& method : interface.methods) {
            const std::string where = std::string(interface.name) + "." + method.name;
            expectFound(method.result, where);
            for (const catalog::Argument& argument : method.arguments) expectFound(argument.type, where);
        }
    }
    for (const catalog::Record& record : all.records) {
        // A record with no fields fails, as does any field whose type does not resolve.
        EXPECT_FALSE(record.fields.empty()) << record.name;
        for (const catalog::Field& field : record.fields) expectFound(field.type, record.name);
    }
    // List element types are checked too, so a list of an unknown record is caught.
    for (const catalog::List& list : all.lists) expectFound(list.element, list.name);
}

// The secrets a log must never show: the catalog marks them as the masked text forms do.
TEST(Catalog, SecretsAreMarkedWhereTheMaskedTextHidesThem) {
    const catalog::Record* user = catalog::FindRecord("LocalUser");
    ASSERT_NE(user, nullptr);
    // Exactly the field named "password" is marked secret; every other LocalUser field must not
    // be.
    for (const catalog::Field& field : user->fields) {
        EXPECT_EQ(field.secret, std::string(field.name) == "password") << field.name;
    }
    aai::LocalUser sample;
    sample.setPassword("hunter2");
    // The masked text form must hide the password value itself.
    EXPECT_EQ(aai::ToMaskedString(sample).find("hunter2"), std::string::npos);

    const catalog::Method* authenticate =
        catalog::FindMethod(*catalog::FindInterface("IUsersAndGroupsServer"), "authenticateUser");
    ASSERT_NE(authenticate, nullptr);
    EXPECT_FALSE(authenticate->sendFlag);
    std::string secretArguments;
    // The names of the secret arguments, run together, must be exactly "password".
    for (const catalog::Argument& argument : authenticate->arguments) {
        if (argument.secret) secretArguments += argument.name;
    }
    EXPECT_EQ(secretArguments, "password");
}

// Assumes the enumeration's values are numbered from 0 in the order of its texts. For three texts,
// values 0, 1 and 2 must print as texts[0..2] and parse back, and value 3 must print as "unknown
// <name>".
template <class E>
void ExpectTextsOf(const char* name) {
    SCOPED_TRACE(name);
    const catalog::Enumeration* enumeration = catalog::FindEnumeration(name);
    ASSERT_NE(enumeration, nullptr);
    for (std::size_t n = 0; n < enumeration->texts.size(); ++n) {
        EXPECT_EQ(aai::ToString(static_cast<E>(n)), enumeration->texts[n]);
        EXPECT_EQ(aai::FromString<E>(enumeration->texts[n]), static_cast<E>(n));
    }
    // One past the last is no value.
    EXPECT_EQ(aai::ToString(static_cast<E>(enumeration->texts.size())), std::string("unknown ") + name);
}

// Four enumerations are checked this way.
TEST(Catalog, EnumerationTextsAreTheTextFormsByNumber) {
    ExpectTextsOf<aai::AuthenticationFailureReason>("AuthenticationFailureReason");
    ExpectTextsOf<aai::GroupName>("GroupName");
    ExpectTextsOf<aai::UserMessage>("UserMessage");
    ExpectTextsOf<aai::ValidateNetworkUsernameResult>("ValidateNetworkUsernameResult");
}

TEST(Catalog, RecordFieldsAndListsAreInTheDescriptionsOrder) {
    const catalog::Record* group = catalog::FindRecord("Group");
    ASSERT_NE(group, nullptr);
    std::string fields;
    // Each label is followed by "?" when the field is optional, so both order and optionality are
    // compared in a single string.
    for (const catalog::Field& field : group->fields) fields += std::string(field.label) + (field.optional ? "? " : " ");
    EXPECT_EQ(fields, "id? name custom_name? description fully_qualified_domain_name? distinguished_name? privileges ");

    const catalog::List* ids = catalog::FindList("IdList");
    ASSERT_NE(ids, nullptr);
    EXPECT_STREQ(ids->element.name, "int");
    // IdList and LocalUserList must differ in isClass.
    EXPECT_TRUE(ids->isClass);
    EXPECT_FALSE(catalog::FindList("LocalUserList")->isClass);
    // UserName is described as an enumeration from the sibling library.
    EXPECT_EQ(catalog::FindExternal("UserName")->isEnumeration, true);
}

// The description repeats what the sibling library's header says of UserName; a value added or
// renamed there must be here too, or a tool would refuse it, or take a text the library prints
// for another value.
TEST(Catalog, ASiblingEnumerationsTextsAreItsOwnTextFormsByNumber) {
    const catalog::External* userName = catalog::FindExternal("UserName");
    ASSERT_NE(userName, nullptr);
    ASSERT_FALSE(userName->texts.empty());
    for (std::size_t n = 0; n < userName->texts.size(); ++n) {
        std::ostringstream text;
        // Each text is compared with what the library's own operator<< prints for that number.
        text << static_cast<zel::iface::userlogin::UserName>(n);
        EXPECT_EQ(text.str(), userName->texts[n]);
    }
    // If the library adds a value, it prints its own text here instead of "unknown UserName", and
    // the test fails.
    std::ostringstream past;
    past << static_cast<zel::iface::userlogin::UserName>(userName->texts.size());
    EXPECT_EQ(past.str(), "unknown UserName");
}

}  // namespace
}  // namespace aai_test
