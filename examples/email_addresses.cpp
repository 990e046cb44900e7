/*
 * Serves e-mail addresses from a store: adding, removing, searching, and importing from or
 * exporting to a CSV file of address, userId and displayName. An import reads the whole file,
 * parses it record by record and adds nothing unless every record parsed; an export renders the
 * list and writes it through a temporary file. Each change that reaches the store is followed by
 * an audit line.
 */
#include "email_addresses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "audit.h"

namespace example {

namespace {

// A file larger than this is no address book: a READ_ERROR, so a client cannot make the service
// read a device or a huge file into memory.
constexpr off_t kMaxFileBytes = 16 << 20;

std::optional<std::string> ReadSmallFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last component and O_NONBLOCK keeps the open from
    // waiting on a FIFO; the fstat check below then turns away anything that is not a regular
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileBytes) {
        text.emplace(static_cast<std::size_t>(info.st_size), '\0');
        // A single read must fill the buffer; a short read gives nothing.
        if (::read(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) text.reset();
    }
    ::close(fd);
    return text;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    struct stat existing {};
    // A missing file passes because lstat fails; an existing one must be a regular file owned by
    // the effective user.
    if (::lstat(path.c_str(), &existing) == 0 && (!S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid())) {
        return false;  // a link, a device, or someone else's file: not ours to replace
    }
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fsync comes before the rename, so the name never points at contents that are not yet on
    // disk.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string CsvField(const std::string& field) {
    // Only fields holding a comma, quote or line break are quoted, and quotes inside are doubled:
    // a"b becomes "a""b".
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Reads one record of fields from `text` at `pos`; false on a malformed one.
bool ReadCsvRecord(const std::string& text, std::size_t& pos, std::vector<std::string>& fields) {
    // Each record starts with one empty field, so a blank line yields one field and fails the
    // three-field check.
    fields.assign(1, std::string());
    bool quoted = false;
    while (pos < text.size()) {
        const char c = text[pos++];
        // Inside quotes a doubled quote is one literal quote and a lone quote closes the field; a
        // quote that is not first in an unquoted field is kept as text.
        if (quoted) {
            if (c != '"') fields.back() += c;
            else if (pos < text.size() && text[pos] == '"') fields.back() += text[pos++];
            else quoted = false;
        } else if (c == '"' && fields.back().empty()) {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\n') {
            break;
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    // Text that ends inside an open quote is malformed.
    return !quoted;
}

}  // namespace

std::optional<EmailRecipientList> ParseRecipientsCsv(const std::string& text) {
    EmailRecipientList recipients;
    std::vector<std::string> fields;
    std::size_t pos = 0;
    bool header = true;
    while (pos < text.size()) {
        if (!ReadCsvRecord(text, pos, fields) || fields.size() != 3) return std::nullopt;
        // std::exchange makes this true only for the first record, so a header is skipped only at
        // the top, and a later "address" row is data.
        if (std::exchange(header, false) && fields[0] == "address") continue;
        if (fields[0].empty()) return std::nullopt;
        EmailRecipient recipient;
        recipient.setEmailAdddress(fields[0]);
        // An empty userId stays unset; RecipientsCsv writes an unset one as empty, so an export
        // read back keeps it unset.
        if (!fields[1].empty()) recipient.setUserId(fields[1]);
        recipient.setUserDisplayName(fields[2]);
        recipients.push_back(std::move(recipient));
    }
    return recipients;
}

std::string RecipientsCsv(const EmailRecipientList& recipients) {
    std::string text = "address,userId,displayName\n";
    for (const EmailRecipient& r : recipients) {
        text += CsvField(r.getEmailAdddress()) + "," + CsvField(r.getOrDefaultUserId("")) + "," +
                CsvField(r.getUserDisplayName()) + "\n";
    }
    return text;
}

void EmailAddresses::addEmailAddresses(const EmailRecipientList& recipients) {
    store_->AddEmailAddresses(recipients);
    Audit("added " + std::to_string(recipients.size()) + " e-mail addresses");
}

void EmailAddresses::removeEmailAddresses(const EmailRecipientList& recipients) {
    store_->RemoveEmailAddresses(recipients);
    Audit("removed " + std::to_string(recipients.size()) + " e-mail addresses");
}

Result EmailAddresses::importEmailAddresses(const std::string& path) {
    // Relative paths would resolve against the service's working directory, so they are refused.
    if (!std::filesystem::path(path).is_absolute()) return RESULT_READ_ERROR;
    const std::optional<std::string> text = ReadSmallFile(path);
    if (!text) return RESULT_READ_ERROR;
    const std::optional<EmailRecipientList> recipients = ParseRecipientsCsv(*text);
    if (!recipients) return RESULT_SYNTAX_ERROR;
    store_->AddEmailAddresses(*recipients);
    Audit("imported " + std::to_string(recipients->size()) + " e-mail addresses from " + Quoted(path));
    return RESULT_NO_ERROR;
}

Result EmailAddresses::exportEmailAddresses(const std::string& path) {
    if (!std::filesystem::path(path).is_absolute()) return RESULT_WRITE_ERROR;
    const EmailRecipientList recipients = store_->EmailAddresses("");
    if (!WriteFileAtomically(path, RecipientsCsv(recipients))) return RESULT_WRITE_ERROR;
    Audit("exported " + std::to_string(recipients.size()) + " e-mail addresses to " + Quoted(path));
    return RESULT_NO_ERROR;
}

void EmailAddresses::getEmailAddresses(const std::string& searchText, bool,
                                       std::shared_ptr<IGetEmailAddressesReplyHandler> handler) {
    const EmailRecipientList found = store_->EmailAddresses(searchText);
    if (!handler) return;
    handler->onEmailAddresses(found);
    // The addresses reach the handler first, then the result code.
    handler->onGetEmailAddressesResult(DOMAINOPERATIONRESULT_SUCCESS);
}

}  // namespace example
