// A record given in its text form, the one a record prints as (aai::ToString): "LocalUser; id=1;
// name=USERNAME_CUSTOM; custom_name='none'; ...", labels as the text form names the fields. What a
// result printed can be given back as it is.
//
// The text form is no JSON: it has no quoting. A field's value runs to the next "; ", so a string
// holding "; " cannot be given so (nor an optional string that is exactly 'none', which is how an
// unset field prints); JSON can give both. A list's elements are split at ", ", so only lists of
// ints, bools, enumerations' texts and strings without ", " are read; a record inside a record is
// given as JSON.
#pragma once

#include <string>

#include "aai/invoke.h"
#include "names.h"

namespace aai_cli {

// `text` as a value of `record`: its name, then "label=value" for each field given, in any order; a
// field left out is unset. Whether an argument is given so is the caller's to say: the text form,
// unlike JSON, begins with the record's name. Throws InvokeError naming `where` and the field that cannot be read.
// Texts are checked no further than their form (the call checks them against the catalog).
zel::iface::aai::Value ValueOfRecordText(const std::string& text, const catalog::Record& record,
                                         const std::string& where);

}  // namespace aai_cli
