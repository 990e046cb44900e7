// The e-mail address server of the reference service: recipients kept in the store, searched by
// part of their address or name, and moved in and out through a CSV file.
//
// The file: UTF-8, one recipient a line, three fields separated by commas:
//     address,user id,display name
// with a header line "address,userId,displayName". A field holding a comma, a quote or a line break
// is quoted ("..."), a quote inside doubled (RFC 4180). An empty user id means none. Import adds
// or replaces by address; a line that is not three fields, or an empty address, makes the whole
// import a SYNTAX_ERROR and changes nothing. Paths are the caller's: relative ones are refused
// (READ_ERROR/WRITE_ERROR), an export never follows a symbolic link at its path, creates its file
// 0600, and replaces an existing file atomically (written beside it, then renamed).
#pragma once

#include <memory>
#include <string>

#include "aai/aai.h"
#include "store.h"

namespace example {

using namespace zel::iface::aai;

class EmailAddresses : public IEmailAddressServer {
public:
    explicit EmailAddresses(std::shared_ptr<Store> store) : store_(std::move(store)) {}

    void addEmailAddresses(const EmailRecipientList& recipients) override;
    void removeEmailAddresses(const EmailRecipientList& recipients) override;
    Result importEmailAddresses(const std::string& path) override;
    Result exportEmailAddresses(const std::string& path) override;
    // Local addresses only: this service has no domains to search (`includeDomain` finds nothing
    // more), so the outcome is SUCCESS with what the store holds.
    void getEmailAddresses(const std::string& searchText, bool includeDomain,
                           std::shared_ptr<IGetEmailAddressesReplyHandler> handler) override;

private:
    const std::shared_ptr<Store> store_;
};

// The CSV form above: parsing fails (nullopt) on any malformed line.
std::optional<EmailRecipientList> ParseRecipientsCsv(const std::string& text);
std::string RecipientsCsv(const EmailRecipientList& recipients);

}  // namespace example
